/*
 * Text helpers for child output: UTF-8 checking with a lossy fallback, Unicode white-space tests
 * and trimming, a percent reader for progress lines, and the last lines of a text. The white-space
 * functions step one code point at a time through `code_point_at`, which expects valid UTF-8, such
 * as the text `decode_utf8_lossy` answers.
 */
#include "src/connect/text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "util/utf8.hpp"

namespace ostrel::connect {

namespace {

bool is_white_space(char32_t c) {
  // Tab through carriage return, space, U+0085, no-break space and the Unicode space separators
  // count as white space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `text[at]` of valid UTF-8, and its length.
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t& length) {
  auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) {
    length = 1;
    return b;
  }
  // The lead byte gives the continuation count and the mask keeps its payload bits: E2 80 A8 gives
  // extra 2, mask 0x0F, value 0x2, then (0x2<<12)|(0x00<<6)|0x28 = U+2028.
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t c = b & (0x3F >> extra);
  length = 1;
  // The loop stops at the end of the text, so a cut-short sequence yields a shorter length and a
  // partial value instead of a read past the end.
  for (int i = 0; i < extra && at + length < text.size(); ++i, ++length)
    c = (c << 6) | (static_cast<unsigned char>(text[at + length]) & 0x3F);
  return c;
}

}  // namespace

// An empty text counts as blank.
bool is_blank(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += n) {
    if (!white_space_at(text, at, &n)) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII, eight bytes at a time: the common case of program output.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // A word with every byte's high bit clear is eight ASCII bytes.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // C0, C1 and F5 to FF cannot start a sequence; the tighter second-byte bounds refuse overlong
    // forms after E0 and F0, and code points above U+10FFFF after F4.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The sequence's last byte sits at index i + extra, so that index must be below n.
    if (i + extra >= n) return false;  // cut short
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k <= extra; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += extra + 1;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return util::to_valid_utf8(bytes);
}

bool white_space_at(std::string_view text, std::size_t at, std::size_t* length) {
  std::size_t n = 0;
  char32_t c = code_point_at(text, at, n);
  if (length) *length = n;
  return is_white_space(c);
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t n = 0;
  while (begin < text.size() && white_space_at(text, begin, &n)) begin += n;
  // Leading white space is skipped here; the trailing part is left to `trim_trailing_white_space`.
  return trim_trailing_white_space(text.substr(begin));
}

std::string trim_trailing_white_space(std::string_view text) {
  // Walk forward, remembering where the last non-space character ended.
  std::size_t end = 0, n = 0;
  for (std::size_t at = 0; at < text.size(); at += n) {
    // For "ab  " `end` stays at 2, so "ab" is answered.
    if (!white_space_at(text, at, &n)) end = at + n;
  }
  return std::string(text.substr(0, end));
}

std::optional<std::uint8_t> parse_percent(std::string_view chunk) {
  auto sign = chunk.find('%');
  if (sign == std::string_view::npos) return std::nullopt;
  std::size_t start = sign;
  while (start > 0 && ((chunk[start - 1] >= '0' && chunk[start - 1] <= '9') || chunk[start - 1] == '.')) --start;
  std::string_view run = chunk.substr(start, sign - start);
  // A decimal number: digits with at most one dot, and at least one digit.
  std::size_t dots = 0, digits = 0;
  for (char c : run) (c == '.' ? dots : digits) += 1;
  if (digits == 0 || dots > 1) return std::nullopt;
  float value = 0;
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  // The negated test also refuses NaN; a run such as "150" gives none.
  if (!(value >= 0.0f && value <= 100.0f)) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::vector<std::string> last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The '\r' of a "\r\n" ending is dropped; a final newline adds no empty line, so "a\r\nb\n"
    // gives "a" and "b".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // A `count` of 0 answers nothing; fewer lines than `count` answers them all.
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
}

}  // namespace ostrel::connect
