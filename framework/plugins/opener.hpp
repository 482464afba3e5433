// Opening URLs and files with the system: the desktop's opener program is
// started with an argument vector (never through a shell) and left to run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/core/result.hpp"

namespace fw::plugins::opener {

inline constexpr std::string_view kPluginName = "opener";

// Starts argv[0] (looked up on PATH when it has no slash) with exactly these
// arguments and standard input from /dev/null. Answers once the program runs,
// or why it could not start; the finished child is reaped in the background.
Result<void> spawn_detached(const std::vector<std::string>& argv);

using Launcher = std::function<Result<void>(const std::vector<std::string>& argv)>;

// The program that hands URLs and files to the user's applications:
// "/usr/bin/open" on macOS, "xdg-open" elsewhere.
std::string system_opener();

class Opener {
 public:
  explicit Opener(Launcher launcher = spawn_detached, std::string program = system_opener());

  // With `with`, that program (looked up on PATH) is started with the URL or
  // path instead of the system's opener.
  Result<void> open_url(std::string_view url, const std::optional<std::string>& with = std::nullopt) const;
  Result<void> open_path(std::string_view path, const std::optional<std::string>& with = std::nullopt) const;
  // Shows the folder holding `path` (on macOS with the item selected). The
  // item must exist.
  Result<void> reveal_item_in_dir(std::string_view path) const;

 private:
  Result<void> run(std::vector<std::string> argv) const;

  Launcher launcher_;
  std::string program_;
};

// Glob matching: "*" any run of characters, "?" one character. With
// `path_segments`, "*" and "?" stay within one path segment and "**" crosses
// segments.
bool glob_match(std::string_view pattern, std::string_view text, bool path_segments = false);

// A command's scope as the permission authority grants it: entries such as
// {"url": "https://*"} or {"path": "$HOME/**"}.
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Whether the scope lets this URL (or path) be opened: it matches an allowed
// pattern and no denied one. Entries of the other kind, and malformed ones,
// match nothing. A leading "$HOME" in a path pattern is the home directory.
// Opening with a program of the page's choice (`with`) needs an allowed entry
// that also says "app": true (any program) or "app": "<that program>"; a
// denied entry denies whatever program it names or not. A path with a ".."
// segment is never allowed.
bool url_allowed(const Scope& scope, std::string_view url, const std::optional<std::string>& with = std::nullopt);
bool path_allowed(const Scope& scope, std::string_view path, const std::optional<std::string>& with = std::nullopt);

}  // namespace fw::plugins::opener
