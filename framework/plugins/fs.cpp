/*
 * Wraps whole-file reads, directory creation and atomic writes so that each failure becomes an
 * error naming the path, and resolves per-user base directories. `write_file_atomically` splits
 * off the parent directory, creates it through `create_dirs`, then hands the content to
 * `util::replace_file`. `xdg_dir` falls back on `home_dir`, which prefers $HOME over the password
 * database.
 */
#include "framework/plugins/fs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/file.hpp"

namespace fw::plugins {

std::string errno_text(int err) { return std::strerror(err); }

Result<std::string> read_file(const std::string& path, std::size_t max_size) {
  auto text = util::read_file(path, max_size);
  // The size limit is tested first so the message reads "larger than N bytes" rather than the
  // system text for `file_too_large`.
  if (!text && text.error() == std::errc::file_too_large)
    return make_error(path + ": larger than " + std::to_string(max_size) + " bytes");
  if (!text) return make_error(path + ": " + text.error().message());
  return std::move(text).value();
}

Result<void> create_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string partial;
  std::size_t pos = 0;
  // The `<=` lets the last component be created: "/a/b" skips the empty root, then makes "/a" and
  // "/a/b".
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;  // the root
    // An existing entry is accepted here; whether the final path is a directory is checked after
    // the loop.
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      return make_error(partial + ": " + errno_text(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return make_error(dir + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return make_error(dir + ": not a directory");
  return {};
}

Result<void> write_file_atomically(const std::string& path, std::string_view content) {
  std::size_t slash = path.rfind('/');
  // "name" gives dir ".", "/name" gives "/", and "a/b/c" gives "a/b".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in '/' leaves an empty name and is refused before any directory is created.
  if (name.empty()) return make_error(path + ": not a file name");
  if (auto made = create_dirs(dir); !made) return made.error();

  // A settings file gets the usual mode, 0666 less the umask.
  if (auto written = util::replace_file(path, content, 0666); !written) {
    return make_error(path + ": " + written.error().message());
  }
  return {};
}

Result<std::string> home_dir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // Success needs a zero return and a non-null `found`; a uid with no entry returns 0 with `found`
  // null.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
      *pw.pw_dir) {
    return std::string(pw.pw_dir);
  }
  return make_error("no home directory");
}

Result<std::string> xdg_dir(const char* variable, std::string_view fallback) {
  // A relative or empty value is ignored; for example, with the variable unset, HOME=/home/u and
  // fallback ".config", the result is "/home/u/.config".
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::string(v);
  auto home = home_dir();
  if (!home) return home.error();
  return *home + "/" + std::string(fallback);
}

}  // namespace fw::plugins
