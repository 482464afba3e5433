#include "framework/plugins/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "framework/core/child_descriptors.hpp"
#include "framework/plugins/fs.hpp"
#include "util/url.hpp"

extern char** environ;

namespace fw::plugins::opener {

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return make_error("no program to start");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (int err = close_other_descriptors(&actions); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return make_error("failed to start " + argv[0] + ": " + errno_text(err));
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  pid_t pid = 0;
  int err = start_with_default_signals(&attr);
  if (err == 0) err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return make_error("failed to start " + argv[0] + ": " + errno_text(err));

  // The opener may run for as long as it likes; nobody waits for it but this.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::string system_opener() {
#if defined(__APPLE__)
  return "/usr/bin/open";
#else
  return "xdg-open";
#endif
}

Opener::Opener(Launcher launcher, std::string program)
    : launcher_(std::move(launcher)), program_(std::move(program)) {}

Result<void> Opener::run(std::vector<std::string> argv) const { return launcher_(argv); }

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F, the C1 controls, in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

namespace {

// The opener takes one target; what it would read as an option, or what a
// line break could split, never reaches it.
Result<void> check_target(const char* what, std::string_view target) {
  if (target.empty()) return make_error(std::string("no ") + what + " to open");
  if (target.front() == '-') {
    return make_error(std::string("refusing to open a ") + what + " that begins with \"-\"");
  }
  if (has_control_character(target)) {
    return make_error(std::string("refusing to open a ") + what + " with a control character");
  }
  return {};
}

}  // namespace

Result<void> Opener::open_url(std::string_view url, const std::optional<std::string>& with) const {
  if (auto ok = check_target("URL", url); !ok) return ok;
  if (with && with->empty()) return make_error("no program to open with");
  return run({with.value_or(program_), std::string(url)});
}

Result<void> Opener::open_path(std::string_view path, const std::optional<std::string>& with) const {
  if (auto ok = check_target("path", path); !ok) return ok;
  if (with && with->empty()) return make_error("no program to open with");
  return run({with.value_or(program_), std::string(path)});
}

Result<void> Opener::reveal_item_in_dir(std::string_view path) const {
  std::string p(path);
  if (!p.empty()) {
    if (auto ok = check_target("path", p); !ok) return ok;
  }
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return make_error(p + ": " + errno_text(p.empty() ? ENOENT : errno));
#if defined(__APPLE__)
  return run({program_, "-R", p});
#else
  // The desktop opener cannot select an item: show the folder that holds it.
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  return run({program_, dir});
#endif
}

// ---- scopes ----

namespace {

// Literal runs are walked in a loop; only the choices at stars recurse, and
// each (star, text position) pair is decided once, so that many stars stay cheap
// and a long URL does not deepen the recursion.
class GlobMatcher {
 public:
  GlobMatcher(std::string_view pat, std::string_view text, bool segments)
      : pat_(pat), text_(text), segments_(segments), star_index_(pat.size() + 1, 0) {
    std::size_t stars = 0;
    for (std::size_t i = 0; i < pat.size(); ++i)
      if (pat[i] == '*') star_index_[i] = stars++;
    memo_.assign(stars * (text.size() + 1), kUnknown);
  }

  bool match(std::size_t p, std::size_t t) {
    while (p < pat_.size() && pat_[p] != '*') {
      if (t == text_.size()) return false;
      if (pat_[p] == '?') {
        if (segments_ && text_[t] == '/') return false;
      } else if (pat_[p] != text_[t]) {
        return false;
      }
      ++p;
      ++t;
    }
    if (p == pat_.size()) return t == text_.size();
    char& m = memo_[star_index_[p] * (text_.size() + 1) + t];
    if (m == kUnknown) m = at_star(p, t) ? kYes : kNo;
    return m == kYes;
  }

 private:
  static constexpr char kUnknown = 0, kYes = 1, kNo = 2;

  bool at_star(std::size_t p, std::size_t t) {
    bool crosses = !segments_ || (p + 1 < pat_.size() && pat_[p + 1] == '*');
    std::size_t next = p + ((segments_ && crosses) ? 2 : 1);
    for (std::size_t k = t;; ++k) {
      if (match(next, k)) return true;
      if (k == text_.size() || (!crosses && text_[k] == '/')) return false;
    }
  }

  std::string_view pat_, text_;
  bool segments_;
  std::vector<std::size_t> star_index_;
  std::vector<char> memo_;
};

// ---- URL patterns ----
//
// A URL pattern is split as a URL is: "scheme:" and then either "//" and an
// authority (user information, host, port) followed by path, query and
// fragment, or (as in "mailto:*") an opaque rest. Each part is normalised the
// way the URL parser normalises the URL it is matched against, and is matched
// only against that part of the URL: a star in the host never reaches the
// user information, path, query or fragment.

// The scheme's default port, for the schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool valid_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// "evil.com." names the same host as "evil.com".
std::string without_trailing_dots(std::string host) {
  if (!host.empty() && host.front() == '[') return host;
  while (host.size() > 1 && host.back() == '.') host.pop_back();
  return host;
}

// The path, query and fragment of a URL as the parser serializes them.
std::string rest_of(const util::Url& url) {
  std::string out = url.pathname();
  if (url.query()) out += "?" + *url.query();
  if (url.fragment()) out += "#" + *url.fragment();
  return out;
}

struct UrlPattern {
  std::string scheme;                   // lower case
  bool hierarchical = false;
  std::optional<std::string> userinfo;  // glob; none: any user information
  std::string host;                     // glob of the normalised host
  bool any_port = false;
  std::optional<std::uint16_t> port;    // with !any_port: the port, default resolved
  std::optional<std::string> rest;      // glob; none: anything
};

// The host of a pattern, normalised: a literal host through the host parser
// (case, percent-escapes, IDNA, IPv4 forms); around stars, each literal label
// the same way.
std::optional<std::string> host_glob(std::string_view host, bool special) {
  if (host.empty()) return std::string();
  if (host.find('*') == std::string_view::npos) {
    auto parsed = util::parse_host(host, !special);
    if (!parsed) return std::nullopt;
    return without_trailing_dots(ascii_lower(*parsed));
  }
  std::string out;
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string label = ascii_lower(host.substr(start, dot - start));
    if (label.find('*') != std::string::npos) {
      for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '*'))
          return std::nullopt;
    } else if (!label.empty() && special) {
      auto ascii = util::domain_to_ascii(util::percent_decode(label));
      if (!ascii) return std::nullopt;
      label = *ascii;
    }
    if (start > 0) out += '.';
    out += label;
    start = dot + 1;
  }
  return without_trailing_dots(out);
}

// None when the pattern cannot be read. `deny`: a pattern that names no port
// denies its host on every port.
std::optional<UrlPattern> parse_url_pattern(std::string_view text, bool deny) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return std::nullopt;
  UrlPattern p;
  p.scheme = ascii_lower(text.substr(0, colon));
  const bool special = special_scheme(p.scheme);
  std::string_view after = text.substr(colon + 1);
  auto slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (after.size() < 2 || !slash(after[0]) || !slash(after[1])) {
    p.rest = std::string(after);
    return p;
  }
  p.hierarchical = true;
  after.remove_prefix(2);
  std::size_t end = after.find_first_of(special ? "/\\?#" : "/?#");
  if (end == std::string_view::npos) end = after.size();
  std::string_view authority = after.substr(0, end);
  std::string_view rest = after.substr(end);

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  bool has_port = false;
  std::size_t port_colon = std::string_view::npos;
  if (!authority.empty()) {
    port_colon = authority.front() == '[' ? authority.find(':', authority.find(']')) : authority.rfind(':');
  }
  if (port_colon != std::string_view::npos) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
    has_port = !port.empty();
  }
  auto h = host_glob(host, special);
  if (!h) return std::nullopt;
  p.host = *h;

  const bool ends_in_star = rest.empty() && !text.empty() && text.back() == '*';
  if (port == "*") {
    p.any_port = true;
  } else if (has_port) {
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    p.port = static_cast<std::uint16_t>(value);
  } else {
    // A star that ends the pattern crosses everything after it, the port
    // included.
    p.any_port = deny || ends_in_star;
    p.port = default_port(p.scheme);
  }

  if (ends_in_star) {
    p.rest.reset();
  } else {
    // The path, query and fragment go through the parser, as the URL's did:
    // dot segments resolved, backslashes read as slashes, the same
    // percent-encoding. Stars survive it unchanged; a "?" starts the query
    // there and is put back by the serialization.
    auto probe = util::parse_url(p.scheme + "://h" + std::string(rest));
    if (!probe) return std::nullopt;
    p.rest = rest_of(*probe);
  }
  return p;
}

bool url_matches(const UrlPattern& p, const util::Url& url) {
  if (url.scheme() != p.scheme) return false;
  if (!p.hierarchical) {
    return glob_match(*p.rest, std::string_view(url.href()).substr(url.scheme().size() + 1));
  }
  if (!url.has_host() || url.has_opaque_path()) return false;
  if (p.userinfo) {
    std::string userinfo = url.username();
    if (!url.password().empty()) userinfo += ":" + url.password();
    if (!glob_match(*p.userinfo, userinfo)) return false;
  }
  if (!glob_match(p.host, without_trailing_dots(ascii_lower(url.hostname())))) return false;
  if (!p.any_port) {
    std::optional<std::uint16_t> port = url.port_number();
    if (!port) port = default_port(url.scheme());
    if (port != p.port) return false;
  }
  return !p.rest || glob_match(*p.rest, rest_of(url));
}

// ---- paths ----

// An absolute path with repeated slashes and "." segments removed (a
// trailing slash, which names a folder, is kept). None for a relative path,
// which the opener would resolve against a folder no page knows, and for a
// path with a ".." segment: the system resolves it, a pattern does not.
std::optional<std::string> normalise_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string out;
  bool trailing = false;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") {
      trailing = true;
      continue;
    }
    if (segment == "..") return std::nullopt;
    out += '/';
    out += segment;
    trailing = false;
  }
  if (out.empty()) return std::string("/");
  if (trailing) out += '/';
  return out;
}

// A path pattern, normalised as the paths it judges are: "$HOME" expanded, an
// absolute path or one that begins with a star ("**" is every path).
std::optional<std::string> path_glob(std::string_view pattern) {
  std::string expanded(pattern);
  if (pattern == "$HOME" || pattern.rfind("$HOME/", 0) == 0) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    expanded = *home + std::string(pattern.substr(5));
  }
  if (!expanded.empty() && expanded.front() == '*') {
    auto normal = normalise_path("/" + expanded);
    if (!normal) return std::nullopt;
    return normal->substr(1);
  }
  return normalise_path(expanded);
}

// ---- entries ----

enum class Match { No, Yes, Unreadable };

// How one scope entry judges a target. An entry of the other kind (a path
// entry for a URL) has nothing to say; one that cannot be read is
// Unreadable.
template <typename Judge>
Match judge_entry(const nlohmann::json& entry, const char* key, Judge&& judge) {
  if (!entry.is_object()) return Match::Unreadable;
  auto it = entry.find(key);
  if (it == entry.end()) return Match::No;
  if (!it->is_string()) return Match::Unreadable;
  return judge(it->get_ref<const std::string&>());
}

// Whether an allowed entry lets the target open with `with`.
bool app_permitted(const nlohmann::json& entry, const std::optional<std::string>& with) {
  if (!with) return true;
  auto app = entry.find("app");
  if (app == entry.end()) return false;
  if (app->is_boolean()) return app->get<bool>();
  return app->is_string() && app->get<std::string>() == *with;
}

// A denied entry that matches, or that cannot be read (what it would deny
// cannot be decided), refuses; then an allowed entry that matches admits.
template <typename Judge>
bool allowed(const Scope& scope, const char* key, const std::optional<std::string>& with, Judge&& judge) {
  for (const auto& d : scope.deny)
    if (judge_entry(d, key, [&](const std::string& pattern) { return judge(pattern, true); }) != Match::No)
      return false;
  for (const auto& a : scope.allow)
    if (judge_entry(a, key, [&](const std::string& pattern) { return judge(pattern, false); }) == Match::Yes &&
        app_permitted(a, with))
      return true;
  return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, bool path_segments) {
  return GlobMatcher(pattern, text, path_segments).match(0, 0);
}

std::optional<std::string> allowed_url(const Scope& scope, std::string_view url,
                                       const std::optional<std::string>& with) {
  if (url.empty() || url.size() > kMaxUrlLength || url.front() == '-' || has_control_character(url)) {
    return std::nullopt;
  }
  auto parsed = util::parse_url(url);
  if (!parsed) return std::nullopt;
  std::string href = parsed->href();
  if (href.size() > kMaxUrlLength) return std::nullopt;
  bool ok = allowed(scope, "url", with, [&](const std::string& pattern, bool deny) {
    auto p = parse_url_pattern(pattern, deny);
    if (!p) return Match::Unreadable;
    return url_matches(*p, *parsed) ? Match::Yes : Match::No;
  });
  if (!ok) return std::nullopt;
  return href;
}

std::optional<std::string> allowed_path(const Scope& scope, std::string_view path,
                                        const std::optional<std::string>& with) {
  if (path.size() > kMaxPathLength || has_control_character(path)) return std::nullopt;
  auto normal = normalise_path(path);
  if (!normal) return std::nullopt;
  bool ok = allowed(scope, "path", with, [&](const std::string& pattern, bool) {
    auto glob = path_glob(pattern);
    if (!glob) return Match::Unreadable;
    return glob_match(*glob, *normal, true) ? Match::Yes : Match::No;
  });
  if (!ok) return std::nullopt;
  return normal;
}

bool url_allowed(const Scope& scope, std::string_view url, const std::optional<std::string>& with) {
  return allowed_url(scope, url, with).has_value();
}

bool path_allowed(const Scope& scope, std::string_view path, const std::optional<std::string>& with) {
  return allowed_path(scope, path, with).has_value();
}

}  // namespace fw::plugins::opener
