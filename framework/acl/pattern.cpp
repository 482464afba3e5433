/*
 * Turns a pattern into one element per character, either a literal or a star of some kind, and
 * matches the whole text against those elements by dynamic programming. glob_matches uses
 * unrestricted stars throughout, while url_pattern_matches first narrows the stars found in the
 * scheme and authority so that they cannot run across URL delimiters.
 */
#include "framework/acl/pattern.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace fw::acl {
namespace {

// Any takes every character; Scheme and Authority restrict which characters a star may consume.
enum class Star { None, Any, Scheme, Authority };

struct Element {
  char literal = 0;
  Star star = Star::None;
};

// Scheme refuses ':' and then falls through to the delimiter set that Authority refuses.
bool star_takes(Star star, char c) {
  switch (star) {
    case Star::Any:
      return true;
    case Star::Scheme:
      if (c == ':') return false;
      [[fallthrough]];
    case Star::Authority:
      return c != '/' && c != '?' && c != '#' && c != '@' && c != '\\';
    case Star::None:
      break;
  }
  return false;
}

// Whole-text match by dynamic programming over (pattern position, text position).
// Stars of different kinds rule out the usual greedy backtracking, and both the
// patterns and the URLs are short.
bool match(const std::vector<Element>& pattern, std::string_view text) {
  const std::size_t n = text.size();
  // next[j]: the pattern after the current element matches text[j..].
  std::vector<char> next(n + 1, 0);
  std::vector<char> cur(n + 1, 0);
  next[n] = 1;
  for (std::size_t i = pattern.size(); i-- > 0;) {
    const Element& e = pattern[i];
    // At the end of the text only a star can match the empty rest, so it carries next[n]; a
    // literal cannot.
    cur[n] = e.star != Star::None ? next[n] : 0;
    for (std::size_t j = n; j-- > 0;) {
      if (e.star != Star::None) {
        // A star either matches nothing here (next[j]) or takes text[j] and stays on the same star
        // (cur[j + 1]).
        cur[j] = next[j] || (star_takes(e.star, text[j]) && cur[j + 1]);
      } else {
        cur[j] = e.literal == text[j] && next[j + 1];
      }
    }
    // After the swap, next holds the row for element i, ready for element i - 1.
    std::swap(cur, next);
  }
  return next[0] != 0;
}

std::vector<Element> plain(std::string_view pattern) {
  std::vector<Element> out;
  out.reserve(pattern.size());
  for (char c : pattern) {
    out.push_back(c == '*' ? Element{0, Star::Any} : Element{c, Star::None});
  }
  return out;
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  return match(plain(pattern), text);
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  std::vector<Element> elements = plain(pattern);
  const std::size_t sep = pattern.find("://");
  if (sep != std::string_view::npos) {
    for (std::size_t i = 0; i < sep; ++i) {
      if (elements[i].star == Star::Any) elements[i].star = Star::Scheme;
    }
    const std::size_t authority = sep + 3;
    std::size_t end = pattern.find_first_of("/?#", authority);
    if (end == std::string_view::npos) end = pattern.size();
    for (std::size_t i = authority; i < end; ++i) {
      if (elements[i].star == Star::Any) elements[i].star = Star::Authority;
    }
  }
  return match(elements, url);
}

}  // namespace fw::acl
