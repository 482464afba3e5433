// Packages for the install tests, made in memory with libarchive: any entry,
// also those that tar would not write (a ".." component, an absolute path, a
// device), and a snapshot of a directory to compare before and after.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/updates/support.hpp"

namespace update_test {

struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string content;   // regular files
  std::string link;      // symbolic links
  std::string hardlink;  // hard links
  mode_t perm = 0644;
};

inline Entry file(std::string path, std::string content, mode_t perm = 0644) {
  return {std::move(path), AE_IFREG, std::move(content), {}, {}, perm};
}
inline Entry dir(std::string path) { return {std::move(path), AE_IFDIR, {}, {}, {}, 0755}; }
inline Entry symlink(std::string path, std::string target) { return {std::move(path), AE_IFLNK, {}, std::move(target), {}, 0777}; }
inline Entry hardlink(std::string path, std::string target) { return {std::move(path), AE_IFREG, {}, {}, std::move(target), 0644}; }
inline Entry special(std::string path, mode_t type) { return {std::move(path), type, {}, {}, {}, 0644}; }

inline std::string archive_of(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  out.resize(1 << 20);
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFREG && e.hardlink.empty()) archive_entry_set_size(entry, e.content.size());
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, static_cast<dev_t>((1u << 8) | 3u));
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Bytes that do not compress, so a cut archive is cut inside its data.
inline std::string noise(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Every path below `dir` with its type and content, to compare before and after.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "dir";
    else out[rel] = "file:" + read_file(it->path());
  }
  return out;
}

}  // namespace update_test
