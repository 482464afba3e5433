#include "macsim/clock.hpp"

#include <time.h>

#include <cmath>
#include <mutex>

namespace macsim::clock {

namespace {

// Seconds between the Unix epoch and 1 January 2001.
constexpr double kAbsoluteEpochOffset = 978307200.0;
// A virtual clock never jumps more than this far in one step (about 30 years).
constexpr double kHorizon = 1e9;

struct State {
  std::mutex lock;
  bool is_virtual = false;
  double absolute = 0;
  std::uint64_t uptime = 0;
};

State& state() {
  static auto* s = new State();
  return *s;
}

std::uint64_t real_uptime() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

double real_absolute() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) - kAbsoluteEpochOffset + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

bool is_virtual() {
  auto& s = state();
  std::lock_guard lock(s.lock);
  return s.is_virtual;
}

void use_virtual(double absolute) {
  auto& s = state();
  std::lock_guard lock(s.lock);
  s.is_virtual = true;
  s.absolute = absolute;
  // Uptime starts where a freshly booted machine would be after a minute.
  s.uptime = 60ULL * 1000000000ULL;
}

void use_real() {
  auto& s = state();
  std::lock_guard lock(s.lock);
  s.is_virtual = false;
}

double absolute() {
  auto& s = state();
  std::lock_guard lock(s.lock);
  return s.is_virtual ? s.absolute : real_absolute();
}

std::uint64_t uptime_ns() {
  auto& s = state();
  std::lock_guard lock(s.lock);
  return s.is_virtual ? s.uptime : real_uptime();
}

bool advance(double seconds) {
  auto& s = state();
  std::lock_guard lock(s.lock);
  if (!s.is_virtual || !(seconds > 0)) return false;
  s.absolute += seconds;
  s.uptime += static_cast<std::uint64_t>(std::llround(seconds * 1e9));
  return true;
}

bool advance_to(double target) {
  auto& s = state();
  std::lock_guard lock(s.lock);
  if (!s.is_virtual || !(target > s.absolute)) return false;
  double seconds = target - s.absolute;
  // Uptime moves by at least the interval plus the rounding error of the
  // absolute time, so that an uptime instant converted to this date has passed too.
  double slack = std::nextafter(target, INFINITY) - target;
  s.uptime += static_cast<std::uint64_t>(std::ceil((seconds + slack) * 1e9));
  s.absolute = target;
  return true;
}

bool beyond_horizon(double target) { return !(target - absolute() < kHorizon); }

}  // namespace macsim::clock
