// Links of the app's own URL schemes: which schemes the configuration names,
// the links the app was opened with, and their app-wide event.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/core/result.hpp"

namespace fw::plugins::deep_link {

inline constexpr std::string_view kPluginName = "deep-link";
// Emitted app-wide with a JSON array of URL texts whenever links arrive.
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

struct Config {
  std::vector<std::string> schemes;  // lower case
};

// The plugin's configuration entry: {"desktop": {"schemes": ["..."]}} (or
// "desktop" as a list of such objects). No entry means no schemes.
Result<Config> parse_config(const nlohmann::json* entry);

// The scheme of a URL text in lower case, or none when the text does not begin
// with a scheme and ":".
std::optional<std::string> scheme_of(std::string_view url);

bool has_configured_scheme(const Config& config, std::string_view url);

// The launch arguments that are links of a configured scheme, in order.
std::vector<std::string> links_in_args(const Config& config, const std::vector<std::string>& args);

// The payload of kNewUrlEvent.
nlohmann::json new_url_payload(const std::vector<std::string>& urls);

// The links the app was opened with most recently; shared between the thread
// that receives them and the page commands.
class CurrentLinks {
 public:
  void set(std::vector<std::string> urls);
  // None until links arrived.
  std::optional<std::vector<std::string>> get() const;
  // A JSON array, or null until links arrived.
  nlohmann::json to_json() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> urls_;
};

// Making this app the system's handler of a scheme. On Linux: a desktop entry
// "<identifier>-handler.desktop" under $XDG_DATA_HOME/applications that runs
// `executable` with the link, named as the scheme's default handler in
// $XDG_CONFIG_HOME/mimeapps.list. A macOS app declares its schemes in its
// bundle, so there these answer an error.
struct Handler {
  std::string identifier;
  std::string app_name;
  std::string executable;
};

Result<void> register_scheme(const Handler& handler, std::string_view scheme);
Result<void> unregister_scheme(const Handler& handler, std::string_view scheme);
Result<bool> is_registered(const Handler& handler, std::string_view scheme);

}  // namespace fw::plugins::deep_link
