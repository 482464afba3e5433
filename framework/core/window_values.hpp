// The values a window is described by: sizes and positions, logical and physical,
// with their conversions at a scale factor; size constraints; monitors; and the
// appearance values (theme, title-bar style, attention, progress bar, colour).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace fw {

// ---------------------------------------------------------------- geometry

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
using Size = std::variant<LogicalSize, PhysicalSize>;

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
using Position = std::variant<LogicalPosition, PhysicalPosition>;

// Conversions at a scale factor; physical values are rounded to the nearest integer.
PhysicalSize to_physical(const Size& size, double scale_factor);
LogicalSize to_logical(const Size& size, double scale_factor);
PhysicalPosition to_physical(const Position& position, double scale_factor);
LogicalPosition to_logical(const Position& position, double scale_factor);

struct SizeConstraints {  // logical; absent means unconstrained
  std::optional<double> min_width, min_height, max_width, max_height;
  friend bool operator==(const SizeConstraints&, const SizeConstraints&) = default;
};

// ---------------------------------------------------------------- appearance

enum class Theme { Light, Dark };
std::string_view to_string(Theme theme);  // "light" / "dark"

// 0 visible, 1 transparent, 2 overlay (a transparent title bar over a full-size
// content view, the window buttons floating over the page).
enum class TitleBarStyle { Visible = 0, Transparent = 1, Overlay = 2 };

enum class UserAttentionType { Critical, Informational };

enum class ProgressBarStatus { None, Normal, Indeterminate, Paused, Error };
struct ProgressBarState {
  std::optional<ProgressBarStatus> status;
  std::optional<std::uint64_t> progress;  // 0 to 100
  friend bool operator==(const ProgressBarState&, const ProgressBarState&) = default;
};

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

}  // namespace fw
