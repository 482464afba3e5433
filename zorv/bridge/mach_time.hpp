// The monotonic clock that stands still while the system sleeps, read the way
// the shell reads it. On this machine it is macsim's controllable clock.
#pragma once

#include <cstdint>

// Clock id of the uptime clock (it does not advance during system sleep).
inline constexpr int CLOCK_UPTIME_RAW = 8;

extern "C" {
// Nanoseconds of the given clock; only the uptime clock is served.
std::uint64_t clock_gettime_nsec_np(int clock_id);
std::uint64_t mach_absolute_time(void);
}
