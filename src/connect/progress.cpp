/*
 * Turns each `Progress` alternative into its compact JSON text and sends it on a call's channel.
 * `reporter_for` binds three callbacks to one channel; each wraps its argument in the matching
 * alternative and goes through `send_progress`.
 */
#include "src/connect/progress.hpp"

#include "util/json.hpp"

namespace ostrel::connect {

std::string progress_json_text(const Progress& progress) {
  struct Text {
    std::string operator()(const Progress::Step& s) const {
      return R"({"kind":"step","id":)" + util::json_quote(s.id) + "}";
    }
    std::string operator()(const Progress::Percent& p) const {
      // The value is cast to unsigned so that `std::to_string` prints it as a decimal number, e.g.
      // 40.
      return R"({"kind":"percent","value":)" + std::to_string(static_cast<unsigned>(p.value)) + "}";
    }
    std::string operator()(const Progress::Code& c) const {
      return R"({"kind":"code","text":)" + util::json_quote(c.text) + "}";
    }
  };
  // `std::visit` calls the operator for whichever alternative `progress.value` holds.
  return std::visit(Text{}, progress.value);
}

void send_progress(const fw::Channel& channel, const Progress& progress) {
  // Parsed in order, so the page receives "kind" first as written.
  (void)channel.send(fw::PageValue::parse(progress_json_text(progress)));
}

nlohmann::json step_error_value(const std::string& step, const std::string& detail) {
  return nlohmann::json{{"detail", detail}, {"step", step}};
}

Reporter reporter_for(fw::Channel channel) {
  Reporter r;
  // Each lambda copies the channel, so the callbacks stay usable after `reporter_for` returns.
  r.report_step = [channel](const std::string& id) { send_progress(channel, {Progress::Step{id}}); };
  r.report_percent = [channel](std::uint8_t value) { send_progress(channel, {Progress::Percent{value}}); };
  r.report_code = [channel](const std::string& text) { send_progress(channel, {Progress::Code{text}}); };
  return r;
}

}  // namespace ostrel::connect
