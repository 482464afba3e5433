#include "zorv/monitor.hpp"

#include <cstring>

#include "zorv/bridge/bridge.hpp"
#include "zorv/sync.hpp"

namespace zorv {

namespace {

// The display's UUID bytes; none for an unknown display.
std::optional<CFUUIDBytes> display_uuid(CGDirectDisplayID display) {
  const auto uuid = cf::Owned<CFUUIDRef>::adopt(CGDisplayCreateUUIDFromDisplayID(display));
  if (!uuid) return std::nullopt;
  return CFUUIDGetUUIDBytes(uuid.get());
}

bool equal_bytes(const CFUUIDBytes& a, const CFUUIDBytes& b) { return std::memcmp(&a, &b, sizeof(CFUUIDBytes)) == 0; }

// For video modes, two lookups agree when they give the same UUID, or when
// both give none (a display that has gone away): a mode or a monitor whose
// display was unplugged must still equal itself, or asking again for the
// current full-screen state would no longer be recognised as a request for
// what is already there.
bool same_mode_uuid(const std::optional<CFUUIDBytes>& a, const std::optional<CFUUIDBytes>& b) {
  if (!a || !b) return !a && !b;
  return equal_bytes(*a, *b);
}

PhysicalPosition<std::int32_t> top_left(CGDirectDisplayID display, double scale_factor) {
  const CGRect bounds = CGDisplayBounds(display);
  return {round_to_i32(bounds.origin.x * scale_factor), round_to_i32(bounds.origin.y * scale_factor)};
}

}  // namespace

VideoMode::VideoMode(PhysicalSize<std::uint32_t> size_, std::uint16_t bit_depth_, std::uint16_t refresh_rate_,
                     Monitor monitor_, CGDisplayModeRef native_mode)
    : size(size_),
      bit_depth(bit_depth_),
      refresh_rate(refresh_rate_),
      monitor(monitor_),
      native_mode_(cf::Owned<CGDisplayModeRef>::retain(native_mode)) {}

VideoMode::VideoMode(const VideoMode& other)
    : VideoMode(other.size, other.bit_depth, other.refresh_rate, other.monitor, other.native_mode()) {}

VideoMode& VideoMode::operator=(const VideoMode& other) {
  if (this != &other) {
    size = other.size;
    bit_depth = other.bit_depth;
    refresh_rate = other.refresh_rate;
    monitor = other.monitor;
    native_mode_ = cf::Owned<CGDisplayModeRef>::retain(other.native_mode());
  }
  return *this;
}

std::ostream& operator<<(std::ostream& out, const Monitor& monitor) {
  return out << "Monitor(" << monitor.id << ')';
}

std::ostream& operator<<(std::ostream& out, const MonitorRecord& r) {
  return out << "MonitorRecord { name: \"" << r.name << "\", size: " << r.size << ", position: " << r.position
             << ", work_area: { position: " << r.work_area.position << ", size: " << r.work_area.size
             << " }, scale_factor: " << r.scale_factor << " }";
}

std::vector<Monitor> available_monitors() {
  std::uint32_t count = 0;
  if (CGGetActiveDisplayList(/*max_displays=*/0, /*active_displays=*/nullptr, &count) != kCGErrorSuccess) return {};
  std::vector<CGDirectDisplayID> ids(count);
  std::uint32_t listed = 0;
  if (CGGetActiveDisplayList(count, ids.data(), &listed) != kCGErrorSuccess) return {};
  std::vector<Monitor> monitors;
  for (std::uint32_t i = 0; i < std::min(count, listed); ++i) monitors.push_back(Monitor{ids[i]});
  return monitors;
}

std::optional<Monitor> monitor_from_point(double x, double y) {
  for (const Monitor& monitor : available_monitors()) {
    if (CGRectContainsPoint(CGDisplayBounds(monitor.id), CGPoint{x, y})) return monitor;
  }
  return std::nullopt;
}

ObjcRef monitor_ns_screen(CGDirectDisplayID display) {
  // Only a UUID that exists can match: a display that has gone has no screen,
  // even while the screen list still holds one whose display has gone too.
  const auto uuid = display_uuid(display);
  if (!uuid) return ObjcRef();
  id screens = ns::screen::screens();
  const NSUInteger count = ns::array::count(screens);
  id key = ns::string::make("NSScreenNumber");
  for (NSUInteger i = 0; i < count; ++i) {
    id screen = ns::array::object_at_index(screens, i);
    id number = ns::dictionary::object_for_key(ns::screen::device_description(screen), key);
    if (number == nullptr) continue;
    const auto other = static_cast<CGDirectDisplayID>(ns::number::unsigned_integer_value(number));
    const auto other_uuid = display_uuid(other);
    if (other_uuid && equal_bytes(*uuid, *other_uuid)) return ObjcRef::retain(screen);
  }
  return ObjcRef();
}

double monitor_scale_factor(CGDirectDisplayID display) {
  const ObjcRef screen = monitor_ns_screen(display);
  return screen ? ns::screen::backing_scale_factor(screen.get()) : 1.0;
}

PhysicalSize<std::uint32_t> monitor_size(CGDirectDisplayID display) {
  const double s = validate_scale_factor(monitor_scale_factor(display));
  return {round_to_u32(static_cast<double>(CGDisplayPixelsWide(display)) * s),
          round_to_u32(static_cast<double>(CGDisplayPixelsHigh(display)) * s)};
}

PhysicalRect monitor_work_area(CGDirectDisplayID display) {
  const ObjcRef screen = monitor_ns_screen(display);
  if (!screen) {
    return {top_left(display, /*scale_factor=*/1.0), monitor_size(display)};
  }
  // AppKit's frames count from the bottom left; CoreGraphics bounds from the top left.
  const NSRect frame = ns::screen::frame(screen.get());
  const NSRect visible = ns::screen::visible_frame(screen.get());
  const double s = validate_scale_factor(ns::screen::backing_scale_factor(screen.get()));
  const PhysicalPosition<std::int32_t> origin = top_left(display, s);
  const double x = origin.x / s + (visible.origin.x - frame.origin.x);
  const double y = origin.y / s + ((frame.origin.y + frame.size.height) - (visible.origin.y + visible.size.height));
  return {{round_to_i32(x * s), round_to_i32(y * s)},
          {round_to_u32(visible.size.width * s), round_to_u32(visible.size.height * s)}};
}

MonitorRecord monitor_record(CGDirectDisplayID display) {
  MonitorRecord record;
  record.name = "Monitor #" + std::to_string(CGDisplayModelNumber(display));
  record.scale_factor = validate_scale_factor(monitor_scale_factor(display));
  record.size = monitor_size(display);
  record.position = top_left(display, record.scale_factor);
  record.work_area = monitor_work_area(display);
  return record;
}

bool video_mode_eq(const VideoMode& a, const VideoMode& b) {
  return a.size == b.size && a.bit_depth == b.bit_depth && a.refresh_rate == b.refresh_rate &&
         same_mode_uuid(display_uuid(a.monitor.id), display_uuid(b.monitor.id));
}

}  // namespace zorv
