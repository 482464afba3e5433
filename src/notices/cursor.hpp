// The per-account notices cursor: the id of the newest notice a connection has
// received, kept in the app data directory so that the next connection asks
// only for what came after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace notices {

// "notices-after-" and the account number in decimal.
std::string cursor_file_name(std::uint64_t account);

// The cursor in a file's text: surrounding white space trimmed, then an
// optional '+' and one or more digits of a value that fits 64 bits. None for
// anything else (empty, a sign '-', any other character, overflow).
std::optional<std::uint64_t> parse_cursor(std::string_view text);

// Reads the file whole; none when it is missing, unreadable, not UTF-8 or not a
// cursor.
std::optional<std::uint64_t> read_cursor(const std::filesystem::path& path);

// Replaces the file with the decimal digits of `cursor` (no line break) through
// a temporary beside it, so a crash never leaves an empty or torn cursor.
// Answers whether it was written; callers ignore a failure.
bool write_cursor(const std::filesystem::path& path, std::uint64_t cursor);

// The first message of a connection: {"after":N} or {"after":null}, compact.
std::string first_message(std::optional<std::uint64_t> cursor);

}  // namespace notices
