// CoreGraphics display services and NSScreen over the displays the driver
// adds. The first display added is the main display; CoreGraphics bounds are
// in points with the origin at the main display's top-left corner, AppKit
// frames have it at the bottom-left corner.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "macsim/internal.hpp"

namespace macsim {

namespace {

// These are the classes of NSScreen objects and of the objects behind CGDisplayModeRef.
Class g_screen, g_mode;

struct Display {
  // The display's CGDirectDisplayID. add_screen keeps it unique among g_displays.
  CGDirectDisplayID number = 0;
  // The driver's spec. Mode switches and CGRestorePermanentDisplayConfiguration rewrite its frame
  // and visible frame.
  driver::ScreenSpec spec;
  // The frames of the permanent configuration; a mode switch changes the
  // frame's size (the visible frame keeps its insets), a restore brings these back.
  NSRect permanent_frame{};
  // nullopt means the visible frame is the whole frame, as visibleFrame reads it with value_or.
  std::optional<NSRect> permanent_visible_frame;
  CFUUIDBytes uuid{};
  id screen = nullptr;  // +1, or nil without an NSScreen
  // Holds current_mode, mode_switches and captured. The C functions below change it, and
  // display_state hands a copy to the driver.
  driver::DisplayState state;
};

struct ScreenData {
  // The display is looked up again on each message. A screen whose display has been removed
  // therefore answers a zero frame and a scale of 1.
  CGDirectDisplayID display = 0;
};
struct ModeData {
  driver::DisplayMode mode;
  CGDirectDisplayID display = 0;
  // The mode's position in spec.modes at the time it was copied. CGDisplaySetDisplayMode checks it
  // against both the display and the range of modes.
  std::size_t index = 0;
};

StateSlot<ScreenData> g_screen_state;
StateSlot<ModeData> g_mode_state;

// g_lock guards every global below. It is recursive, so a helper that locks may run while its
// caller already holds it.
std::recursive_mutex g_lock;
// Displays in the order they were added; the front one is the main display.
std::vector<Display> g_displays;
// The next ID to hand out. It starts at 1, and CGMainDisplayID answers 0 when there are no
// displays.
CGDirectDisplayID g_next_id = 1;
// A driver-set error that CGGetActiveDisplayList returns instead of a list.
CGError g_list_error = kCGErrorSuccess;
bool g_fail_capture = false, g_fail_set_mode = false, g_fail_fade = false;
// Tokens only grow. reset_displays leaves this counter as it is, so tokens keep increasing across
// resets.
CGDisplayFadeReservationToken g_next_token = 1;
// Tokens acquired and not yet released. Release and fade accept only these.
std::vector<CGDisplayFadeReservationToken> g_held_tokens;
// A log of reservations, releases and fades that the driver reads through fade_record.
driver::FadeRecord g_fades;
bool g_mouse_associated = true;

// Linear search by ID. The caller must hold g_lock, and the pointer stays valid only until
// g_displays changes.
Display* find(CGDirectDisplayID display) {
  for (auto& d : g_displays) {
    if (d.number == display) return &d;
  }
  return nullptr;
}

NSRect frame_of(CGDirectDisplayID display) {
  std::lock_guard lock(g_lock);
  Display* d = find(display);
  return d == nullptr ? NSRect{} : d->spec.frame;
}

double main_height() {
  std::lock_guard lock(g_lock);
  // The main display's height, used to flip y between CoreGraphics and AppKit coordinates. With no
  // displays it is 0.
  return g_displays.empty() ? 0 : g_displays.front().spec.frame.size.height;
}

const driver::DisplayMode* current_mode(const Display& d) {
  if (d.spec.modes.empty()) return nullptr;
  // The stored index is clamped to the last mode. Index 5 with 3 modes picks index 2.
  return &d.spec.modes[std::min(d.state.current_mode, d.spec.modes.size() - 1)];
}

// The display's frames after a switch to `mode`: the bottom-left origin stays,
// the size becomes the mode's, and the visible frame keeps its insets.
void follow_mode(Display& d, const driver::DisplayMode& mode) {
  // Example: a frame {0,0,1440,900} with visible frame {0,0,1440,875}, which is a top inset of 25.
  // Switching to a 1920x1200 mode gives the frame {0,0,1920,1200} and the visible frame
  // {0,0,1920,1175}.
  NSRect old = d.spec.frame;
  NSRect now{old.origin, {static_cast<CGFloat>(mode.width), static_cast<CGFloat>(mode.height)}};
  d.spec.frame = now;
  if (d.spec.visible_frame) {
    NSRect v = *d.spec.visible_frame;
    CGFloat left = v.origin.x - old.origin.x, bottom = v.origin.y - old.origin.y;
    CGFloat right = NSMaxX(old) - NSMaxX(v), top = NSMaxY(old) - NSMaxY(v);
    // If the insets exceed the new size, the visible width or height is clamped to 0 rather than
    // going negative.
    d.spec.visible_frame = NSRect{{now.origin.x + left, now.origin.y + bottom},
                                  {std::max<CGFloat>(0, now.size.width - left - right),
                                   std::max<CGFloat>(0, now.size.height - bottom - top)}};
  }
}

id new_mode(const Display& d, std::size_t index) {
  id m = allocate_object(g_mode, 0);
  // The mode is copied by value, so later changes to the display do not reach this object.
  g_mode_state.of(m) = ModeData{d.spec.modes[index], d.number, index};
  return m;
}

const driver::DisplayMode& mode_of(CGDisplayModeRef mode) {
  // A NULL mode ends the process. Every CGDisplayModeGet function goes through here.
  if (mode == nullptr) fatal("a display-mode function called with NULL");
  return g_mode_state.of(reinterpret_cast<id>(mode)).mode;
}

// Area of the intersection. Rects that only touch at an edge give 0. For {0,0,100,100} and
// {50,50,100,100}, w = h = 50, so the area is 2500.
double overlap(NSRect a, NSRect b) {
  double w = std::min(NSMaxX(a), NSMaxX(b)) - std::max(a.origin.x, b.origin.x);
  double h = std::min(NSMaxY(a), NSMaxY(b)) - std::max(a.origin.y, b.origin.y);
  return w > 0 && h > 0 ? w * h : 0;
}

void declare_screen(Class cls) {
  g_screen_state.add_to(cls, "_screen");
  Class m = meta(cls);
  // Only displays with an NSScreen are listed, in the order they were added. The ids are gathered
  // under the lock, and the array is built after it is dropped.
  objc::add_method(m, "screens", +[](id, SEL) {
    std::vector<id> screens;
    {
      std::lock_guard lock(g_lock);
      for (auto& d : g_displays) {
        if (d.screen != nullptr) screens.push_back(d.screen);
      }
    }
    return objc_autorelease(new_array(screens));
  });
  // The key window's screen comes first; otherwise the first display that has a screen answers.
  objc::add_method(m, "mainScreen", +[](id, SEL) { return main_screen_now(); });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    g_screen_state.destroy(self);
    super_dealloc(self, g_screen);
  });
  objc::add_method(cls, "frame", +[](id self, SEL) { return frame_of(g_screen_state.of(self).display); });
  objc::add_method(cls, "visibleFrame", +[](id self, SEL) -> NSRect {
    std::lock_guard lock(g_lock);
    Display* d = find(g_screen_state.of(self).display);
    if (d == nullptr) return {};
    return d->spec.visible_frame.value_or(d->spec.frame);
  });
  objc::add_method(cls, "backingScaleFactor", +[](id self, SEL) -> CGFloat {
    std::lock_guard lock(g_lock);
    Display* d = find(g_screen_state.of(self).display);
    return d == nullptr ? 1.0 : d->spec.scale;
  });
  objc::add_method(cls, "deviceDescription", +[](id self, SEL) {
    CGDirectDisplayID display = g_screen_state.of(self).display;
    // The NSScreenNumber entry appears only when spec.has_screen_number is set. Its value is
    // spec.screen_number when given, else the display ID. The key and number are released after
    // the dictionary is built, even when the entry was left out.
    bool with_number;
    CGDirectDisplayID reported = display;
    {
      std::lock_guard lock(g_lock);
      Display* d = find(display);
      with_number = d != nullptr && d->spec.has_screen_number;
      if (d != nullptr) reported = d->spec.screen_number.value_or(display);
    }
    std::vector<std::pair<id, id>> entries;
    id key = new_string("NSScreenNumber");
    id number = new_number_unsigned(reported);
    if (with_number) entries.emplace_back(key, number);
    id dict = new_dictionary(entries);
    objc_release(key);
    objc_release(number);
    return objc_autorelease(dict);
  });
}

void declare_mode(Class cls) {
  g_mode_state.add_to(cls, "_mode");
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    g_mode_state.destroy(self);
    super_dealloc(self, g_mode);
  });
}

}  // namespace

void declare_display_classes() {
  Class object = lookup_class("NSObject");
  g_screen = declare_class("NSScreen", object, declare_screen);
  g_mode = declare_class("CGDisplayMode", object, declare_mode);
}

// The screen covering the largest area of frame wins. Ties keep the earlier display. best_area
// starts at 0 and must be exceeded, so a frame overlapping no screen gives nil.
id screen_for_rect(NSRect frame) {
  std::lock_guard lock(g_lock);
  id best = nullptr;
  double best_area = 0;
  for (auto& d : g_displays) {
    if (d.screen == nullptr) continue;
    double a = overlap(frame, d.spec.frame);
    if (a > best_area) {
      best_area = a;
      best = d.screen;
    }
  }
  return best;
}

// key_window_now is called before g_lock is taken, and a key window without a screen falls through
// to the display list.
id main_screen_now() {
  id key = key_window_now();
  if (key != nullptr) {
    if (id s = ns::window::screen(key)) return s;
  }
  std::lock_guard lock(g_lock);
  for (auto& d : g_displays) {
    if (d.screen != nullptr) return d.screen;
  }
  return nullptr;
}

// Screens are gathered and the table is cleared under the lock. They are released only after it is
// dropped, and then the mouse location and pressed buttons are reset.
void reset_displays() {
  std::vector<id> screens;
  {
    std::lock_guard lock(g_lock);
    for (auto& d : g_displays) {
      if (d.screen != nullptr) screens.push_back(d.screen);
    }
    g_displays.clear();
    g_next_id = 1;
    g_list_error = kCGErrorSuccess;
    g_fail_capture = g_fail_set_mode = g_fail_fade = false;
    g_held_tokens.clear();
    g_fades = {};
    g_mouse_associated = true;
  }
  for (id s : screens) objc_release(s);
  set_mouse_location_now({0, 0});
  set_pressed_buttons_now(0);
}

}  // namespace macsim

// ---------------------------------------------------------------------------
// The driver's side.

namespace macsim::driver {

// The ID comes from spec.display_id, or else from the next unused number. With displays 1 and 2
// present and g_next_id at 1, the loop skips to 3. A duplicate explicit ID is fatal.
CGDirectDisplayID add_screen(const ScreenSpec& spec) {
  ensure_builtins();
  std::lock_guard lock(g_lock);
  Display d;
  d.spec = spec;
  d.permanent_frame = spec.frame;
  d.permanent_visible_frame = spec.visible_frame;
  d.number = spec.display_id.value_or(0);
  if (d.number == 0) {
    while (find(g_next_id) != nullptr) ++g_next_id;
    d.number = g_next_id++;
  }
  if (find(d.number) != nullptr) fatal("add_screen: display " + std::to_string(d.number) + " exists already");
  // A spec without modes gets one mode built from its frame and scale. A 1440x900 frame at scale 2
  // gives 2880x1800 pixels.
  if (d.spec.modes.empty()) {
    auto w = static_cast<std::size_t>(spec.frame.size.width);
    auto h = static_cast<std::size_t>(spec.frame.size.height);
    d.spec.modes.push_back({w, h, static_cast<std::size_t>(w * spec.scale), static_cast<std::size_t>(h * spec.scale),
                            60, 32});
  }
  if (spec.uuid) {
    d.uuid = *spec.uuid;
  } else {
    // Without a UUID in the spec, a fixed prefix is used, with the display number big-endian in
    // the last four bytes. Each ID thus gets its own UUID.
    UInt8 b[16] = {0x6d, 0x73, 0x69, 0x6d, 0x2d, 0x64, 0x69, 0x73, 0x70, 0x6c, 0, 0,
                   static_cast<UInt8>(d.number >> 24), static_cast<UInt8>(d.number >> 16), static_cast<UInt8>(d.number >> 8),
                   static_cast<UInt8>(d.number)};
    std::memcpy(&d.uuid, b, sizeof b);
  }
  // The table holds the reference to this NSScreen; remove_screen and reset_displays release it.
  if (spec.has_ns_screen) {
    d.screen = allocate_object(g_screen, 0);
    g_screen_state.of(d.screen).display = d.number;
  }
  g_displays.push_back(std::move(d));
  // d has been moved from, so the ID is read back from the stored entry.
  return g_displays.back().number;
}

// An unknown ID is ignored. The screen is released after the lock is dropped.
void remove_screen(CGDirectDisplayID display) {
  id screen = nullptr;
  {
    std::lock_guard lock(g_lock);
    auto it = std::find_if(g_displays.begin(), g_displays.end(), [&](const Display& d) { return d.number == display; });
    if (it == g_displays.end()) return;
    screen = it->screen;
    g_displays.erase(it);
  }
  objc_release(screen);
}

// An unknown display is fatal. An unchanged scale returns without notifying. screen_scale_changed
// runs outside the lock, and only when there is an NSScreen.
void set_screen_scale(CGDirectDisplayID display, double scale) {
  id screen = nullptr;
  {
    std::lock_guard lock(g_lock);
    Display* d = find(display);
    if (d == nullptr) fatal("set_screen_scale: no display " + std::to_string(display));
    if (d->spec.scale == scale) return;
    d->spec.scale = scale;
    screen = d->screen;
  }
  if (screen != nullptr) screen_scale_changed(screen);
}

void set_display_list_error(CGError error) {
  std::lock_guard lock(g_lock);
  g_list_error = error;
}

// An unknown display answers a default DisplayState.
DisplayState display_state(CGDirectDisplayID display) {
  std::lock_guard lock(g_lock);
  Display* d = find(display);
  return d == nullptr ? DisplayState{} : d->state;
}

void set_display_failures(bool capture, bool set_mode, bool fade_reservation) {
  std::lock_guard lock(g_lock);
  g_fail_capture = capture;
  g_fail_set_mode = set_mode;
  g_fail_fade = fade_reservation;
}

void set_mouse_location(NSPoint location) { set_mouse_location_now(location); }
NSPoint mouse_location() { return mouse_location_now(); }

FadeRecord fade_record() {
  std::lock_guard lock(g_lock);
  return g_fades;
}

bool mouse_associated() {
  std::lock_guard lock(g_lock);
  return g_mouse_associated;
}

}  // namespace macsim::driver

// ---------------------------------------------------------------------------
// The C interface.

using namespace macsim;

extern "C" {

// The injected error is checked first, then a NULL count, which is illegal. A NULL array reports
// only the count. Otherwise at most max_displays IDs are copied in the order added: with 3
// displays and a max of 2, the first two are copied and count is 2.
CGError CGGetActiveDisplayList(std::uint32_t max_displays, CGDirectDisplayID* active, std::uint32_t* count) {
  std::lock_guard lock(g_lock);
  if (g_list_error != kCGErrorSuccess) return g_list_error;
  if (count == nullptr) return kCGErrorIllegalArgument;
  if (active == nullptr) {
    *count = static_cast<std::uint32_t>(g_displays.size());
    return kCGErrorSuccess;
  }
  std::uint32_t n = std::min<std::uint32_t>(max_displays, static_cast<std::uint32_t>(g_displays.size()));
  for (std::uint32_t i = 0; i < n; ++i) active[i] = g_displays[i].number;
  *count = n;
  return kCGErrorSuccess;
}

CGDirectDisplayID CGMainDisplayID(void) {
  std::lock_guard lock(g_lock);
  return g_displays.empty() ? 0 : g_displays.front().number;
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
  std::lock_guard lock(g_lock);
  Display* d = find(display);
  if (d == nullptr) return {};
  NSRect f = d->spec.frame;
  // g_displays is not empty here, since find succeeded.
  double h = g_displays.front().spec.frame.size.height;
  // Example: main height 900 and a frame with origin y 900 and height 1080 (above the main
  // display) gives y = 900 - 1980 = -1080.
  return {{f.origin.x, h - (f.origin.y + f.size.height)}, f.size};
}

// Answers the current mode's width, the value CGDisplayModeGetWidth gives for that mode.
std::size_t CGDisplayPixelsWide(CGDirectDisplayID display) {
  std::lock_guard lock(g_lock);
  Display* d = find(display);
  const driver::DisplayMode* m = d == nullptr ? nullptr : current_mode(*d);
  return m == nullptr ? 0 : m->width;
}

std::size_t CGDisplayPixelsHigh(CGDirectDisplayID display) {
  std::lock_guard lock(g_lock);
  Display* d = find(display);
  const driver::DisplayMode* m = d == nullptr ? nullptr : current_mode(*d);
  return m == nullptr ? 0 : m->height;
}

std::uint32_t CGDisplayModelNumber(CGDirectDisplayID display) {
  std::lock_guard lock(g_lock);
  Display* d = find(display);
  return d == nullptr ? 0 : d->spec.model_number;
}

// The bytes are copied under the lock, and the UUID object is made after the lock is dropped. An
// unknown display gives NULL.
CFUUIDRef CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display) {
  CFUUIDBytes bytes{};
  {
    std::lock_guard lock(g_lock);
    Display* d = find(display);
    if (d == nullptr) return nullptr;
    bytes = d->uuid;
  }
  return reinterpret_cast<CFUUIDRef>(new_uuid(bytes));
}

CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display) {
  std::lock_guard lock(g_lock);
  Display* d = find(display);
  if (d == nullptr || d->spec.modes.empty()) return nullptr;
  // Clamped in the same way as current_mode. The caller owns the new mode object.
  return reinterpret_cast<CGDisplayModeRef>(new_mode(*d, std::min(d->state.current_mode, d->spec.modes.size() - 1)));
}

CFArrayRef CGDisplayCopyAllDisplayModes(CGDirectDisplayID display, CFTypeRef) {
  std::vector<id> modes;
  {
    std::lock_guard lock(g_lock);
    Display* d = find(display);
    if (d == nullptr) return nullptr;
    // Each mode object is made under the lock. Once the array is built, this function's own
    // references are released.
    for (std::size_t i = 0; i < d->spec.modes.size(); ++i) modes.push_back(new_mode(*d, i));
  }
  id array = new_array(modes);
  for (id m : modes) objc_release(m);
  return reinterpret_cast<CFArrayRef>(array);
}

std::size_t CGDisplayModeGetWidth(CGDisplayModeRef mode) { return mode_of(mode).width; }
std::size_t CGDisplayModeGetHeight(CGDisplayModeRef mode) { return mode_of(mode).height; }
std::size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode) { return mode_of(mode).pixel_width; }
std::size_t CGDisplayModeGetPixelHeight(CGDisplayModeRef mode) { return mode_of(mode).pixel_height; }
double CGDisplayModeGetRefreshRate(CGDisplayModeRef mode) { return mode_of(mode).refresh_rate; }

CFStringRef CGDisplayModeCopyPixelEncoding(CGDisplayModeRef mode) {
  const char* encoding;
  // Bit depths 32, 30 and 16 map to fixed encoding strings; any other depth gets an empty string.
  switch (mode_of(mode).bit_depth) {
    case 32: encoding = "--------RRRRRRRRGGGGGGGGBBBBBBBB"; break;
    case 30: encoding = "--RRRRRRRRRRGGGGGGGGGGBBBBBBBBBB"; break;
    case 16: encoding = "-RRRRRGGGGGBBBBB"; break;
    default: encoding = ""; break;
  }
  return id_to_cfstring(new_string(encoding));
}

CGDisplayModeRef CGDisplayModeRetain(CGDisplayModeRef mode) {
  return reinterpret_cast<CGDisplayModeRef>(objc_retain(reinterpret_cast<id>(mode)));
}

void CGDisplayModeRelease(CGDisplayModeRef mode) { objc_release(reinterpret_cast<id>(mode)); }

CGError CGDisplaySetDisplayMode(CGDirectDisplayID display, CGDisplayModeRef mode, CFTypeRef) {
  std::lock_guard lock(g_lock);
  Display* d = find(display);
  // The checks run in order: an unknown display or NULL mode, then the injected failure, then a
  // mode that belongs to another display or lies out of range.
  if (d == nullptr || mode == nullptr) return kCGErrorIllegalArgument;
  if (g_fail_set_mode) return kCGErrorFailure;
  const ModeData& m = g_mode_state.of(reinterpret_cast<id>(mode));
  if (m.display != display || m.index >= d->spec.modes.size()) return kCGErrorIllegalArgument;
  d->state.current_mode = m.index;
  // Only successful switches are counted, and the frames follow the new mode.
  ++d->state.mode_switches;
  follow_mode(*d, m.mode);
  return kCGErrorSuccess;
}

CGError CGDisplayCapture(CGDirectDisplayID display) {
  std::lock_guard lock(g_lock);
  Display* d = find(display);
  if (d == nullptr) return kCGErrorIllegalArgument;
  // The injected failure applies only to capture. Release succeeds for any known display.
  if (g_fail_capture) return kCGErrorCannotComplete;
  d->state.captured = true;
  return kCGErrorSuccess;
}

CGError CGDisplayRelease(CGDirectDisplayID display) {
  std::lock_guard lock(g_lock);
  Display* d = find(display);
  if (d == nullptr) return kCGErrorIllegalArgument;
  d->state.captured = false;
  return kCGErrorSuccess;
}

void CGRestorePermanentDisplayConfiguration(void) {
  std::lock_guard lock(g_lock);
  for (auto& d : g_displays) {
    // The mode index goes back to 0 and the permanent frames return. mode_switches and captured
    // are left as they are.
    d.state.current_mode = 0;
    d.spec.frame = d.permanent_frame;
    d.spec.visible_frame = d.permanent_visible_frame;
  }
}

CGError CGAcquireDisplayFadeReservation(CGDisplayReservationInterval, CGDisplayFadeReservationToken* token) {
  std::lock_guard lock(g_lock);
  if (token == nullptr) return kCGErrorIllegalArgument;
  if (g_fail_fade) return kCGErrorNoneAvailable;
  *token = g_next_token++;
  // The token is recorded both as held and in the driver's log.
  g_held_tokens.push_back(*token);
  g_fades.reserved.push_back(*token);
  return kCGErrorSuccess;
}

// Only a reservation that is held can be released or faded with.
CGError CGReleaseDisplayFadeReservation(CGDisplayFadeReservationToken token) {
  std::lock_guard lock(g_lock);
  auto it = std::find(g_held_tokens.begin(), g_held_tokens.end(), token);
  if (it == g_held_tokens.end()) return kCGErrorIllegalArgument;
  g_held_tokens.erase(it);
  g_fades.released.push_back(token);
  return kCGErrorSuccess;
}

CGError CGDisplayFade(CGDisplayFadeReservationToken token, CGDisplayFadeInterval seconds, CGDisplayBlendFraction from,
                      CGDisplayBlendFraction to, float red, float green, float blue, boolean_t synchronous) {
  std::lock_guard lock(g_lock);
  if (std::find(g_held_tokens.begin(), g_held_tokens.end(), token) == g_held_tokens.end()) {
    return kCGErrorIllegalArgument;
  }
  // The fade is only recorded, with no time passing. coverage keeps the target fraction of the
  // last fade.
  g_fades.fades.push_back({token, seconds, from, to, red, green, blue, synchronous != 0});
  g_fades.coverage = to;
  return kCGErrorSuccess;
}

CGWindowLevel CGShieldingWindowLevel(void) { return 2147483628; }

CGError CGWarpMouseCursorPosition(CGPoint point) {
  // Converts CoreGraphics y to AppKit y: with a main height of 900, y 100 becomes 800.
  double h = main_height();
  set_mouse_location_now({point.x, h - point.y});
  return kCGErrorSuccess;
}

CGError CGAssociateMouseAndMouseCursorPosition(boolean_t connected) {
  std::lock_guard lock(g_lock);
  // Only records the flag for mouse_associated; the mouse location is not touched.
  g_mouse_associated = connected != 0;
  return kCGErrorSuccess;
}

}  // extern "C"
