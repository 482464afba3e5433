// Displays, identified by their CoreGraphics display id: which exist, which
// contains a point, the NSScreen of a display, its size, scale factor and
// work area, and the monitor record the runtime reports.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zorv/bridge/coregraphics.hpp"
#include "zorv/input.hpp"
#include "zorv/objc_ref.hpp"

namespace zorv {

struct Monitor {
  CGDirectDisplayID id = 0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct PhysicalRect {
  PhysicalPosition<std::int32_t> position;
  PhysicalSize<std::uint32_t> size;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

struct MonitorRecord {
  std::string name;
  PhysicalSize<std::uint32_t> size;
  PhysicalPosition<std::int32_t> position;
  PhysicalRect work_area;
  double scale_factor = 1;
  friend bool operator==(const MonitorRecord&, const MonitorRecord&) = default;
};

// A display mode of a monitor, as the full-screen code uses it.
class VideoMode {
 public:
  VideoMode(PhysicalSize<std::uint32_t> size, std::uint16_t bit_depth, std::uint16_t refresh_rate, Monitor monitor,
            CGDisplayModeRef native_mode);  // retains the native mode
  VideoMode(const VideoMode& other);
  VideoMode& operator=(const VideoMode& other);
  VideoMode(VideoMode&& other) noexcept = default;
  VideoMode& operator=(VideoMode&& other) noexcept = default;
  ~VideoMode() = default;

  PhysicalSize<std::uint32_t> size;
  std::uint16_t bit_depth;
  std::uint16_t refresh_rate;
  Monitor monitor;
  CGDisplayModeRef native_mode() const { return native_mode_.get(); }

 private:
  cf::Owned<CGDisplayModeRef> native_mode_;
};

std::ostream& operator<<(std::ostream& out, const Monitor& monitor);
std::ostream& operator<<(std::ostream& out, const MonitorRecord& record);

// Main thread only, like the CoreGraphics and NSScreen calls they make.
std::vector<Monitor> available_monitors();
// (x, y) in points, global display coordinates, origin at the top-left of the main display.
std::optional<Monitor> monitor_from_point(double x, double y);
// The matching NSScreen (retained), matched by display UUID; none for a
// display without one (gone, or unknown).
ObjcRef monitor_ns_screen(CGDirectDisplayID display);
double monitor_scale_factor(CGDirectDisplayID display);
PhysicalSize<std::uint32_t> monitor_size(CGDirectDisplayID display);
// The part of the display not covered by the menu bar and the dock.
PhysicalRect monitor_work_area(CGDirectDisplayID display);
MonitorRecord monitor_record(CGDirectDisplayID display);
// Equal sizes, depths, rates and monitors (by UUID, two missing UUIDs counting
// as the same display that has gone); native modes are not compared.
bool video_mode_eq(const VideoMode& a, const VideoMode& b);

}  // namespace zorv
