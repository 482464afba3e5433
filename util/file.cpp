#include "util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <random>

namespace util {
namespace {

constexpr std::size_t kSuffixDigits = 16;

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

std::error_code from_errno(int err) { return {err, std::generic_category()}; }

// Closes a descriptor on every path out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileResult<std::string> read_file(const std::string& path, std::size_t max_size) {
  // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return from_errno(errno);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return from_errno(errno);
  if (S_ISDIR(info.st_mode)) return from_errno(EISDIR);
  if (!S_ISREG(info.st_mode)) return from_errno(EINVAL);
  // Files of /proc report size 0, so the size is checked again while reading.
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > max_size) return from_errno(EFBIG);

  std::string out;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return from_errno(errno);
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > max_size - out.size()) return from_errno(EFBIG);
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string replacement_temporary_name(std::string_view file_name) {
  return "." + std::string(file_name) + "." + unique_suffix();
}

std::optional<ReplacementTemporary> parse_replacement_temporary(std::string_view entry) {
  // From the right: the digits, the process id, then the file's name.
  std::size_t last = entry.rfind('.');
  if (last == std::string_view::npos || entry.size() - last - 1 != kSuffixDigits) return std::nullopt;
  for (char c : entry.substr(last + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::size_t before = last == 0 ? std::string_view::npos : entry.rfind('.', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  std::string_view pid_text = entry.substr(before + 1, last - before - 1);
  if (pid_text.empty() || pid_text.front() == '0') return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size()) return std::nullopt;
  if (entry.front() != '.' || before < 2) return std::nullopt;
  return ReplacementTemporary{std::string(entry.substr(1, before - 1)), pid};
}

std::size_t remove_replacement_temporaries(const std::string& dir,
                                           const std::function<bool(const ReplacementTemporary&)>& leftover,
                                           std::size_t max_entries) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return 0;
  std::size_t removed = 0;
  for (std::size_t seen = 0; seen < max_entries;) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++seen;
    auto temporary = parse_replacement_temporary(entry->d_name);
    if (!temporary || !leftover(*temporary)) continue;
    // Not followed: a link or a directory under such a name is not a temporary.
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

FileResult<void> replace_file(const std::string& path, std::string_view content, unsigned mode) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return from_errno(EISDIR);

  // The mode is given to open, so the umask applies without being read: reading
  // it would mean setting it for the whole process, opening to everybody what
  // another thread creates meanwhile.
  std::string tmp_path;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp_path = dir + "/" + replacement_temporary_name(name);
    fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return from_errno(errno);
  }

  int err = 0;
  if (!write_all(fd, content)) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp_path.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp_path.c_str());
    return from_errno(err);
  }
  return {};
}

}  // namespace util
