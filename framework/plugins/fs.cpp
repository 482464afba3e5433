#include "framework/plugins/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace fw::plugins {

std::string errno_text(int err) { return std::strerror(err); }

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(path + ": " + errno_text(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return make_error(path + ": " + errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> create_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::string partial;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;  // the root
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      return make_error(partial + ": " + errno_text(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return make_error(dir + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return make_error(dir + ": not a directory");
  return {};
}

namespace {

// A name part that no other writer uses at the same time.
std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  std::uint64_t n = seed ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  char out[40];
  std::snprintf(out, sizeof out, "%ld.%016llx", static_cast<long>(::getpid()), static_cast<unsigned long long>(n));
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> write_file_atomically(const std::string& path, std::string_view content) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return make_error(path + ": not a file name");
  if (auto made = create_dirs(dir); !made) return made.error();

  // A settings file gets the usual mode, 0666 less the umask, which the
  // kernel applies when it creates the file. (Reading the umask would mean
  // setting it, for the whole process: a file or socket another thread
  // created meanwhile would be open to everybody.)
  std::string tmp_path;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp_path = dir + "/." + name + "." + unique_suffix();
    fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return make_error(path + ": " + errno_text(errno));
  }

  int err = 0;
  if (!write_all(fd, content)) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp_path.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp_path.c_str());
    return make_error(path + ": " + errno_text(err));
  }
  return {};
}

Result<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
      *pw.pw_dir) {
    return std::string(pw.pw_dir);
  }
  return make_error("no home directory");
}

Result<std::string> xdg_dir(const char* variable, std::string_view fallback) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::string(v);
  auto home = home_dir();
  if (!home) return home.error();
  return *home + "/" + std::string(fallback);
}

}  // namespace fw::plugins
