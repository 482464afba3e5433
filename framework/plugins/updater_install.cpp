// Installing a verified package: unpack into a staging directory beside the
// app directory, then swap by renames. The running app's directory is touched
// only by the renames, and only once the whole package has been unpacked.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "framework/plugins/updater.hpp"
#include "util/file.hpp"
#include "util/json.hpp"

namespace fw::plugins::updater {

namespace fs = std::filesystem;

namespace {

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

// Resolves `path` (components below `root`) the way the system would, but
// through the links already unpacked below `root` only: answers whether it
// stays inside `root`. A link met on the way is followed (its target read
// relative to its own folder); an absolute target, a ".." above `root` or
// more than 40 links on one path lead outside, or nowhere.
enum class Resolved { Inside, Outside, Loop };

Resolved resolve_inside(const fs::path& root, const std::vector<std::string>& path) {
  std::vector<std::string> at;  // the resolved folders so far, below root
  std::vector<std::string> left(path.rbegin(), path.rend());  // the components still to walk, last first
  int links = 0;
  while (!left.empty()) {
    std::string part = std::move(left.back());
    left.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return Resolved::Outside;
      at.pop_back();
      continue;
    }
    fs::path here = root / join(at) / part;
    struct stat st{};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      at.push_back(std::move(part));
      continue;
    }
    if (++links > 40) return Resolved::Loop;
    std::error_code ec;
    const std::string target = fs::read_symlink(here, ec).string();
    if (ec || target.empty() || target.front() == '/') return Resolved::Outside;
    // The target's components replace the link's, read from the link's folder.
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= target.size();) {
      std::size_t end = std::min(target.find('/', start), target.size());
      parts.emplace_back(target.substr(start, end - start));
      start = end + 1;
    }
    left.insert(left.end(), parts.rbegin(), parts.rend());
  }
  return Resolved::Inside;
}

Result<void> link_stays_inside(const fs::path& root, const std::vector<std::string>& entry, std::string_view target) {
  switch (resolve_inside(root, entry)) {
    case Resolved::Inside: return {};
    case Resolved::Loop:
      return make_error("the package has links in a loop: " + escape_controls(join(entry)) + " -> " + escape_controls(target));
    case Resolved::Outside: break;
  }
  return make_error("the package has a link leading outside it: " + escape_controls(join(entry)) + " -> " +
                    escape_controls(target));
}

// Every link below `root`, as components, without following any.
std::vector<std::vector<std::string>> links_below(const fs::path& root) {
  std::vector<std::vector<std::string>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::vector<std::string> parts;
    for (const auto& part : it->path().lexically_relative(root)) parts.push_back(part.string());
    out.push_back(std::move(parts));
  }
  return out;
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

Result<void> copy_data(archive* in, archive* out) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return make_error(archive_error(in, "the package is damaged"));
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
      return make_error(archive_error(out, "could not write the package's files"));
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

// Unpacks every entry below `root`, refusing what could reach outside it.
Result<void> unpack(std::string_view package, const fs::path& root, bool& root_mode_set) {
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

  bool any = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return make_error(archive_error(in.get(), "the package is damaged"));
    const char* name = archive_entry_pathname(entry);
    auto parts = package_path(name ? name : "");
    if (!parts) return parts.error();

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
      archive_entry_set_hardlink(entry, (root / join(*target)).c_str());
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (parts->empty()) {
      // The package's root directory itself: only its permissions matter.
      if (type != AE_IFDIR) return make_error("the package's root entry is not a directory");
      if (::chmod(root.c_str(), archive_entry_perm(entry)) != 0)
        return make_error("could not set the staging directory's mode: " + std::error_code(errno, std::generic_category()).message());
      root_mode_set = true;
      continue;
    }
    archive_entry_set_pathname(entry, (root / join(*parts)).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return make_error(archive_error(out.get(), "could not write the package's files"));
    if (archive_entry_size(entry) > 0)
      if (auto copied = copy_data(in.get(), out.get()); !copied) return copied;
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return make_error(archive_error(out.get(), "could not write the package's files"));
    // Resolved through the links unpacked so far, itself included: each link
    // alone may read as inside ("a -> ." and then "b -> a/..").
    if (target)
      if (auto inside = link_stays_inside(root, *parts, target); !inside) return inside;
    any = true;
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return make_error(archive_error(out.get(), "could not finish the package's files"));
  if (!any) return make_error("the package is empty");
  // A link unpacked later can change where an earlier one leads ("b -> a/.."
  // before "a -> ."): all of them once more, as they now stand.
  for (const auto& link : links_below(root)) {
    std::error_code ec;
    const std::string target = fs::read_symlink(root / join(link), ec).string();
    if (auto inside = link_stays_inside(root, link, target); !inside) return inside;
  }
  return {};
}

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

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
      if (!version) return make_error("the stamp's version is not a semantic version: " + util::json_quote(line.substr(9)));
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
  if (!(*held == announced))
    return make_error("the package holds version " + util::to_string(*held) + ", not " + util::to_string(announced));
  if (util::compare_precedence(*held, running) <= 0)
    return make_error("the package holds version " + util::to_string(*held) + ", not newer than the running " +
                      util::to_string(running));
  return {};
}

Result<std::string> read_package_stamp(std::string_view package, std::string_view stamp) {
  auto opened = open_package(package);
  if (!opened) return opened.error();
  archive* in = opened->get();
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return make_error(archive_error(in, "the package is damaged"));
    const char* name = archive_entry_pathname(entry);
    auto parts = package_path(name ? name : "");
    if (!parts || parts->size() != 1 || (*parts)[0] != stamp) continue;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) break;
    if (archive_entry_size(entry) > static_cast<la_int64_t>(kStampLimit)) break;
    std::string text(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    if (archive_read_data(in, text.data(), text.size()) != static_cast<la_ssize_t>(text.size()))
      return make_error(archive_error(in, "the package is damaged"));
    return text;
  }
  return make_error("the package is not an app directory (it holds no " + std::string(stamp) + ")");
}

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
  remove_leftovers(parent, name);
  std::string pattern = (parent / ("." + name + ".staging-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return make_error("could not create a staging directory beside " + dir.string() + ": " + errno_text());
  const fs::path staging = pattern;
  const std::string suffix = pattern.substr(pattern.size() - 6);
  const fs::path old = parent / ("." + name + ".old-" + suffix);
  auto discard_staging = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };

  bool root_mode_set = false;
  if (auto unpacked = unpack(package, staging, root_mode_set); !unpacked) {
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

  auto rename_dir = [&](const fs::path& from, const fs::path& to) {
    return options.rename ? options.rename(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
  };
  if (rename_dir(dir, old) != 0) {
    std::string why = errno_text();
    discard_staging();
    return make_error("could not move the app directory aside: " + why);
  }
  if (rename_dir(staging, dir) != 0) {
    std::string why = errno_text();
    if (rename_dir(old, dir) != 0) {
      // Both renames failed: say where the old directory is rather than lose it.
      return make_error("could not put the new app directory in place (" + why +
                        "), nor move the old one back from " + old.string() + ": " + errno_text());
    }
    discard_staging();
    return make_error("could not put the new app directory in place: " + why);
  }
  std::error_code ignored;
  fs::remove_all(old, ignored);
  return {};
}

}  // namespace fw::plugins::updater
