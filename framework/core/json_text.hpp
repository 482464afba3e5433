// Reading JSON text that comes from outside the process: a page's post, a line
// on the automation socket. The parser itself does not recurse, but copying,
// comparing and printing a value do, one stack frame per level of nesting; a
// short text of a few hundred thousand brackets would overflow the stack of
// whichever thread touched it next. Such text is cut down while it is parsed.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace fw {

// Arrays and objects nested deeper than this are dropped from what was read.
// Nothing the pages or the automation clients send comes near it.
inline constexpr int kMaxJsonNesting = 128;

struct UntrustedJson {
  nlohmann::json value;   // discarded when the text is not JSON
  bool too_deep = false;  // some containers were nested too deeply and are missing from `value`
};

UntrustedJson parse_untrusted_json(std::string_view text, int max_nesting = kMaxJsonNesting);

}  // namespace fw
