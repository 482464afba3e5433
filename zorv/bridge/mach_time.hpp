// The monotonic clock that stands still while the system sleeps, read the way
// the shell reads it. On this machine it is macsim's controllable clock.
#pragma once

#include <cstdint>

// Clock id of the uptime clock (it does not advance during system sleep).
inline constexpr int CLOCK_UPTIME_RAW = 8;

using kern_return_t = int;
inline constexpr kern_return_t KERN_SUCCESS = 0;

// Ticks to nanoseconds: nanoseconds = ticks * numer / denom. A tick is not a
// nanosecond on every machine (on some it is 125/3 of one).
struct mach_timebase_info {
  std::uint32_t numer;
  std::uint32_t denom;
};
using mach_timebase_info_t = struct mach_timebase_info*;
using mach_timebase_info_data_t = struct mach_timebase_info;

extern "C" {
// Nanoseconds of the given clock; only the uptime clock is served.
std::uint64_t clock_gettime_nsec_np(int clock_id);
// The uptime clock in ticks of the timebase below, not in nanoseconds.
std::uint64_t mach_absolute_time(void);
kern_return_t mach_timebase_info(mach_timebase_info_t info);
}
