// Whole-file reads and replacing writes with plain system calls (a stream
// reports some read errors by throwing). Errors are the system's error codes.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace util {

template <class T>
using FileResult = Result<T, std::error_code>;

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

// The whole regular file at `path`. The file is opened without blocking and
// read only when it is a regular file, so a FIFO or a device put in its place
// can neither stall the caller nor feed it without end. Errors besides the
// system's own: `std::errc::is_a_directory` for a directory,
// `std::errc::invalid_argument` for any other file that is not regular, and
// `std::errc::file_too_large` when it holds more than `max_size` bytes (a file
// that grows while it is read counts too). Any thread.
FileResult<std::string> read_file(const std::string& path, std::size_t max_size = kNoSizeLimit);

// Replaces `path` with `content` so that a reader sees the old file or the new
// one, never a part: the bytes go to a temporary file beside it (created with
// `mode`, less the umask, which the kernel applies), are flushed to disk, and
// the temporary is renamed over the path. The directory must exist. The
// temporary is removed on failure. Any thread.
FileResult<void> replace_file(const std::string& path, std::string_view content, unsigned mode = 0666);

}  // namespace util
