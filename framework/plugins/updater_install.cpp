// Installing a verified package: unpack into a staging directory beside the
// app directory, then swap the two names. The running app's directory is
// touched only by the swap, and only once the whole package has been unpacked.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "framework/plugins/updater.hpp"
#include "util/file.hpp"
#include "util/json.hpp"

namespace fw::plugins::updater {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string archive_error(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return std::string(what) + ": " + (text ? escape_controls(text) : "unknown archive error");
}

// The components of an entry's path inside the package, or an error for a
// path that could land outside it. "." and empty components are dropped.
Result<std::vector<std::string>> package_path(std::string_view path) {
  if (path.empty()) return make_error("the package has an entry without a name");
  if (path.front() == '/') return make_error("the package has an entry with an absolute path: " + escape_controls(path));
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return make_error("the package has an entry with a \"..\" component: " + escape_controls(path));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Resolves `path` (components below the root, open as `root`) the way the
// system would, through the links already unpacked below the root only:
// answers whether it stays inside. A link met on the way is followed (its
// target read relative to its own folder); an absolute target, a ".." above
// the root or more than 40 links on one path lead outside, or nowhere. Every
// look is relative to the root's descriptor, and a component whose type or
// target cannot be read (other than not being there yet) is not guessed at.
enum class Resolved { Inside, Outside, Loop, Unreadable };

struct Resolution {
  Resolved how = Resolved::Inside;
  std::string why;  // for Unreadable: the path and the system's reason
};

Resolution resolve_inside(int root, const std::vector<std::string>& path) {
  std::vector<std::string> at;  // the resolved folders so far, below root
  std::vector<std::string> left(path.rbegin(), path.rend());  // the components still to walk, last first
  int links = 0;
  while (!left.empty()) {
    std::string part = std::move(left.back());
    left.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return {Resolved::Outside, {}};
      at.pop_back();
      continue;
    }
    const std::string here = at.empty() ? part : join(at) + "/" + part;
    struct stat st{};
    if (::fstatat(root, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Not there (yet), or below a file: nothing to follow, and all links
      // are looked at again once the whole package is unpacked.
      if (errno == ENOENT || errno == ENOTDIR) {
        at.push_back(std::move(part));
        continue;
      }
      return {Resolved::Unreadable, escape_controls(here) + ": " + errno_text()};
    }
    if (!S_ISLNK(st.st_mode)) {
      at.push_back(std::move(part));
      continue;
    }
    if (++links > 40) return {Resolved::Loop, {}};
    std::string target(PATH_MAX + 1, '\0');
    const ssize_t n = ::readlinkat(root, here.c_str(), target.data(), target.size());
    if (n < 0) return {Resolved::Unreadable, escape_controls(here) + ": " + errno_text()};
    if (n == 0 || static_cast<std::size_t>(n) >= target.size())
      return {Resolved::Unreadable, escape_controls(here) + ": its target cannot be read whole"};
    target.resize(static_cast<std::size_t>(n));
    if (target.front() == '/') return {Resolved::Outside, {}};
    // The target's components replace the link's, read from the link's folder.
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= target.size();) {
      std::size_t end = std::min(target.find('/', start), target.size());
      parts.emplace_back(target.substr(start, end - start));
      start = end + 1;
    }
    left.insert(left.end(), parts.rbegin(), parts.rend());
  }
  return {Resolved::Inside, {}};
}

Result<void> link_stays_inside(int root, const std::vector<std::string>& entry, std::string_view target) {
  auto resolved = resolve_inside(root, entry);
  switch (resolved.how) {
    case Resolved::Inside: return {};
    case Resolved::Loop:
      return make_error("the package has links in a loop: " + escape_controls(join(entry)) + " -> " + escape_controls(target));
    case Resolved::Unreadable:
      return make_error("the package has a link that cannot be checked: " + escape_controls(join(entry)) + " (" +
                        resolved.why + ")");
    case Resolved::Outside: break;
  }
  return make_error("the package has a link leading outside it: " + escape_controls(join(entry)) + " -> " +
                    escape_controls(target));
}

// Every link below `root` once the package is unpacked, each resolved again
// as the links now stand. A folder that cannot be read, or a link whose
// target cannot, refuses the package: no link goes unchecked.
Result<void> all_links_stay_inside(const fs::path& root, int root_fd) {
  std::error_code ec;
  auto it = fs::recursive_directory_iterator(root, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const bool link = it->is_symlink(ec);
    if (ec) break;
    if (!link) continue;
    std::vector<std::string> parts;
    for (const auto& part : it->path().lexically_relative(root)) parts.push_back(part.string());
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(root_fd, join(parts).c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size())
      return make_error("the package has a link that cannot be checked: " + escape_controls(join(parts)));
    target.resize(static_cast<std::size_t>(n));
    if (auto inside = link_stays_inside(root_fd, parts, target); !inside) return inside;
  }
  if (ec) return make_error("could not check the package's links: " + ec.message());
  return {};
}

std::string_view refused_type(mode_t type) {
  switch (type) {
    case AE_IFCHR: return "a character device";
    case AE_IFBLK: return "a block device";
    case AE_IFIFO: return "a FIFO";
    case AE_IFSOCK: return "a socket";
    default: return "an entry of unknown type";
  }
}

// A write error of the staging directory, said plainly when the disk is full.
std::string write_error(archive* out, std::string_view what) {
  const int code = archive_errno(out);
  if (code == ENOSPC || code == EDQUOT)
    return "there is no room left on the disk for the update (" + std::error_code(code, std::generic_category()).message() +
           ")";
  return archive_error(out, what);
}

// Did a write step fail? A warning counts when the disk is full.
bool write_failed(archive* out, int answer) {
  if (answer < ARCHIVE_WARN) return true;
  const int code = archive_errno(out);
  return answer == ARCHIVE_WARN && (code == ENOSPC || code == EDQUOT);
}

// What the package has unpacked so far, against its limits.
struct Tally {
  const UnpackLimits& limits;
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;

  // One more entry; refused past the limit, before it is written.
  Result<void> entry() {
    if (++entries > limits.entries)
      return make_error("the package has more than " + std::to_string(limits.entries) + " entries");
    return {};
  }
  // `more` bytes of file data; refused when they would cross the limit.
  Result<void> add(std::uint64_t more) {
    if (more > limits.bytes - std::min(bytes, limits.bytes))
      return make_error("the package unpacks to more than " + std::to_string(limits.bytes) + " bytes");
    bytes += more;
    return {};
  }
};

// Copies one file's data, within what its header declared (`declared`
// bytes, already counted in the tally).
Result<void> copy_data(archive* in, archive* out, std::uint64_t declared) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return make_error(archive_error(in, "the package is damaged"));
    if (offset < 0 || static_cast<std::uint64_t>(offset) > declared || size > declared - static_cast<std::uint64_t>(offset))
      return make_error("the package is damaged: a file holds more than its header says");
    // libarchive answers a failed write (a full disk among them) with a
    // mere warning, and would then extend the file to its declared size: any
    // answer but success is a failure here.
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
      return make_error(write_error(out, "could not write the package's files"));
  }
}

// A reader of the package's entries.
Result<ReadArchive> open_package(std::string_view package) {
  ReadArchive in(archive_read_new(), &archive_read_free);
  if (!in) return make_error("could not start reading the package");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    return make_error(archive_error(in.get(), "the package is not a gzip-compressed tar"));
  return in;
}

// Unpacks every entry below `root`, refusing what could reach outside it and
// a package past `limits` (before it writes past them). `on_entry` is called
// after each entry.
Result<void> unpack(std::string_view package, const fs::path& root, bool& root_mode_set, const UnpackLimits& limits,
                    const std::function<void()>& on_entry) {
  auto opened = open_package(package);
  if (!opened) return opened.error();
  ReadArchive in = std::move(*opened);
  WriteArchive out(archive_write_disk_new(), &archive_write_free);
  if (!out) return make_error("could not start writing the package's files");
  // libarchive's own guards as a second line behind the checks below.
  // (Entries are written by absolute paths below a canonical root, so the
  // absolute-path guard cannot be used.)
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return make_error("could not open the staging directory: " + errno_text());
  const std::unique_ptr<const int, void (*)(const int*)> close_root(&root_fd, [](const int* fd) { ::close(*fd); });

  Tally tally{limits};
  bool any = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return make_error(archive_error(in.get(), "the package is damaged"));
    if (auto counted = tally.entry(); !counted) return counted;
    const char* name = archive_entry_pathname(entry);
    auto parts = package_path(name ? name : "");
    if (!parts) return parts.error();
    const std::string relative = join(*parts);
    // Every entry is written and checked by a path below the system's limit.
    if (relative.size() > kEntryPathLimit || root.native().size() + 1 + relative.size() >= PATH_MAX)
      return make_error("the package has an entry path longer than " + std::to_string(kEntryPathLimit) +
                        " bytes: " + escape_controls(relative));

    const char* hardlink = archive_entry_hardlink(entry);
    mode_t type = hardlink ? AE_IFREG : archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return make_error("the package has " + std::string(refused_type(type)) + ": " + escape_controls(name));
    const char* target = type == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
    if (type == AE_IFLNK && (!target || !*target || *target == '/'))
      return make_error("the package has a link leading outside it: " + escape_controls(name) + " -> " +
                        escape_controls(target ? target : ""));
    if (hardlink) {
      auto target = package_path(hardlink);
      if (!target) return target.error();
      if (target->empty()) return make_error("the package has a hard link to its root: " + escape_controls(name));
      if (join(*target).size() > kEntryPathLimit)
        return make_error("the package has a hard link to a path longer than " + std::to_string(kEntryPathLimit) +
                          " bytes: " + escape_controls(name));
      archive_entry_set_hardlink(entry, (root / join(*target)).c_str());
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (parts->empty()) {
      // The package's root directory itself: only its permissions matter.
      if (type != AE_IFDIR) return make_error("the package's root entry is not a directory");
      if (::chmod(root.c_str(), archive_entry_perm(entry)) != 0)
        return make_error("could not set the staging directory's mode: " + errno_text());
      root_mode_set = true;
      continue;
    }
    const la_int64_t size = type == AE_IFREG ? archive_entry_size(entry) : 0;
    if (size < 0) return make_error("the package is damaged: " + escape_controls(name) + " has no size");
    if (auto counted = tally.add(static_cast<std::uint64_t>(size)); !counted) return counted;
    archive_entry_set_pathname(entry, (root / relative).c_str());
    if (write_failed(out.get(), archive_write_header(out.get(), entry)))
      return make_error(write_error(out.get(), "could not write the package's files"));
    if (size > 0)
      if (auto copied = copy_data(in.get(), out.get(), static_cast<std::uint64_t>(size)); !copied) return copied;
    if (write_failed(out.get(), archive_write_finish_entry(out.get())))
      return make_error(write_error(out.get(), "could not write the package's files"));
    // Resolved through the links unpacked so far, itself included: each link
    // alone may read as inside ("a -> ." and then "b -> a/..").
    if (target)
      if (auto inside = link_stays_inside(root_fd, *parts, target); !inside) return inside;
    any = true;
    if (on_entry) on_entry();
  }
  if (write_failed(out.get(), archive_write_close(out.get())))
    return make_error(write_error(out.get(), "could not finish the package's files"));
  if (!any) return make_error("the package is empty");
  // A link unpacked later can change where an earlier one leads ("b -> a/.."
  // before "a -> ."), and a hard link can give a link a second name: all of
  // them once more, as they now stand.
  return all_links_stay_inside(root, root_fd);
}

// A stamp is a few lines; a larger file is not a stamp.
constexpr std::size_t kStampLimit = 4096;

// Is `file` a name that an install of `name` gives its staging or old
// directory: "." name ".staging-" or ".old-", then mkdtemp's six characters?
bool leftover_name(std::string_view file, std::string_view name) {
  for (std::string_view kind : {".staging-", ".old-"}) {
    const std::string prefix = "." + std::string(name) + std::string(kind);
    if (file.size() != prefix.size() + 6 || !file.starts_with(prefix)) continue;
    std::string_view suffix = file.substr(prefix.size());
    if (std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      return true;
  }
  return false;
}

// An install killed half-way leaves its staging directory (a whole copy of
// the app), or the old directory, beside the app directory. Only real
// directories of exactly our naming are removed; a link is never followed.
void remove_leftovers(const fs::path& parent, std::string_view name) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!leftover_name(it->path().filename().string(), name)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

Result<util::Version> stamp_version(std::string_view stamp_text) {
  std::size_t start = 0;
  while (start < stamp_text.size()) {
    std::size_t end = stamp_text.find('\n', start);
    if (end == std::string_view::npos) end = stamp_text.size();
    std::string_view line = stamp_text.substr(start, end - start);
    if (line.starts_with("version: ")) {
      auto version = util::parse_version(line.substr(9));
      if (!version) return make_error("the stamp's version is not a semantic version: " + quote_peer(line.substr(9)));
      return *version;
    }
    start = end + 1;
  }
  return make_error("the stamp names no version");
}

Result<void> check_package_version(std::string_view stamp_text, const util::Version& announced,
                                   const util::Version& running) {
  auto held = stamp_version(stamp_text);
  if (!held) return make_error("the package is refused: " + held.error().message);
  // Build metadata does not count: the install rules stamp only the numbers
  // (and a pre-release), while a release may be announced with it.
  if (util::compare_precedence(*held, announced) != 0)
    return make_error("the package holds version " + util::to_string(*held) + ", not " + util::to_string(announced));
  if (util::compare_precedence(*held, running) <= 0)
    return make_error("the package holds version " + util::to_string(*held) + ", not newer than the running " +
                      util::to_string(running));
  return {};
}

Result<std::string> read_package_stamp(std::string_view package, std::string_view stamp, const UnpackLimits& limits) {
  auto opened = open_package(package);
  if (!opened) return opened.error();
  archive* in = opened->get();
  // The whole package is read, within the limits the install unpacks it by:
  // a package that could not be installed is not taken as downloaded.
  Tally tally{limits};
  std::optional<std::string> found;
  bool looked = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return make_error(archive_error(in, "the package is damaged"));
    if (auto counted = tally.entry(); !counted) return counted.error();
    const la_int64_t size = archive_entry_filetype(entry) == AE_IFREG ? archive_entry_size(entry) : 0;
    if (size < 0) return make_error("the package is damaged: an entry has no size");
    if (auto counted = tally.add(static_cast<std::uint64_t>(size)); !counted) return counted.error();
    const char* name = archive_entry_pathname(entry);
    auto parts = package_path(name ? name : "");
    if (looked || !parts || parts->size() != 1 || (*parts)[0] != stamp) continue;
    looked = true;  // the first entry of that name decides
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
    if (size > static_cast<la_int64_t>(kStampLimit)) continue;
    std::string text(static_cast<std::size_t>(size), '\0');
    if (archive_read_data(in, text.data(), text.size()) != static_cast<la_ssize_t>(text.size()))
      return make_error(archive_error(in, "the package is damaged"));
    found = std::move(text);
  }
  if (!found) return make_error("the package is not an app directory (it holds no " + std::string(stamp) + ")");
  return *found;
}

namespace {

// One install at a time per app directory: an exclusive lock on a file
// beside it. The system releases it when the holder dies; the holder removes
// the file before it lets go, and a waiter that locked a file no longer under
// the name tries again, so the name never hides a second lock.
class InstallLock {
 public:
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  InstallLock(InstallLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  ~InstallLock() {
    if (fd_ < 0) return;
    struct stat held{}, named{};
    if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      ::unlink(path_.c_str());
    ::close(fd_);
  }

  static Result<InstallLock> take(const fs::path& path, const fs::path& app_dir, std::chrono::milliseconds wait,
                                  const std::function<void()>& on_wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      // Never through a link, and never blocking on a FIFO planted there.
      int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
      if (fd < 0) return make_error("could not open the install lock " + path.string() + ": " + errno_text());
      struct stat held{};
      if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        ::close(fd);
        return make_error("the install lock " + path.string() + " is not a regular file");
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat named{};
        if (::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
          return InstallLock(path, fd);
        ::close(fd);  // the holder before removed it: take the one under the name
      } else {
        const int why = errno;
        ::close(fd);
        if (why != EWOULDBLOCK && why != EINTR)
          return make_error("could not take the install lock " + path.string() + ": " +
                            std::error_code(why, std::generic_category()).message());
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline)
        return make_error("another install of " + app_dir.string() + " is running (waited " +
                          std::to_string(wait.count()) + " ms)");
      if (on_wait) on_wait();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

 private:
  InstallLock(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_ = -1;
};

// Exchanges two directories' names in one step, where the system can.
int exchange_names(const char* a, const char* b) {
#if defined(__linux__)
  return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
#elif defined(__APPLE__)
  return ::renamex_np(a, b, RENAME_SWAP);
#else
  errno = ENOTSUP;
  return -1;
#endif
}

// The errors of a file system (or system) that cannot exchange names.
bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

}  // namespace

Result<void> install_package(std::string_view package, const fs::path& app_dir, const InstallOptions& options) {
  fs::path dir = app_dir.lexically_normal();
  if (dir.filename().empty()) dir = dir.parent_path();
  if (dir.empty() || !dir.has_parent_path()) return make_error("the app directory has no parent: " + app_dir.string());
  struct stat app_stat{};
  if (::lstat(dir.c_str(), &app_stat) != 0 || !S_ISDIR(app_stat.st_mode))
    return make_error("the app directory " + dir.string() + " is not a directory");

  if (!options.stamp.empty()) {
    struct stat stamp{};
    if (::lstat((dir / options.stamp).c_str(), &stamp) != 0 || !S_ISREG(stamp.st_mode))
      return make_error(dir.string() + " is not an installed app directory (it holds no " + options.stamp + ")");
  }
  // A parent without symbolic links, so that libarchive's guard against writing
  // through links judges only the package's own entries.
  std::error_code canonical_error;
  const fs::path parent = fs::canonical(dir.parent_path(), canonical_error);
  if (canonical_error) return make_error("could not resolve " + dir.parent_path().string() + ": " + canonical_error.message());
  const std::string name = dir.filename().string();
  dir = parent / name;
  auto step = [&](InstallStep at, const fs::path& where) {
    if (options.hook) options.hook(at, where);
  };

  // Held from before the staging directory exists until the old directory is
  // gone: another install of this directory neither removes this one's work
  // as a leftover nor swaps in between.
  auto lock = InstallLock::take(parent / ("." + name + ".lock"), dir, options.lock_wait,
                                [&] { step(InstallStep::Waiting, {}); });
  if (!lock) return lock.error();
  step(InstallStep::Locked, {});
  // Whatever is left now was left by an install that is not running.
  remove_leftovers(parent, name);
  std::string pattern = (parent / ("." + name + ".staging-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return make_error("could not create a staging directory beside " + dir.string() + ": " + errno_text());
  const fs::path staging = pattern;
  const std::string suffix = pattern.substr(pattern.size() - 6);
  const fs::path old = parent / ("." + name + ".old-" + suffix);
  step(InstallStep::Staging, staging);
  auto discard_staging = [&] {
    step(InstallStep::Discarding, staging);
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };

  bool root_mode_set = false;
  if (auto unpacked = unpack(package, staging, root_mode_set, options.limits, [&] { step(InstallStep::Entry, staging); });
      !unpacked) {
    discard_staging();
    return unpacked;
  }
  if (!root_mode_set) ::chmod(staging.c_str(), app_stat.st_mode & 07777);
  if (!options.stamp.empty()) {
    struct stat stamp{};
    if (::lstat((staging / options.stamp).c_str(), &stamp) != 0 || !S_ISREG(stamp.st_mode)) {
      discard_staging();
      return make_error("the package is not an app directory (it holds no " + options.stamp + ")");
    }
  }
  if (options.announced) {
    auto stamp_text = util::read_file((staging / options.stamp).string(), kStampLimit);
    if (auto version = check_package_version(stamp_text ? *stamp_text : "", *options.announced, options.running);
        !version) {
      discard_staging();
      return version;
    }
  }
  if (!options.required_executable.empty()) {
    struct stat exe{};
    fs::path required = staging / options.required_executable;
    if (::lstat(required.c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) || (exe.st_mode & S_IXUSR) == 0) {
      discard_staging();
      return make_error("the package holds no executable " + options.required_executable);
    }
  }
  step(InstallStep::Unpacked, staging);

  using Rename = InstallOptions::Rename;
  auto rename_dir = [&](const fs::path& from, const fs::path& to, Rename how) {
    if (options.rename) return options.rename(from.c_str(), to.c_str(), how);
    return how == Rename::Exchange ? exchange_names(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
  };
  // The staging directory and the app directory exchange names in one step:
  // the name always holds a whole app directory. The old one then sits
  // under the staging name until it is removed.
  fs::path replaced = staging;
  if (rename_dir(staging, dir, Rename::Exchange) != 0) {
    const int why = errno;
    if (!exchange_unsupported(why)) {
      discard_staging();
      return make_error("could not put the new app directory in place: " +
                        std::error_code(why, std::generic_category()).message());
    }
    // A file system that cannot exchange names: two renames, with a moment
    // between them when the name is free.
    if (rename_dir(dir, old, Rename::Move) != 0) {
      std::string text = errno_text();
      discard_staging();
      return make_error("could not move the app directory aside: " + text);
    }
    if (rename_dir(staging, dir, Rename::Move) != 0) {
      std::string text = errno_text();
      if (rename_dir(old, dir, Rename::Move) != 0) {
        // Both renames failed: say where the old directory is rather than lose it.
        return make_error("could not put the new app directory in place (" + text +
                          "), nor move the old one back from " + old.string() + ": " + errno_text());
      }
      discard_staging();
      return make_error("could not put the new app directory in place: " + text);
    }
    replaced = old;
  }
  step(InstallStep::Swapped, replaced);
  std::error_code ignored;
  fs::remove_all(replaced, ignored);
  step(InstallStep::Done, replaced);
  return {};
}

}  // namespace fw::plugins::updater
