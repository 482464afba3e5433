// The deep-link plugin: the app's own URL schemes from its configuration entry,
// the links the app was opened with, and the app-wide event "deep-link://new-url"
// for every opening while it runs.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.hpp"
#include "framework/plugins/deep_link.hpp"

namespace fw::plugins {

class DeepLinkPlugin : public fw::Plugin {
 public:
  std::string name() const override { return std::string(deep_link::kPluginName); }

  // Reads the configuration entry; a malformed entry stops the app. Launch
  // arguments that are links of a configured scheme become the current links.
  Result<void> setup(App& app, const nlohmann::json* config) override;

  // The system opened the app with links (Opened): they become the current
  // links, all of them, and go out app-wide as kNewUrlEvent. Which of them the
  // app acts on is the app's choice.
  void on_run_event(const App& app, const RunEvent& event) override;

  // deep-link|get_current, register, unregister, is_registered.
  bool on_invoke(Invoke& invoke, std::string_view command) override;

  // Links that reached the running app: they become the current links and go
  // out app-wide as kNewUrlEvent. Any thread.
  void open_links(const App& app, std::vector<std::string> urls);

  // The links the app was opened with most recently; none before any.
  std::optional<std::vector<std::string>> current() const { return links_.get(); }
  deep_link::Config config() const;
  // The arguments that are links of the configured schemes (none before setup).
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;

  static std::string_view page_script();

 private:
  deep_link::Handler handler(const App& app) const;

  mutable std::mutex mutex_;  // guards config_: hand-overs may arrive before setup
  deep_link::Config config_;
  deep_link::CurrentLinks links_;
};

}  // namespace fw::plugins
