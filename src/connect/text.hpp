// The text functions of the machine connection: UTF-8 checks, white space,
// and what is read from a child's output (percent figures, the last lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::connect {

// The first percent figure of a chunk: the digits and dots right before its
// first "%", read as a number and truncated, when it is from 0 to 100.
std::optional<std::uint8_t> parse_percent(std::string_view chunk);

// Up to `count` lines from the end of `text`, in their order; a final line
// break does not start an empty last line, and "\r\n" counts as one break.
std::vector<std::string> last_lines(std::string_view text, std::size_t count);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// Whether `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);
// `text` without leading and trailing Unicode White_Space.
std::string trim_white_space(std::string_view text);
// `text` without trailing Unicode White_Space.
std::string trim_trailing_white_space(std::string_view text);
// Whether the character that starts at `text[at]` is Unicode White_Space;
// its length in bytes goes to `length`.
bool white_space_at(std::string_view text, std::size_t at, std::size_t* length = nullptr);

// Whether `text` (valid UTF-8) holds nothing but white space.
bool is_blank(std::string_view text);

}  // namespace ostrel::connect
