// Positions and sizes as a window's caller gives them: physical (pixels) or
// logical (points), converted with a backing scale factor. Physical values are
// logical values times the scale, rounded half away from zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include "zorv/input.hpp"
#include "zorv/sync.hpp"

namespace zorv {

template <class T>
struct LogicalPosition {
  T x{};
  T y{};
  friend constexpr bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// A scale factor must be finite, normal and positive.
inline double validate_scale_factor(double scale_factor) {
  if (!(scale_factor > 0) || !std::isnormal(scale_factor)) {
    panic("assertion failed: validate_scale_factor(scale_factor)");
  }
  return scale_factor;
}

inline std::int32_t round_to_i32(double v) {
  const double r = std::round(v);
  if (std::isnan(r)) return 0;
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

inline std::uint32_t round_to_u32(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

struct Size {
  std::variant<PhysicalSize<std::uint32_t>, LogicalSize<double>> value;

  Size(PhysicalSize<std::uint32_t> s) : value(s) {}  // NOLINT: implicit by design
  Size(LogicalSize<double> s) : value(s) {}          // NOLINT: implicit by design

  PhysicalSize<std::uint32_t> to_physical(double scale) const {
    if (const auto* p = std::get_if<PhysicalSize<std::uint32_t>>(&value)) return *p;
    const auto& l = std::get<LogicalSize<double>>(value);
    validate_scale_factor(scale);
    return {round_to_u32(l.width * scale), round_to_u32(l.height * scale)};
  }
  LogicalSize<double> to_logical(double scale) const {
    if (const auto* l = std::get_if<LogicalSize<double>>(&value)) return *l;
    const auto& p = std::get<PhysicalSize<std::uint32_t>>(value);
    validate_scale_factor(scale);
    return {p.width / scale, p.height / scale};
  }
  friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
  std::variant<PhysicalPosition<std::int32_t>, LogicalPosition<double>> value;

  Position(PhysicalPosition<std::int32_t> p) : value(p) {}  // NOLINT: implicit by design
  Position(LogicalPosition<double> p) : value(p) {}         // NOLINT: implicit by design

  PhysicalPosition<std::int32_t> to_physical(double scale) const {
    if (const auto* p = std::get_if<PhysicalPosition<std::int32_t>>(&value)) return *p;
    const auto& l = std::get<LogicalPosition<double>>(value);
    validate_scale_factor(scale);
    return {round_to_i32(l.x * scale), round_to_i32(l.y * scale)};
  }
  LogicalPosition<double> to_logical(double scale) const {
    if (const auto* l = std::get_if<LogicalPosition<double>>(&value)) return *l;
    const auto& p = std::get<PhysicalPosition<std::int32_t>>(value);
    validate_scale_factor(scale);
    return {p.x / scale, p.y / scale};
  }
  friend bool operator==(const Position&, const Position&) = default;
};

// One dimension of a size constraint: physical pixels or logical points.
struct PixelUnit {
  std::variant<std::int32_t, double> value;  // physical, logical

  static PixelUnit physical(std::int32_t v) { return PixelUnit{v}; }
  static PixelUnit logical(double v) { return PixelUnit{v}; }

  double to_physical(double scale) const {
    if (const auto* p = std::get_if<std::int32_t>(&value)) return *p;
    return std::round(std::get<double>(value) * validate_scale_factor(scale));
  }
  double to_logical(double scale) const {
    if (const auto* l = std::get_if<double>(&value)) return *l;
    return std::get<std::int32_t>(value) / validate_scale_factor(scale);
  }
  friend bool operator==(const PixelUnit&, const PixelUnit&) = default;
};

struct WindowSizeConstraints {
  std::optional<PixelUnit> min_width;
  std::optional<PixelUnit> min_height;
  std::optional<PixelUnit> max_width;
  std::optional<PixelUnit> max_height;
  friend bool operator==(const WindowSizeConstraints&, const WindowSizeConstraints&) = default;
};

// The bounds that stand for a missing minimum or maximum dimension.
inline constexpr double kNoMinimum = -1.7976931348623157e308;
inline constexpr double kNoMaximum = 1.7976931348623157e308;

}  // namespace zorv
