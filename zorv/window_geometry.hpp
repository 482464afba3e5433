// Positions and sizes as a window's caller gives them: physical (pixels) or
// logical (points), converted with a backing scale factor (the rounding and
// the scale-factor check are those of input.hpp).
#pragma once

#include <cmath>
#include <cstdint>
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
