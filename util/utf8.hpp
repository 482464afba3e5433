// UTF-8 decoding and encoding with the web's replacement rules: every maximal
// invalid subsequence becomes one U+FFFD, so any byte string has exactly one
// reading as text.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Decodes `bytes` as UTF-8 (no byte order mark handling), replacing invalid
// sequences with U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of `code_point` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

std::string encode_utf8(std::u32string_view code_points);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace util
