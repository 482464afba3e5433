#include "framework/plugins/opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "framework/core/child_descriptors.hpp"
#include "framework/plugins/fs.hpp"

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
  // The child starts with no signal blocked and every signal at its default,
  // whatever this process ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int err = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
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

Result<void> Opener::open_url(std::string_view url, const std::optional<std::string>& with) const {
  if (url.empty()) return make_error("no URL to open");
  if (with && with->empty()) return make_error("no program to open with");
  return run({with.value_or(program_), std::string(url)});
}

Result<void> Opener::open_path(std::string_view path, const std::optional<std::string>& with) const {
  if (path.empty()) return make_error("no path to open");
  if (with && with->empty()) return make_error("no program to open with");
  return run({with.value_or(program_), std::string(path)});
}

Result<void> Opener::reveal_item_in_dir(std::string_view path) const {
  std::string p(path);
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

bool entry_matches(const nlohmann::json& entry, const char* key, std::string_view value, bool path) {
  if (!entry.is_object()) return false;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return false;
  std::string pattern = it->get<std::string>();
  if (path && pattern.rfind("$HOME", 0) == 0) {
    auto home = home_dir();
    if (!home) return false;
    pattern = *home + pattern.substr(5);
  }
  return glob_match(pattern, value, path);
}

// Whether an allowed entry lets the target open with `with`.
bool app_permitted(const nlohmann::json& entry, const std::optional<std::string>& with) {
  if (!with) return true;
  auto app = entry.find("app");
  if (app == entry.end()) return false;
  if (app->is_boolean()) return app->get<bool>();
  return app->is_string() && app->get<std::string>() == *with;
}

bool allowed(const Scope& scope, const char* key, std::string_view value, bool path,
             const std::optional<std::string>& with) {
  for (const auto& d : scope.deny)
    if (entry_matches(d, key, value, path)) return false;
  for (const auto& a : scope.allow)
    if (entry_matches(a, key, value, path) && app_permitted(a, with)) return true;
  return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, bool path_segments) {
  return GlobMatcher(pattern, text, path_segments).match(0, 0);
}

bool url_allowed(const Scope& scope, std::string_view url, const std::optional<std::string>& with) {
  return allowed(scope, "url", url, false, with);
}

bool path_allowed(const Scope& scope, std::string_view path, const std::optional<std::string>& with) {
  // Patterns are matched against the text, but the system resolves "..": a
  // path such as "$HOME/../../etc/passwd" would match "$HOME/**" and open a
  // file outside it.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return allowed(scope, "path", path, true, with);
}

}  // namespace fw::plugins::opener
