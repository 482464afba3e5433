// File helpers the plugins share: whole-file reads, atomic replacement, and the
// per-user base directories.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/core/result.hpp"

namespace fw::plugins {

// The most a read takes when its caller names no limit of its own (8 MiB):
// above any file the plugins read (settings files of a few KiB, a process's
// own command line, which the kernel keeps under 6 MiB), yet a bound on the
// memory a file of any size can cost.
inline constexpr std::size_t kReadLimit = std::size_t{8} << 20;

// The whole file as bytes, when it holds at most `max_size` bytes; the read
// stops there rather than taking a larger file whole. An error names the path
// and the system's reason, or "larger than N bytes".
Result<std::string> read_file(const std::string& path, std::size_t max_size = kReadLimit);

// Replaces `path` with `content` so that a reader sees the old file or the new
// one, never a part: the bytes go to a temporary file beside it, are flushed to
// disk, and the temporary is renamed over the path. Missing parent directories
// are created (mode 0777 before the umask).
Result<void> write_file_atomically(const std::string& path, std::string_view content);

// Creates `dir` and its missing parents (mode 0777 before the umask).
Result<void> create_dirs(const std::string& dir);

// $HOME, or the password database's home directory; an error when neither is set.
Result<std::string> home_dir();

// An XDG base directory: the variable's value when it is an absolute path,
// otherwise the home directory joined with `fallback` (".config", ".local/share").
Result<std::string> xdg_dir(const char* variable, std::string_view fallback);

// The text of errno `err`.
std::string errno_text(int err);

}  // namespace fw::plugins
