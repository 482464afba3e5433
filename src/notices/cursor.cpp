/*
 * Keeps the notices cursor, one file per account that holds a decimal number. It is read back
 * leniently, allowing surrounding white space and one leading plus, and becomes the first message
 * sent on a connection.
 */
#include "src/notices/cursor.hpp"

#include <charconv>

#include "util/file.hpp"
#include "util/utf8.hpp"

namespace notices {

namespace {

// Unicode White_Space, the set a text trim removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string cursor_file_name(std::uint64_t account) { return "notices-after-" + std::to_string(account); }

std::optional<std::uint64_t> parse_cursor(std::string_view text) {
  std::u32string chars = util::decode_utf8(text);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_white_space(chars[begin])) ++begin;
  while (end > begin && is_white_space(chars[end - 1])) --end;
  std::string digits;
  for (std::size_t i = begin; i < end; ++i) {
    // Any non-ASCII character left after the trim rejects the text, so a full-width digit never
    // reaches the digit check.
    if (chars[i] > 0x7F) return std::nullopt;
    digits.push_back(static_cast<char>(chars[i]));
  }
  std::string_view rest = digits;
  // One leading '+' is accepted. "+" alone then leaves nothing and is rejected, and in "++5" the
  // second '+' fails the digit check.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  // Values above 2^64−1, such as "18446744073709551616", fail here as out of range.
  auto [ptr, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_cursor(const std::filesystem::path& path) {
  // A cursor is a few bytes; anything much longer is not one.
  auto text = util::read_file(path.string(), 4096);
  if (!text) return std::nullopt;
  // Text that is not valid UTF-8 is rejected rather than repaired.
  if (util::to_valid_utf8(*text) != *text) return std::nullopt;
  return parse_cursor(*text);
}

bool write_cursor(const std::filesystem::path& path, std::uint64_t cursor) {
  return util::replace_file(path.string(), std::to_string(cursor)).ok();
}

std::string first_message(std::optional<std::uint64_t> cursor) {
  // For example, cursor 42 gives {"after":42}, and no cursor gives {"after":null}.
  return "{\"after\":" + (cursor ? std::to_string(*cursor) : std::string("null")) + "}";
}

}  // namespace notices
