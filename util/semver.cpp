/*
 * Parses, prints and orders semantic versions. parse_version cuts the text at its first '+' into
 * build metadata, cuts the rest at its first '-' into a pre-release, checks both identifier lists,
 * and then requires exactly three dot-separated numeric parts. to_string writes the fields back,
 * adding the '-' and '+' parts only when they are non-empty. compare_precedence compares major,
 * minor and patch numerically, then the pre-release identifiers one by one, and never reads build.
 */
#include "util/semver.hpp"

#include <limits>
#include <vector>

namespace util {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// A numeric part: digits only, no leading zero unless it is "0", fits 64 bits.
std::optional<std::uint64_t> parse_numeric(std::string_view s) {
  if (s.empty() || !all_digits(s)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The bound is tested before multiplying, so value * 10 + digit cannot wrap. With max =
    // 18446744073709551615, "18446744073709551615" passes: at its last digit value is
    // 1844674407370955161, which equals (max - 5) / 10. A final digit 6 fails, since (max - 6) /
    // 10 is 1844674407370955160.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Splits at every dot and keeps empty pieces, so "a..b" gives "a", "", "b" and "" gives one empty
// piece. This is what lets callers reject empty parts and identifiers.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An empty input yields one empty identifier and fails, so "1.0.0-" and "1.0.0+" are rejected.
// Leading zeros matter only for all-digit pre-release identifiers: "01" fails in a pre-release but
// passes in build metadata, and "0a" passes in both.
bool valid_identifiers(std::string_view s, bool pre_release) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;

  // Cutting at '+' first keeps a dash inside build metadata out of the pre-release, and later
  // dashes stay in the pre-release. For example, "1.0.0-rc-1+b-2" gives core "1.0.0", pre "rc-1"
  // and build "b-2".
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  if (has_build && !valid_identifiers(build, false)) return std::nullopt;
  if (has_pre && !valid_identifiers(pre, true)) return std::nullopt;

  std::vector<std::string_view> parts = split_dots(core);
  if (parts.size() != 3) return std::nullopt;
  Version v;
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::optional<std::uint64_t> n = parse_numeric(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  v.pre = std::string(pre);
  v.build = std::string(build);
  return v;
}

// Because parse_version rejects empty parts and leading zeros, a parsed version prints back as the
// text it came from, e.g. "1.0.0-rc.1+b".
std::string to_string(const Version& v) {
  std::string out = std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' +
                    std::to_string(v.patch);
  if (!v.pre.empty()) out += '-' + v.pre;
  if (!v.build.empty()) out += '+' + v.build;
  return out;
}

namespace {

// Compares two pre-release identifiers: numeric ones numerically and below
// alphanumeric ones, alphanumeric ones in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_num = !a.empty() && all_digits(a);
  bool b_num = !b.empty() && all_digits(b);
  if (a_num && b_num) {
    // Without leading zeros, a longer numeral is the larger number; this also
    // avoids overflow for identifiers beyond 64 bits.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num) return std::strong_ordering::less;
  if (b_num) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) {
    // No pre-release ranks above any pre-release of the same core.
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // For example, 1.0.0-alpha.2 ranks below 1.0.0-alpha.10, since 2 and 10 compare numerically.
  // 1.0.0-alpha ranks below 1.0.0-alpha.1 because, when all shared identifiers are equal, the
  // shorter list ranks lower.
  std::vector<std::string_view> pa = split_dots(a.pre), pb = split_dots(b.pre);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i)
    if (auto c = compare_identifier(pa[i], pb[i]); c != 0) return c;
  return pa.size() <=> pb.size();
}

}  // namespace util
