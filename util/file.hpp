// Whole-file replacement: a reader sees the old file or the new one, never a part.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace util {

// Reads the whole file at `path` into `out` with plain system calls (a stream
// reports some read errors by throwing). `out` is left empty on failure.
std::error_code read_file(const std::string& path, std::string& out);

// Replaces `path` with `content`: the bytes go to a temporary file beside it
// (created with `mode`, less the umask, which the kernel applies), are flushed
// to disk, and the temporary is renamed over the path, so a crash never leaves
// half a file. The directory must exist. The temporary is removed on failure.
std::error_code replace_file(const std::string& path, std::string_view content, unsigned mode = 0666);

}  // namespace util
