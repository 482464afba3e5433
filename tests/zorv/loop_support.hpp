// Shared pieces of the event-loop tests: the loop instance they use, a short
// text for each event (so an expected sequence reads like the batch itself),
// and a way to get the lines of one batch out of a child's report.
#pragma once

#include <string>
#include <vector>

#include "macsim/driver.hpp"
#include "tests/zorv/child.hpp"
#include "zorv/event_loop.hpp"

namespace zorv::testing {

using Loop = EventLoop<std::string>;
using AppEvent = Event<std::string>;

inline std::string describe_cause(const StartCause& cause) {
  if (std::holds_alternative<StartCause::Init>(cause.value)) return "Init";
  if (std::holds_alternative<StartCause::Poll>(cause.value)) return "Poll";
  if (const auto* c = std::get_if<StartCause::WaitCancelled>(&cause.value)) {
    return c->requested_resume ? "WaitCancelled(resume " + std::to_string(c->requested_resume->as_nanos()) + ")"
                               : "WaitCancelled(no resume)";
  }
  const auto& r = std::get<StartCause::ResumeTimeReached>(cause.value);
  return "ResumeTimeReached(resume " + std::to_string(r.requested_resume.as_nanos()) + ")";
}

// Events as short lines; NewEvents without its instants.
inline std::string describe(const AppEvent& event) {
  if (const auto* e = std::get_if<AppEvent::NewEvents>(&event.value)) return "NewEvents(" + describe_cause(e->cause) + ")";
  if (const auto* e = std::get_if<AppEvent::UserEvent>(&event.value)) return "UserEvent(" + e->event + ")";
  return debug_string(event);
}

inline macsim::driver::ScreenSpec screen_of(NSRect frame) {
  macsim::driver::ScreenSpec spec;
  spec.frame = frame;
  return spec;
}

inline bool is_new_events(const std::string& line) { return line.rfind("NewEvents(", 0) == 0; }

// The lines from the first line equal to `first` (inclusive) up to the next
// NewEvents line (exclusive).
inline std::vector<std::string> batch_from(const std::vector<std::string>& lines, const std::string& first) {
  std::vector<std::string> batch;
  bool in = false;
  for (const auto& line : lines) {
    if (in && is_new_events(line)) break;
    if (!in && line == first) in = true;
    if (in) batch.push_back(line);
  }
  return batch;
}

// The whole batch (from its NewEvents line) in which `line` appears.
inline std::vector<std::string> batch_containing(const std::vector<std::string>& lines, const std::string& line) {
  std::size_t at = 0;
  while (at < lines.size() && lines[at] != line) ++at;
  if (at == lines.size()) return {};
  std::size_t start = at;
  while (start > 0 && !is_new_events(lines[start])) --start;
  std::vector<std::string> batch{lines[start]};
  for (std::size_t i = start + 1; i < lines.size() && !is_new_events(lines[i]); ++i) batch.push_back(lines[i]);
  return batch;
}

}  // namespace zorv::testing
