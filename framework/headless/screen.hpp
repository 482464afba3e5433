// The one screen of the headless machine; private to the headless runtime.
#pragma once

namespace fw::headless {

// Its size in logical points.
inline constexpr double kScreenWidth = 1920;
inline constexpr double kScreenHeight = 1080;

}  // namespace fw::headless
