/*
 * Parses and serializes URLs as the WHATWG URL Standard describes. UrlParser trims its input, and
 * run() walks the code points through a state machine that fills a Url's scheme, userinfo, host,
 * port, path, query and fragment. Host text goes through parse_host, which picks IPv6,
 * opaque-host, IPv4 or domain handling; domains use ICU's UTS #46 conversion. Percent-encoding
 * goes through in_encode_set, with one set per component. The Url accessors rebuild the pieces as
 * strings, origin derives an Origin, and the form_urlencoded functions read and build query
 * strings that use '+' for space.
 */
#include "util/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <limits>

#include "util/utf8.hpp"

namespace util {

namespace {

// --- code point classes ---------------------------------------------------

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Precondition: c is an ASCII hex digit, which every caller checks with is_ascii_hex first. Both
// cases give the same value, e.g. 'b' and 'B' are both 11.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

// Code points that may not appear in any host; parse_host rejects an opaque host that contains
// one.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds all C0 controls, '%' and DEL to the host set; domain_to_ascii applies it to every byte of
// its result.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- percent-encoding -------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// Whether `c` is in the percent-encode set. Each set below Path includes the
// ones after it, as the standard builds them.
bool in_encode_set(char32_t c, EncodeSet set) {
  // Every set encodes C0 controls and everything above '~'. So a code point that passes through
  // unencoded is always printable ASCII and fits in one char.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::SpecialQuery:
      if (c == '\'') return true;
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::Form:
      if (c == '!' || c == '\'' || c == '(' || c == ')' || c == '~') return true;
      [[fallthrough]];
    case EncodeSet::Component:
      if (c == '$' || c == '%' || c == '&' || c == '+' || c == ',') return true;
      [[fallthrough]];
    case EncodeSet::Userinfo:
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|')
        return true;
      [[fallthrough]];
    case EncodeSet::Path:
      if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
      [[fallthrough]];
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  }
  return true;
}

// Writes one byte as '%' followed by two upper-case hex digits, e.g. 0xE9 becomes "%E9".
void append_percent_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// Code points outside the set are appended as they are. Others become the escaped bytes of their
// UTF-8 form, e.g. U+00E9 becomes "%C3%A9". With space_as_plus, a space becomes '+' before the set
// is consulted.
void percent_encode(std::string& out, char32_t c, EncodeSet set, bool space_as_plus = false) {
  if (space_as_plus && c == ' ') {
    out += '+';
    return;
  }
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (char b : bytes) append_percent_byte(out, static_cast<unsigned char>(b));
}

std::string percent_encode(std::u32string_view text, EncodeSet set, bool space_as_plus = false) {
  std::string out;
  for (char32_t c : text) percent_encode(out, c, set, space_as_plus);
  return out;
}

// --- schemes -----------------------------------------------------------------

// The default port of a special scheme; -1 for "file" and other schemes.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// --- IPv4 ----------------------------------------------------------------------

std::vector<std::string_view> split(std::string_view s, char sep) {
  // Keeps empty pieces and always returns at least one, so callers can use back() on the result
  // without checking.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal
// ("0x" prefix). Values beyond 2^32 are capped: they fail later either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // A lone "0" stays decimal, "010" is octal 8, "0x1A" is 26, and "0x" alone is 0. Any digit
  // invalid for the radix, such as the '8' in "08", fails the whole part.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : input) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex(c)) digit = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    // Capping at 2^40 keeps value * radix + digit far below 2^64. The cap still lies above every
    // accepted limit, the largest of which is 2^32, so capped values still fail.
    value = std::min(kCap, value * radix + digit);
  }
  return value;
}

// Decides whether a domain must be read as IPv4. One trailing empty label is dropped, so "1.2.3."
// looks at "3". The last label then counts if it is all decimal digits or parses as an IPv4
// number, so "example.0x1" counts but "example.com" does not. An empty input gives false.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split(input, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-digit label counts even when parse_ipv4_number rejects it, as with "08". Such a host
  // then fails in parse_ipv4 instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// Every part but the last must fit in a byte, and the last part fills the remaining bytes. For
// "192.168.1" the numbers are 192, 168 and 1, the last must stay below 2^16, and the result
// 192<<24 + 168<<16 + 1 prints as 192.168.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split(input, '.');
  // Dropping one trailing empty part lets "1.2.3.4." parse; an empty part anywhere else makes
  // parse_ipv4_number fail.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With four numbers the limit is 2^8, and with one number it is 2^32, so "4294967295" is
  // accepted as 255.255.255.255.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Writes the four bytes in decimal, most significant first.
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// --- IPv6 ----------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads up to eight 16-bit hex pieces and records in compress the piece index where "::" stood; an
// IPv4 tail fills two pieces. Afterwards the pieces written after compress are swapped to the end.
// For "1::2", index 0 holds 1, index 2 holds 2, compress is 2 and piece is 3, so one swap moves
// the 2 to index 7.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto c = [&](std::size_t at) -> int {
    return at < input.size() ? static_cast<unsigned char>(input[at]) : -1;
  };
  // A leading ':' must begin "::", so ":1" fails.
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (c(p) != -1) {
    // A ninth piece fails, as in "1:2:3:4:5:6:7:8:9".
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      // A second "::" fails.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits form one piece. After a fifth hex digit, p still points at a digit,
    // which then fails as an unexpected code point.
    while (length < 4 && c(p) != -1 && is_ascii_hex(static_cast<char32_t>(c(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char32_t>(c(p))));
      ++p;
      ++length;
    }
    // A '.' after the digits means they were the start of dotted IPv4, so p rewinds over them and
    // they are reread as decimal. The tail must start at piece 6 or earlier so that its two pieces
    // fit.
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (c(p) == -1 || !is_ascii_digit(static_cast<char32_t>(c(p)))) return std::nullopt;
        while (c(p) != -1 && is_ascii_digit(static_cast<char32_t>(c(p)))) {
          unsigned number = static_cast<unsigned>(c(p) - '0');
          // Once a number starts with 0, any further digit fails, so "01" is rejected while "0" is
          // fine.
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single ':' must be followed by more input, so "1:" fails. "1::" is handled as
      // compression on the next loop turn.
      if (c(p) == -1) return std::nullopt;
    } else if (c(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // With "::", the pieces after it slide to the end, and the gap keeps the zeros the array started
  // with. Without "::", exactly eight pieces are required.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<std::size_t> compress;
  // Starting best at 1 means only runs of two or more zeros qualify. The strict comparison keeps
  // the first of equal runs, so 1:0:0:2:0:0:3:4 compresses the first pair.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    // The compressed run prints as "::" at the start, or elsewhere as one ':' after the previous
    // piece's trailing ':'. Its zeros are then skipped.
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    // Pieces print in lower-case hex without leading zeros, and zero prints as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// --- domains -------------------------------------------------------------------

const UIDNA* uts46(bool strict) {
  // Options of the URL standard: CheckBidi and CheckJoiners on, nontransitional
  // processing; STD3 rules only when strict. CheckHyphens and VerifyDnsLength
  // are off, which ICU cannot switch off: their errors are ignored below.
  auto open = [](std::uint32_t extra) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | extra, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  };
  // Each converter is opened once, on first use, and shared by later calls. A failed open stays
  // null and makes domain_to_ascii fail.
  static const UIDNA* lenient = open(0);
  static const UIDNA* strict_idna = open(UIDNA_USE_STD3_RULES);
  return strict ? strict_idna : lenient;
}

}  // namespace

// Returns the lower-case ASCII form of a domain, or nothing. Non-ASCII or strict input goes
// through ICU's UTS #46 conversion, and any error flag outside the ignored ones fails it. Both
// paths then reject an empty result, forbidden domain code points and any byte above 0x7F.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string result;
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!be_strict && ascii) {
    // An ASCII domain is only lower-cased, not validated: labels that are not
    // valid IDNA ("xn--a", hyphens in odd places) pass as they are.
    result.reserve(domain.size());
    for (char c : domain) result += static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  } else {
    const UIDNA* idna = uts46(be_strict);
    if (idna == nullptr) return std::nullopt;
    std::string input = to_valid_utf8(domain);
    // Bounds the input so that its length, and four times its length, fit the int32 lengths ICU
    // takes.
    if (input.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4))
      return std::nullopt;
    std::string out(input.size() * 4 + 64, '\0');
    // The first try guesses four output bytes per input byte plus 64. On overflow, ICU reports the
    // needed length n, the buffer grows to n + 1 and a second try runs. If both tries overflow,
    // result stays empty and the check below fails the call.
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      std::int32_t n = uidna_nameToASCII_UTF8(idna, input.data(), static_cast<std::int32_t>(input.size()),
                                              out.data(), static_cast<std::int32_t>(out.size()), &info,
                                              &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n) + 1, '\0');
        continue;
      }
      if (U_FAILURE(status)) return std::nullopt;
      std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      if (!be_strict)
        ignored |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
      // Hyphen-position errors are ignored in both modes. The lenient mode also ignores empty
      // labels and length limits.
      if ((info.errors & ~ignored) != 0) return std::nullopt;
      result.assign(out.data(), static_cast<std::size_t>(n));
      break;
    }
  }
  // An empty host fails here, whether the text was empty or ICU mapped it to nothing.
  if (result.empty()) return std::nullopt;
  for (char c : result)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
      return std::nullopt;
  return result;
}

// Decodes each '%' followed by two hex digits into one byte and leaves any other '%' as it is, so
// "%41%G1%" becomes "A%G1%".
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here too, since its back is also '['.
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (is_opaque) {
    std::u32string code_points = decode_utf8(input);
    for (char32_t c : code_points)
      if (is_forbidden_host_code_point(c)) return std::nullopt;
    return percent_encode(code_points, EncodeSet::C0Control);
  }
  std::string domain = to_valid_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii;
}

// --- the basic URL parser -----------------------------------------------------------

class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base) : base_(base) {
    std::u32string code_points = decode_utf8(input);
    // Leading and trailing C0 controls and spaces go, then every tab and line break.
    auto is_c0_or_space = [](char32_t c) { return c <= 0x20; };
    std::size_t begin = 0, end = code_points.size();
    while (begin < end && is_c0_or_space(code_points[begin])) ++begin;
    while (end > begin && is_c0_or_space(code_points[end - 1])) --end;
    for (std::size_t i = begin; i < end; ++i) {
      char32_t c = code_points[i];
      if (c != '\t' && c != '\n' && c != '\r') input_ += c;
    }
  }

  std::optional<Url> run();

 private:
  // One state per step of the basic URL parser; run() starts at SchemeStart.
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
    Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  // Marks reads before the start or past the end. It is not a valid code point, so it never equals
  // input text.
  static constexpr char32_t kEof = 0xFFFFFFFF;

  // Returns kEof for any index outside the input, including -1 after a state steps back from
  // position 0.
  char32_t at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < input_.size()) ? input_[static_cast<std::size_t>(i)] : kEof;
  }
  // The code points after the current one.
  std::u32string_view remaining() const {
    // pointer_ may be -1 or sit at the end, so the bound test avoids a substr that starts past the
    // end.
    std::size_t from = static_cast<std::size_t>(pointer_ + 1);
    return from <= input_.size() ? std::u32string_view(input_).substr(from) : std::u32string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }

  static bool is_windows_drive_letter(std::u32string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
  }
  static bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
  }
  // True for "C:", "c|/x" or "C:?q" but false for "C:x", so a drive letter counts only when it
  // forms the whole first segment.
  static bool starts_with_windows_drive_letter(std::u32string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char32_t c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
  }
  static bool ascii_iequals(std::u32string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (ascii_lower(a[i]) != static_cast<unsigned char>(b[i])) return false;
    return true;
  }
  // Dot segments may be spelled with "%2e" in either case, because the path buffer keeps the
  // input's percent escapes literally.
  static bool is_single_dot(std::u32string_view s) { return s == U"." || ascii_iequals(s, "%2e"); }
  static bool is_double_dot(std::u32string_view s) {
    return s == U".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
  }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // Hands the buffered host text to parse_host. On failure url_ keeps its previous host and the
  // caller aborts the parse.
  bool parse_host_into_url(bool is_opaque) {
    auto host = parse_host(encode_utf8(buffer_), is_opaque);
    if (!host) return false;
    url_.host_ = std::move(*host);
    return true;
  }

  // Used by relative references that carry no authority of their own, so they inherit userinfo,
  // host and port from the base.
  void take_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // The cleaned code points that run() walks.
  std::u32string input_;
  const Url* base_;
  // The URL under construction, returned when the input ends.
  Url url_;
  // Collects the current component's code points until a terminator; every state that consumes the
  // buffer also clears it.
  std::u32string buffer_;
  // Index of the current code point. A state steps it back by one so that the next loop turn reads
  // the same code point in a new state.
  std::ptrdiff_t pointer_ = 0;
  // at_sign_seen_ and password_token_seen_ carry userinfo state across '@' signs; inside_brackets_
  // stops a ':' inside "[...]" from starting a port.
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

// Runs the state machine over input_, and any step may fail the whole parse with nullopt.
std::optional<Url> UrlParser::run() {
  State state = State::SchemeStart;
  for (pointer_ = 0;; ++pointer_) {
    const char32_t c = at(pointer_);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_ += ascii_lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // Stepping back makes NoScheme read the same first code point.
          --pointer_;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.')) {
          buffer_ += ascii_lower(c);
        } else if (c == ':') {
          url_.scheme_ = encode_utf8(buffer_);
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            // A special scheme equal to the base's may be relative, so "http:foo" against an http
            // base resolves like "foo".
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining()[0] == '/') {
            // A non-special scheme followed by '/' may carry an authority. Otherwise, as in
            // "mailto:x", the rest is one opaque path segment.
            state = State::PathOrAuthority;
            ++pointer_;
          } else {
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state = State::NoScheme;
          // No ':' ended the scheme, so the text was not a scheme. The buffer is dropped, and the
          // next turn restarts at index 0 in NoScheme, as for "foo/bar" resolved against a base.
          pointer_ = -1;
        }
        break;

      case State::NoScheme:
        // Without a base, or against a base with an opaque path, only a bare fragment can be
        // resolved.
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return std::nullopt;
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --pointer_;
        } else {
          state = State::File;
          --pointer_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(pointer_ + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state = State::Relative;
          --pointer_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer_;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          take_base_authority();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --pointer_;
          }
        }
        break;

      case State::RelativeSlash:
        // For special schemes a backslash counts as a slash, so two of either start a new
        // authority.
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          take_base_authority();
          state = State::Path;
          --pointer_;
        }
        break;

      // Missing slashes are tolerated: without a base, "http:h" still reaches the authority after
      // stepping back.
      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(pointer_ + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --pointer_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer_;
        }
        break;

      case State::Authority:
        // Each '@' moves the buffer into userinfo, and a second '@' prepends "%40" to the buffer.
        // Only the first ':' splits username from password. So "a:b@c@h" gives username "a",
        // password "b%40c" and host "h".
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, U"%40");
          at_sign_seen_ = true;
          for (char32_t b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(password_token_seen_ ? url_.password_ : url_.username_, b, EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return std::nullopt;
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::Host;
        } else {
          buffer_ += c;
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::nullopt;
          if (!parse_host_into_url(!special())) return std::nullopt;
          buffer_.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --pointer_;
          if (special() && buffer_.empty()) return std::nullopt;
          if (!parse_host_into_url(!special())) return std::nullopt;
          buffer_.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += c;
        }
        break;

      case State::Port:
        if (c != kEof && is_ascii_digit(c)) {
          buffer_ += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer_) {
              // Checking after each digit keeps port below 2^16, so port * 10 + digit cannot wrap;
              // "65536" fails at its last digit.
              port = port * 10 + (d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (static_cast<int>(port) == default_port(url_.scheme_)) url_.port_.reset();
            else url_.port_ = static_cast<std::uint16_t>(port);
            buffer_.clear();
          }
          state = State::PathStart;
          --pointer_;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        url_.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // If the input begins with a drive letter, the whole base path is dropped; otherwise
            // only its last segment is.
            if (!starts_with_windows_drive_letter(std::u32string_view(input_).substr(static_cast<std::size_t>(pointer_))))
              shorten_path();
            else
              url_.path_.clear();
            state = State::Path;
            --pointer_;
          }
        } else {
          state = State::Path;
          --pointer_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(std::u32string_view(input_).substr(static_cast<std::size_t>(pointer_))) &&
                !base_->path_.empty() && is_normalized_windows_drive_letter(base_->path_[0]))
              url_.path_.push_back(base_->path_[0]);
          }
          state = State::Path;
          --pointer_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // The drive letter quirk: the buffer stays and becomes the first path segment.
            state = State::Path;
          } else if (buffer_.empty()) {
            url_.host_ = std::string();
            state = State::PathStart;
          } else {
            if (!parse_host_into_url(!special())) return std::nullopt;
            // "localhost" becomes the empty host.
            if (url_.host_ == "localhost") url_.host_ = std::string();
            buffer_.clear();
            state = State::PathStart;
          }
        } else {
          buffer_ += c;
        }
        break;

      case State::PathStart:
        // Special URLs always enter Path and consume one slash or backslash. Non-special ones at
        // the end of the input leave the path empty.
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer_;
        }
        break;

      case State::Path: {
        bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // Dot segments edit the path instead of being stored: ".." pops one segment and "." adds
          // none. When either ends the input or comes before '?' or '#', an empty segment is
          // pushed so the path keeps a trailing slash, e.g. "/a/b/.." gives "/a/".
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer_) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot(buffer_)) {
            // A drive letter as the first file segment is normalized from "C|" to "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_))
              buffer_[1] = ':';
            // The buffer holds code points already percent-encoded as they came.
            url_.path_.push_back(encode_utf8(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          // Path-set code points and non-ASCII become escapes, such as "%20" for a space.
          std::string encoded;
          percent_encode(encoded, c, EncodeSet::Path);
          for (char b : encoded) buffer_ += static_cast<unsigned char>(b);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded, so that
          // the path keeps it when they are removed.
          char32_t next = at(pointer_ + 1);
          url_.path_[0] += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          // Other code points are kept, except C0 controls and non-ASCII, which are escaped.
          percent_encode(url_.path_[0], c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        // query_ is already engaged here, because every transition into Query sets it to an empty
        // string. The raw code points are encoded together at the end, and the special set also
        // escapes the apostrophe.
        if (c == '#' || c == kEof) {
          url_.query_->append(percent_encode(buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query));
          buffer_.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer_ += c;
        }
        break;

      case State::Fragment:
        // As with the query, fragment_ was set on entry; the end of input adds nothing.
        if (c != kEof) percent_encode(*url_.fragment_, c, EncodeSet::Fragment);
        break;
    }
    // States that step back re-read the last code point; only a pointer
    // that stays past the end ends the machine.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  return std::move(url_);
}

// --- Url -----------------------------------------------------------------------------

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::hostname() const { return host_.value_or(std::string()); }

std::string Url::host() const {
  if (!host_) return std::string();
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

// Each segment of a non-opaque path gets a leading '/', so ["a", ""] gives "/a/" and an empty path
// gives "".
std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const std::string& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// Returns "" both for no query and for an empty one, whereas href keeps a bare "?".
std::string Url::search() const {
  if (!query_ || query_->empty()) return std::string();
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return std::string();
  return "#" + *fragment_;
}

// Userinfo is written only when either part is non-empty, and the ":password" part only when the
// password is non-empty.
std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "//" at the start of the path from reading as an authority.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// A blob URL takes the origin of the URL in its path when that URL is http or https. The five
// network schemes give a tuple of scheme, host and port, and every other scheme gives a default
// Origin.
Origin Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin{};
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss")
    return Origin{false, scheme_, host_.value_or(std::string()), port_};
  // "file" origins are left to the implementation; like browsers, opaque.
  return Origin{};
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

// Two opaque origins never match, not even an origin compared with itself; otherwise scheme, host
// and port must all be equal.
bool same_origin(const Origin& a, const Origin& b) {
  return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::optional<Url> parse_url(std::string_view input) { return UrlParser(input, nullptr).run(); }

std::optional<Url> parse_url(std::string_view input, const Url& base) { return UrlParser(input, &base).run(); }

// A base that fails to parse fails the whole call.
std::optional<Url> parse_url(std::string_view input, std::string_view base) {
  auto base_url = parse_url(base);
  if (!base_url) return std::nullopt;
  return parse_url(input, *base_url);
}

// --- application/x-www-form-urlencoded ------------------------------------------------

std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input) {
  // Splits at '&', skips empty pieces and cuts each piece at its first '=', so "a=b=c&&d" yields
  // ("a", "b=c") and ("d", "").
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view s) {
    std::string plus_as_space(s);
    // '+' becomes a space before percent-decoding, so a literal plus must arrive as "%2B".
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    return to_valid_utf8(percent_decode(plus_as_space));
  };
  for (std::string_view piece : split(input, '&')) {
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

namespace {

// Spaces become '+' and the form set escapes the rest, so "a b&c" becomes "a+b%26c".
std::string form_encode(std::string_view text) {
  return percent_encode(decode_utf8(text), EncodeSet::Form, /*space_as_plus=*/true);
}

}  // namespace

std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every encoded pair contains '=', so out is non-empty after the first pair and '&' separates
    // all later ones.
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

// Creates the query if it is absent and adds '&' only after a non-empty query, so an empty query
// followed by ("a", "1") gives "a=1".
void append_query_pair(Url& url, std::string_view name, std::string_view value) {
  std::string pair = form_encode(name) + "=" + form_encode(value);
  if (!url.query_) {
    url.query_ = std::move(pair);
  } else {
    if (!url.query_->empty()) *url.query_ += '&';
    *url.query_ += pair;
  }
}

}  // namespace util
