// Whole-file reads and replacing writes with plain system calls (a stream
// reports some read errors by throwing). Errors are the system's error codes.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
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
// the temporary is renamed over the path. The directory must exist. A write
// that fails once the temporary exists (the disk full, the rename refused)
// removes it; one that is killed leaves it behind, for
// `remove_replacement_temporaries`. Any thread.
FileResult<void> replace_file(const std::string& path, std::string_view content, unsigned mode = 0666);

// The temporary of `replace_file`, named after the file it replaces and the
// process that wrote it: ".", the file's name, ".", the writer's process id in
// decimal, ".", and 16 lower-case hexadecimal digits.
struct ReplacementTemporary {
  std::string file_name;
  long pid = 0;
  bool operator==(const ReplacementTemporary&) const = default;
};

// A fresh temporary's name for the file named `file_name`, in this process.
std::string replacement_temporary_name(std::string_view file_name);

// What a directory entry's name says when it is exactly such a temporary's.
std::optional<ReplacementTemporary> parse_replacement_temporary(std::string_view entry_name);

// Removes from `dir` the regular files that are temporaries of `replace_file`
// for which `leftover` answers true, looking at no more than `max_entries`
// entries of the directory. Links and directories are never removed, whatever
// their names. Best effort: a directory or entry that cannot be read or removed
// is passed over. Answers how many were removed. Any thread.
std::size_t remove_replacement_temporaries(const std::string& dir,
                                           const std::function<bool(const ReplacementTemporary&)>& leftover,
                                           std::size_t max_entries);

}  // namespace util
