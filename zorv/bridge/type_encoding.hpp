// Reading and comparing the runtime's type encodings ("v@:q", "{CGRect=…}16@0:8"),
// for the signature check of message sends and instance-variable reads.
//
// The runtime hands back encodings as they were registered, with or without
// frame offsets, type qualifiers and the class names of object types. These
// helpers reduce an encoding to its bare type tokens so that two encodings of
// the same signature compare equal, and decide whether a call's encoding may
// reach a method registered with another.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace objc::type_encoding {

// Qualifiers: const, in, inout, out, bycopy, byref, oneway, atomic, complex.
inline bool is_qualifier(char c) {
  switch (c) {
    case 'r': case 'n': case 'N': case 'o': case 'O': case 'R': case 'V': case 'A': case 'j':
      return true;
    default:
      return false;
  }
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of the type token starting at `i` (qualifiers already skipped).
inline std::size_t token_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  const char c = s[i];
  if (c == '{' || c == '(' || c == '[') {
    int depth = 0;
    for (std::size_t j = i; j < s.size(); ++j) {
      if (s[j] == '{' || s[j] == '(' || s[j] == '[') ++depth;
      if (s[j] == '}' || s[j] == ')' || s[j] == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return s.size();
  }
  if (c == '^') {
    std::size_t j = i + 1;
    while (j < s.size() && is_qualifier(s[j])) ++j;
    return token_end(s, j);
  }
  if (c == '@') {
    if (i + 1 < s.size() && s[i + 1] == '?') return i + 2;  // a block
    if (i + 1 < s.size() && s[i + 1] == '"') {              // an object with its class name
      const std::size_t close = s.find('"', i + 2);
      return close == std::string_view::npos ? s.size() : close + 1;
    }
    return i + 1;
  }
  if (c == 'b') {  // a bit field and its width
    std::size_t j = i + 1;
    while (j < s.size() && is_digit(s[j])) ++j;
    return j;
  }
  return i + 1;
}

// Calls `each(prefix, body)` for every type token of an encoding, with
// qualifiers, class names of object types and frame offsets dropped: the
// bare token is `prefix` ("^" or empty) followed by `body`, a piece of `s`.
template <class Each>
void for_each_token(std::string_view s, Each&& each) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_qualifier(s[i])) ++i;
    if (i >= s.size()) break;
    const std::size_t end = token_end(s, i);
    std::string_view token = s.substr(i, end - i);
    std::string_view prefix;
    if (token.size() > 1 && token[0] == '@' && token[1] == '"') token = token.substr(0, 1);
    // A pointer to a qualified type keeps only the pointee's type.
    if (token.size() > 1 && token[0] == '^' && is_qualifier(token[1])) {
      std::size_t k = 1;
      while (k < token.size() && is_qualifier(token[k])) ++k;
      prefix = token.substr(0, 1);
      token = token.substr(k);
    }
    each(prefix, token);
    i = end;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '-')) ++i;
  }
}

// Splits an encoding into its bare type tokens.
inline std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  for_each_token(s, [&](std::string_view prefix, std::string_view body) {
    std::string token(prefix);
    out.push_back(token.append(body));
  });
  return out;
}

// Whether `s` is already bare: without qualifiers, frame offsets and class
// names, so that splitting and joining it gives it back unchanged. Encodings
// made from C++ types are bare; they are most of those registered and sent.
inline bool is_bare(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_qualifier(s[i])) return false;
    const std::size_t end = token_end(s, i);
    if (end - i > 1 && (s[i] == '@' ? s[i + 1] == '"' : s[i] == '^' && is_qualifier(s[i + 1]))) return false;
    i = end;
    if (i < s.size() && (is_digit(s[i]) || s[i] == '-')) return false;
  }
  return true;
}

// The bare tokens of an encoding, joined: "v24@0:8q16" gives "v@:q".
inline std::string normalise(const char* types) {
  std::string joined;
  if (types == nullptr) return joined;
  if (is_bare(types)) return joined.assign(types);
  for_each_token(types, [&](std::string_view prefix, std::string_view body) { joined.append(prefix).append(body); });
  return joined;
}

inline bool pointer_like(std::string_view t) {
  return !t.empty() && (t[0] == '@' || t[0] == '#' || t[0] == '^' || t[0] == ':' || t[0] == '*');
}
inline bool object_like(std::string_view t) { return t == "@" || t == "#" || t == "@?"; }

// Whether a value sent as `sent` may be received as `implemented`. "~" is nil
// as written in a call: it fits any pointer. A call may ignore a scalar or
// object result ("v") but never a struct, whose return changes the calling
// convention.
inline bool compatible(std::string_view implemented, std::string_view sent, bool is_result) {
  if (implemented == sent) return true;
  if (implemented.empty() || sent.empty()) return false;
  if (sent == "~") return pointer_like(implemented);
  if (object_like(implemented) && object_like(sent)) return true;
  if (implemented[0] == '^' && sent[0] == '^' && (implemented == "^v" || sent == "^v")) return true;
  if (is_result && sent == "v") return implemented[0] != '{' && implemented[0] != '(' && implemented[0] != '[';
  return false;
}

// Whether a call encoded as `sent` may reach a method registered as
// `implemented` (result first, then receiver, selector and arguments). A
// method registered without an encoding has nothing to compare.
inline bool signatures_match(const char* implemented, const char* sent) {
  if (implemented == nullptr || *implemented == '\0') return true;
  // The same text splits into the same tokens, each of which fits itself.
  if (sent != nullptr && std::strcmp(implemented, sent) == 0) return true;
  const std::string_view a = implemented;
  const std::string_view b = sent == nullptr ? "" : sent;
  if (is_bare(a) && is_bare(b)) {
    // A bare encoding's tokens are pieces of its text: compared in place.
    std::size_t i = 0, j = 0;
    for (bool result = true; i < a.size() && j < b.size(); result = false) {
      const std::size_t a_end = token_end(a, i);
      const std::size_t b_end = token_end(b, j);
      if (!compatible(a.substr(i, a_end - i), b.substr(j, b_end - j), result)) return false;
      i = a_end;
      j = b_end;
    }
    return i == a.size() && j == b.size();
  }
  const auto a_tokens = split(a);
  const auto b_tokens = split(b);
  if (a_tokens.size() != b_tokens.size()) return false;
  for (std::size_t i = 0; i < a_tokens.size(); ++i) {
    if (!compatible(a_tokens[i], b_tokens[i], i == 0)) return false;
  }
  return true;
}

}  // namespace objc::type_encoding
