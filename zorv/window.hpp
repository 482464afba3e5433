// Native windows: what a caller asks for (`WindowAttributes`, the macOS-only
// `PlatformWindowAttributes`), the per-window object every later operation
// works on (`NativeWindow`) with its mutex-guarded bookkeeping
// (`WindowSharedState`), the `ZorvWindow` class, and the screen a position
// falls on.
//
// A window lives from `NativeWindow::create` until the last holder drops its
// `NativeWindow`: the window is then closed (its delegate reports Destroyed)
// and every object made for it is released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zorv/bridge/appkit.hpp"
#include "zorv/event.hpp"
#include "zorv/monitor.hpp"
#include "zorv/objc_ref.hpp"
#include "zorv/sync.hpp"
#include "zorv/view.hpp"
#include "zorv/window_geometry.hpp"

namespace zorv {

// A requested full screen: exclusive (a display mode of a monitor) or
// borderless (on a monitor, or on the window's own screen).
struct Fullscreen {
  struct Exclusive {
    VideoMode mode;
  };
  struct Borderless {
    std::optional<Monitor> monitor;
  };
  std::variant<Exclusive, Borderless> value;
};

struct WindowAttributes {
  std::string title;
  std::optional<Size> inner_size;  // absent: physical 800 x 600
  WindowSizeConstraints inner_size_constraints;
  std::optional<Position> position;  // top-left corner, y downwards; absent: centred
  std::optional<Fullscreen> fullscreen;
  bool resizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximizable = true;
  bool maximized = false;
  bool visible = true;
  bool focused = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool focusable = true;
  bool content_protection = false;
  bool visible_on_all_workspaces = false;
  std::optional<std::array<std::uint8_t, 4>> background_color;  // RGBA
  std::optional<Theme> preferred_theme;  // absent: follow the system
};

struct PlatformWindowAttributes {
  id parent = nullptr;  // the window becomes its child, ordered above it
  std::optional<std::pair<double, double>> resize_increments;
  std::optional<std::string> tabbing_identifier;
  std::optional<Position> traffic_light_inset;
  bool movable_by_window_background = false;
  bool titlebar_transparent = false;
  bool title_hidden = false;
  bool titlebar_hidden = false;
  bool titlebar_buttons_hidden = false;
  bool fullsize_content_view = false;
  bool disallow_hidpi = false;
  bool has_shadow = true;
  bool automatic_tabbing = true;
};

struct WindowSharedState {
  bool resizable = true;
  std::optional<Fullscreen> fullscreen;
  bool in_transition = false;
  std::optional<std::optional<Fullscreen>> pending_fullscreen;
  bool maximized = false;
  std::optional<NSRect> restore_frame;
  bool simple_fullscreen = false;
  std::optional<NSWindowStyleMask> saved_style_mask;
  std::optional<NSApplicationPresentationOptions> saved_presentation_options;
  // A decorations choice made while a full screen is recorded, applied when it ends.
  std::optional<bool> pending_decorations;
  Theme theme = Theme::Light;
};

// A window or view that could not be made; `location` is where in the shell.
struct OsError {
  std::string message;
  std::string location;
};
std::ostream& operator<<(std::ostream& out, const OsError& error);

class NativeWindow;

struct CreatedWindow {
  std::shared_ptr<NativeWindow> window;
  ObjcRef delegate;  // the ZorvWindowDelegate; the caller keeps it for the window's life
};

class NativeWindow {
 public:
  // Main thread only (panics elsewhere).
  static std::variant<CreatedWindow, OsError> create(WindowAttributes attributes,
                                                    PlatformWindowAttributes platform);

  // Closes the window and releases what was made for it, on the main thread:
  // a drop on another thread waits until the main queue has done it.
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  id ns_window() const { return ns_window_.get(); }
  id ns_view() const { return ns_view_.get(); }
  id input_context() const { return input_context_.get(); }
  WindowId window_id() const { return WindowId::from_object(ns_window_.get()); }

  const std::shared_ptr<Mutex<WindowSharedState>>& shared_state() const { return shared_state_; }
  const std::weak_ptr<Mutex<CursorState>>& cursor_state() const { return cursor_state_; }
  const std::optional<PhysicalSize<std::uint32_t>>& requested_inner_size() const { return requested_inner_size_; }
  bool transparent() const { return transparent_; }
  std::atomic<bool>& decorations() { return decorations_; }

 private:
  NativeWindow() = default;

  ObjcRef ns_window_;
  ObjcRef ns_view_;
  ObjcRef input_context_;
  std::shared_ptr<Mutex<WindowSharedState>> shared_state_;
  std::weak_ptr<Mutex<CursorState>> cursor_state_;
  std::optional<PhysicalSize<std::uint32_t>> requested_inner_size_;
  bool transparent_ = false;
  std::atomic<bool> decorations_{true};
};

// The `ZorvWindow` class (an NSWindow), declared on first use.
Class zorv_window_class();

// The style mask a window is made with.
NSWindowStyleMask creation_style_mask(const WindowAttributes& attributes, const PlatformWindowAttributes& platform);

// The NSScreen whose display contains the position (retained), or none.
std::optional<ObjcRef> screen_for_position(const std::optional<Position>& position);

}  // namespace zorv
