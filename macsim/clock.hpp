// macsim's clock: real, or virtual (moved only by the driver and by sleeping
// run loops). CFAbsoluteTimeGetCurrent and the uptime clock both read it.
#pragma once

#include <cstdint>

namespace macsim::clock {

bool is_virtual();
void use_virtual(double absolute);
void use_real();

double absolute();             // CFAbsoluteTime
std::uint64_t uptime_ns();     // monotonic nanoseconds

// Virtual time only: moves forward by `seconds`, or to the absolute time
// `target` when it lies ahead. Answer whether the clock moved.
bool advance(double seconds);
bool advance_to(double target);

// Whether an absolute time lies so far ahead that a virtual clock never jumps to it.
bool beyond_horizon(double target);

}  // namespace macsim::clock
