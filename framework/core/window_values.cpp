// Conversions between logical and physical geometry, and the theme's name.
#include "framework/core/window_values.hpp"

#include <cmath>

namespace fw {

namespace {
// NaN and values not above zero give 0, since !(v > 0) is true for NaN. Values at or above the
// maximum clamp to it. Otherwise lround rounds halves away from zero, so 1.5 gives 2.
std::uint32_t round_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(std::lround(v));
}
// NaN gives 0, and values are clamped to the int32 range. For example, x = 10.3 at scale 1.5 is
// 15.45, which rounds to 15.
std::int32_t round_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(std::lround(v));
}
}  // namespace

PhysicalSize to_physical(const Size& size, double scale) {
  if (auto* p = std::get_if<PhysicalSize>(&size)) return *p;
  auto& l = std::get<LogicalSize>(size);
  return {round_u32(l.width * scale), round_u32(l.height * scale)};
}
LogicalSize to_logical(const Size& size, double scale) {
  if (auto* l = std::get_if<LogicalSize>(&size)) return *l;
  auto& p = std::get<PhysicalSize>(size);
  // No rounding is done here: a physical width of 1600 at scale 2.0 gives 800.0.
  return {p.width / scale, p.height / scale};
}
PhysicalPosition to_physical(const Position& position, double scale) {
  if (auto* p = std::get_if<PhysicalPosition>(&position)) return *p;
  auto& l = std::get<LogicalPosition>(position);
  return {round_i32(l.x * scale), round_i32(l.y * scale)};
}
LogicalPosition to_logical(const Position& position, double scale) {
  if (auto* l = std::get_if<LogicalPosition>(&position)) return *l;
  auto& p = std::get<PhysicalPosition>(position);
  return {p.x / scale, p.y / scale};
}

// Any theme other than Dark is named "light".
std::string_view to_string(Theme theme) { return theme == Theme::Dark ? "dark" : "light"; }

}  // namespace fw
