// What a long command tells the page while it runs (`Progress` on the call's
// channel) and how it fails (`StepError`).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "framework/core/invoke.hpp"

namespace ostrel::connect {

struct Progress {
  struct Step {
    std::string id;
  };
  struct Percent {
    std::uint8_t value = 0;
  };
  struct Code {
    std::string text;
  };
  std::variant<Step, Percent, Code> value;
};

// Compact JSON with "kind" first: {"kind":"step","id":"download"},
// {"kind":"percent","value":40}, {"kind":"code","text":"Ab-3_x"}.
std::string progress_json_text(const Progress& progress);

// Sends one message on the channel; a page that went away is ignored.
void send_progress(const fw::Channel& channel, const Progress& progress);

struct StepError {
  std::string step;
  std::string detail;
  bool operator==(const StepError&) const = default;
};

// {"detail":…,"step":…}: the members in name order.
nlohmann::json step_error_value(const std::string& step, const std::string& detail);

// The three callbacks bound to one call's channel.
struct Reporter {
  std::function<void(const std::string&)> report_step;
  std::function<void(std::uint8_t)> report_percent;
  std::function<void(const std::string&)> report_code;
};
Reporter reporter_for(fw::Channel channel);

}  // namespace ostrel::connect
