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

// The longest URL and path a page can have opened: URLs far beyond any link a
// page shows and within what one argument of a program may hold (128 KiB on
// Linux); paths as long as the system takes them.
inline constexpr std::size_t kMaxUrlLength = 64 * 1024;
inline constexpr std::size_t kMaxPathLength = 4096;

// Whether the text holds a C0 or C1 control character or DEL.
bool has_control_character(std::string_view text);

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
  // path instead of the system's opener. A target that begins with "-" (it
  // would be read as an option) or holds a control character is refused.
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
// entry and no denied one. Entries of the other kind match nothing; a denied
// entry that cannot be read refuses everything, an allowed one admits nothing.
//
// URLs are parsed (WHATWG) and matched part by part on the normalised URL. A
// pattern "scheme://[userinfo@]host[:port][rest]" is split the same way:
// - scheme and host compare without case; the host is normalised as the
//   parser does (percent-escapes, IDNA, IPv4 forms, trailing dots dropped);
//   a "*" in the host stays within the host;
// - no user information in the pattern admits any;
// - the port is the scheme's default unless the pattern names one ("*" is
//   any); a denied pattern with no port denies its host on every port;
// - the rest (path, query, fragment) is normalised by the parser (dot
//   segments, backslashes, percent-encoding) and matched as a glob in which
//   "*" crosses everything and "?" is one character; no rest is the bare
//   "/";
// - a "*" that ends the pattern crosses everything after it: "https://*" is
//   every https URL, on any port.
// A pattern without "//" ("mailto:*") matches what follows the scheme.
//
// Paths must be absolute and are normalised (repeated "/" and "." segments
// removed) before matching, patterns alike; "*" and "?" stay within a
// segment and "**" crosses folders; a leading "$HOME" in a pattern is the home
// directory. A path with a ".." segment is never allowed.
//
// A target that is empty, too long, begins with "-" or holds a control
// character is refused. Opening with a program of the page's choice (`with`)
// needs an allowed entry that also says "app": true (any program) or
// "app": "<that program>".
bool url_allowed(const Scope& scope, std::string_view url, const std::optional<std::string>& with = std::nullopt);
bool path_allowed(const Scope& scope, std::string_view path, const std::optional<std::string>& with = std::nullopt);

// The target as the opener is to be handed it when the scope allows it (the
// parser's serialization of the URL, the normalised path), or none.
std::optional<std::string> allowed_url(const Scope& scope, std::string_view url,
                                       const std::optional<std::string>& with = std::nullopt);
std::optional<std::string> allowed_path(const Scope& scope, std::string_view path,
                                        const std::optional<std::string>& with = std::nullopt);

}  // namespace fw::plugins::opener
