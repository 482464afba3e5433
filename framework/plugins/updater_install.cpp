// Installing a verified package: unpack into a staging directory beside the
// app directory, then swap by renames. The running app's directory is touched
// only by the renames, and only once the whole package has been unpacked.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "framework/plugins/updater.hpp"

namespace fw::plugins::updater {

namespace fs = std::filesystem;

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string archive_error(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return std::string(what) + ": " + (text ? text : "unknown archive error");
}

// The components of an entry's path inside the package, or an error for a
// path that could land outside it. "." and empty components are dropped.
Result<std::vector<std::string>> package_path(std::string_view path) {
  if (path.empty()) return make_error("the package has an entry without a name");
  if (path.front() == '/') return make_error("the package has an entry with an absolute path: " + std::string(path));
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return make_error("the package has an entry with a \"..\" component: " + std::string(path));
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

// A symbolic link at `entry` pointing at `target` stays inside the package
// when walking the target from the link's folder never climbs above the root.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(entry.size()) - 1;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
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

// Unpacks every entry below `root`, refusing what could reach outside it.
Result<void> unpack(std::string_view package, const fs::path& root, bool& root_mode_set) {
  ReadArchive in(archive_read_new(), &archive_read_free);
  WriteArchive out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return make_error("could not start reading the package");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // libarchive's own guards as a second line behind the checks below.
  // (Entries are written by absolute paths below a canonical root, so the
  // absolute-path guard cannot be used.)
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    return make_error(archive_error(in.get(), "the package is not a gzip-compressed tar"));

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
      return make_error("the package has " + std::string(refused_type(type)) + ": " + name);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target))
        return make_error("the package has a link leading outside it: " + std::string(name) + " -> " +
                          (target ? target : ""));
    }
    if (hardlink) {
      auto target = package_path(hardlink);
      if (!target) return target.error();
      if (target->empty()) return make_error("the package has a hard link to its root: " + std::string(name));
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
    any = true;
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return make_error(archive_error(out.get(), "could not finish the package's files"));
  if (!any) return make_error("the package is empty");
  return {};
}

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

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
