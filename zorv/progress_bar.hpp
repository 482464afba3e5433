// The progress bar drawn into the app's dock tile: `ZorvProgressIndicator`,
// an NSProgressIndicator subclass registered at run time on first use, that
// draws a thin rounded bar coloured by its `state`.
#pragma once

#include <cstdint>

#include "zorv/bridge/runtime.hpp"

namespace zorv {

// Written into the indicator's `state` instance variable.
enum class ProgressState : std::uint8_t { None = 0, Normal = 1, Indeterminate = 2, Paused = 3, Error = 4 };

Class zorv_progress_indicator_class();

// The indicator's `state` instance variable.
std::uint8_t& progress_indicator_state(id indicator);

}  // namespace zorv
