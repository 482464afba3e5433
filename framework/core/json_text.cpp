#include "framework/core/json_text.hpp"

namespace fw {

UntrustedJson parse_untrusted_json(std::string_view text, int max_nesting) {
  UntrustedJson out;
  // `depth` counts the containers around the one starting: the outermost
  // value starts at depth 0. Refusing a container skips everything inside it.
  nlohmann::json::parser_callback_t limit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= max_nesting) {
      out.too_deep = true;
      return false;
    }
    return true;
  };
  out.value = nlohmann::json::parse(text, limit, false);
  return out;
}

}  // namespace fw
