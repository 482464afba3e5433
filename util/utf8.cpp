/*
 * Decodes UTF-8 into code points with a state machine that reads one byte at a time, and encodes
 * code points back into UTF-8. to_valid_utf8 runs the two in turn, so each malformed sequence in
 * its input comes out as the three bytes of U+FFFD, and well-formed text comes out unchanged.
 */
#include "util/utf8.hpp"

namespace util {

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int needed = 0, seen = 0;
  // The range the next continuation byte must fall in. It is narrowed after the lead bytes E0, ED,
  // F0 and F4, so overlong forms, surrogates and code points above U+10FFFF fail, and it is reset
  // to 80..BF once a continuation byte is accepted.
  unsigned char lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out += static_cast<char32_t>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        code_point = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        code_point = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = b & 0x07;
      } else {
        out += U'\uFFFD';
      }
      continue;
    }
    // i is not advanced here, so the rejected byte starts a new sequence. For example, E2 41 gives
    // U+FFFD and then 'A'.
    if (b < lower || b > upper) {
      // The sequence ends before this byte, which is read again on its own.
      code_point = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += U'\uFFFD';
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (b & 0x3F);
    if (++seen == needed) {
      out += code_point;
      code_point = 0;
      needed = seen = 0;
    }
  }
  // Input that ends inside a sequence adds one U+FFFD.
  if (needed != 0) out += U'\uFFFD';
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

std::string to_valid_utf8(std::string_view bytes) { return encode_utf8(decode_utf8(bytes)); }

}  // namespace util
