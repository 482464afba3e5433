#include "zorv/fullscreen.hpp"

#include <cstring>
#include <utility>

#include "zorv/bridge/bridge.hpp"
#include "zorv/main_queue.hpp"
#include "zorv/window_delegate.hpp"
#include "zorv/window_ops.hpp"

namespace zorv {

namespace {

constexpr NSApplicationPresentationOptions kExclusiveOptions = NSApplicationPresentationFullScreen |
                                                               NSApplicationPresentationHideDock |
                                                               NSApplicationPresentationHideMenuBar;  // 1034
constexpr NSApplicationPresentationOptions kBorderlessOptions = NSApplicationPresentationFullScreen |
                                                                NSApplicationPresentationAutoHideDock |
                                                                NSApplicationPresentationAutoHideMenuBar;  // 1029
constexpr NSApplicationPresentationOptions kSimpleOptions =
    NSApplicationPresentationAutoHideDock | NSApplicationPresentationAutoHideMenuBar;  // 5
constexpr NSRect kDefaultFrame{{50, 50}, {800, 600}};

std::optional<CFUUIDBytes> uuid_of(CGDirectDisplayID display) {
  const auto uuid = cf::Owned<CFUUIDRef>::adopt(CGDisplayCreateUUIDFromDisplayID(display));
  if (!uuid) return std::nullopt;
  return CFUUIDGetUUIDBytes(uuid.get());
}

bool same_display(const Monitor& a, const Monitor& b) {
  const auto ua = uuid_of(a.id), ub = uuid_of(b.id);
  return ua && ub && std::memcmp(&*ua, &*ub, sizeof(CFUUIDBytes)) == 0;
}

const Fullscreen::Exclusive* exclusive(const std::optional<Fullscreen>& f) {
  return f ? std::get_if<Fullscreen::Exclusive>(&f->value) : nullptr;
}
const Fullscreen::Borderless* borderless(const std::optional<Fullscreen>& f) {
  return f ? std::get_if<Fullscreen::Borderless>(&f->value) : nullptr;
}

id app() { return ns::app::shared_application(); }

// The style mask a decorations choice gives: titled, closable and
// miniaturizable with decorations; resizable as chosen.
NSWindowStyleMask decorations_mask(bool decorated, bool resizable) {
  return (decorated ? NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable : 0) |
         (resizable ? NSWindowStyleMaskResizable : 0);
}

// Fades the displays back in from black and gives the reservation back.
void fade_in(CGDisplayFadeReservationToken token, bool faded) {
  if (!faded) return;
  (void)CGDisplayFade(token, 0.6f, kCGDisplayBlendSolidColor, kCGDisplayBlendNormal, 0, 0, 0, /*synchronous=*/false);
  (void)CGReleaseDisplayFadeReservation(token);
}

// Captures the display and switches it to the mode, behind a fade to black.
// On failure everything taken is given back and the screen fades in again,
// so the display stays usable; answers whether the switch happened.
bool capture_and_switch(const VideoMode& mode) {
  const CGDirectDisplayID display = mode.monitor.id;
  CGDisplayFadeReservationToken token = kCGDisplayFadeReservationInvalidToken;
  const bool faded = CGAcquireDisplayFadeReservation(5.0f, &token) == kCGErrorSuccess;
  if (faded) {
    (void)CGDisplayFade(token, 0.3f, kCGDisplayBlendNormal, kCGDisplayBlendSolidColor, 0, 0, 0, /*synchronous=*/true);
  }
  if (CGDisplayCapture(display) != kCGErrorSuccess) {
    fade_in(token, faded);
    return false;
  }
  if (CGDisplaySetDisplayMode(display, mode.native_mode(), /*options=*/nullptr) != kCGErrorSuccess) {
    (void)CGDisplayRelease(display);
    fade_in(token, faded);
    return false;
  }
  fade_in(token, faded);
  return true;
}

}  // namespace

bool fullscreen_eq(const std::optional<Fullscreen>& a, const std::optional<Fullscreen>& b) {
  if (!a || !b) return !a && !b;
  if (const auto* ea = exclusive(a)) {
    const auto* eb = exclusive(b);
    return eb != nullptr && video_mode_eq(ea->mode, eb->mode);
  }
  const auto* ba = borderless(a);
  const auto* bb = borderless(b);
  if (bb == nullptr) return false;
  if (!ba->monitor || !bb->monitor) return !ba->monitor && !bb->monitor;
  return same_display(*ba->monitor, *bb->monitor);
}

std::optional<Monitor> window_current_monitor(id window) {
  id screen = ns::window::screen(window);
  if (screen == nullptr) return std::nullopt;
  objc::AutoreleasePool pool;
  id number = ns::dictionary::object_for_key(ns::screen::device_description(screen), ns::string::make("NSScreenNumber"));
  if (number == nullptr) return std::nullopt;
  return Monitor{static_cast<CGDirectDisplayID>(ns::number::unsigned_integer_value(number))};
}

void set_fullscreen(NativeWindow& window, std::optional<Fullscreen> target) {
  const auto& shared = window.shared_state();
  id w = window.ns_window();
  std::optional<Fullscreen> old;
  {
    auto s = shared->lock();
    if (s->simple_fullscreen) return;
    if (s->in_transition) {
      s->pending_fullscreen = std::move(target);  // the latest request wins
      return;
    }
    old = s->fullscreen;
    if (fullscreen_eq(target, old)) return;
  }

  if (target) {
    std::optional<Monitor> monitor;
    if (const auto* e = exclusive(target)) {
      monitor = e->mode.monitor;
    } else if (borderless(target)->monitor) {
      monitor = borderless(target)->monitor;
    } else {
      monitor = window_current_monitor(w);
      if (!monitor) return;  // a window without a screen cannot go full screen on "its" screen
    }
    const ObjcRef screen = monitor_ns_screen(monitor->id);
    if (!screen) return;  // no screen to go to: the request is dropped, the window stays as it is
    id current = ns::window::screen(w);
    if (current == nullptr || !ns::object::is_equal(current, screen.get())) {
      const NSRect frame = ns::screen::frame(screen.get());
      post_set_frame_top_left_point(w, NSPoint{frame.origin.x, frame.origin.y + frame.size.height});
    }
  }

  if (const auto* e = exclusive(target)) {
    if (borderless(old)) shared->lock()->saved_presentation_options = ns::app::presentation_options(app());
    // Moving to another display gives the first one back before the new one
    // is taken (restoring the configuration afterwards would undo the new mode).
    if (const auto* o = exclusive(old); o != nullptr && o->mode.monitor.id != e->mode.monitor.id) {
      (void)restore_display_mode_step(o->mode.monitor.id);
    }
    if (!capture_and_switch(e->mode)) {
      if (exclusive(old) && exclusive(old)->mode.monitor.id != e->mode.monitor.id) {
        // The old display was given back above: the window can no longer be
        // exclusive there, so it leaves full screen.
        shared->lock()->fullscreen = std::nullopt;
        post_toggle_fullscreen(w, window.ns_view(), shared, false);
      }
      return;
    }
  }

  auto s = shared->lock();
  s->fullscreen = target;
  const bool was_exclusive = exclusive(old) != nullptr;
  if (!old && target) {
    post_toggle_fullscreen(w, window.ns_view(), shared, true);
  } else if (old && !target) {
    if (was_exclusive) post_restore_display_mode(exclusive(old)->mode.monitor.id);
    post_toggle_fullscreen(w, window.ns_view(), shared, false);
  } else if (borderless(old) && exclusive(target)) {
    s->saved_presentation_options = ns::app::presentation_options(app());
    ns::app::set_presentation_options(app(), kExclusiveOptions);
    ns::window::set_level(w, CGShieldingWindowLevel() + 1);
  } else if (was_exclusive && borderless(target)) {
    ns::app::set_presentation_options(app(), s->saved_presentation_options.value_or(kBorderlessOptions));
    post_restore_display_mode(exclusive(old)->mode.monitor.id);
    ns::window::set_level(w, NSNormalWindowLevel);
  }
}

void restore_state_from_fullscreen(NativeWindow& window) {
  id w = window.ns_window();
  std::optional<NSWindowStyleMask> saved;
  std::optional<bool> decorations;
  bool maximized = false, resizable = true;
  {
    auto s = window.shared_state()->lock();
    s->fullscreen = std::nullopt;
    saved = std::exchange(s->saved_style_mask, std::nullopt);
    decorations = std::exchange(s->pending_decorations, std::nullopt);
    maximized = s->maximized;
    resizable = s->resizable;
  }
  NSWindowStyleMask mask = saved.value_or(ns::window::style_mask(w));
  if (decorations) {
    // Decorations chosen during full screen were only recorded: apply them now.
    mask = decorations_mask(*decorations, resizable);
  } else if (resizable) {
    mask |= NSWindowStyleMaskResizable;
  } else {
    mask &= kDefinedStyleBits & ~NSWindowStyleMaskResizable;
  }
  post_set_style_mask(w, window.ns_view(), mask);
  const bool zoomed = is_zoomed(w);
  if (zoomed != maximized) post_set_maximized(window.shared_state(), w, zoomed, maximized);
}

void set_simple_fullscreen(NativeWindow& window, bool on) {
  id w = window.ns_window();
  id v = window.ns_view();
  auto s = window.shared_state()->lock();
  if (s->fullscreen) return;
  if (on && !s->simple_fullscreen) {
    id screen = ns::window::screen(w);
    if (screen == nullptr) panic("a window without a screen cannot fill it");
    // The whole frame is kept, title bar included, so that leaving gives the
    // window back its size.
    s->restore_frame = ns::window::frame(w);
    s->saved_style_mask = ns::window::style_mask(w);
    s->saved_presentation_options = ns::app::presentation_options(app());
    s->simple_fullscreen = true;
    ns::app::set_presentation_options(app(), kSimpleOptions);
    remove_style_mask(w, v, NSWindowStyleMaskTitled);
    ns::window::set_frame(w, ns::screen::frame(screen), YES);
    remove_style_mask(w, v, NSWindowStyleMaskMiniaturizable);
    remove_style_mask(w, v, NSWindowStyleMaskResizable);
    msg_send<void>(w, objc::sel<"setMovable:">(), NO);
  } else if (!on && s->simple_fullscreen) {
    NSWindowStyleMask mask = std::exchange(s->saved_style_mask, std::nullopt).value_or(ns::window::style_mask(w));
    if (s->resizable) {
      mask |= NSWindowStyleMaskResizable;
    } else {
      mask &= kDefinedStyleBits & ~NSWindowStyleMaskResizable;
    }
    s->simple_fullscreen = false;
    if (s->saved_presentation_options) ns::app::set_presentation_options(app(), *s->saved_presentation_options);
    // The style first, then the frame: the frame kept includes the title bar.
    set_style_mask(w, v, mask);
    ns::window::set_frame(w, s->restore_frame.value_or(kDefaultFrame), YES);
    msg_send<void>(w, objc::sel<"setMovable:">(), YES);
  }
}

// ---------------------------------------------------------------------------
// The delegate's side

NSApplicationPresentationOptions fullscreen_presentation_options(WindowDelegateState& state,
                                                                 NSApplicationPresentationOptions proposed) {
  const auto window = state.window.lock();
  if (!window) return proposed;
  return exclusive(window->shared_state()->lock()->fullscreen) ? kExclusiveOptions : proposed;
}

void fullscreen_will_enter(WindowDelegateState& state) {
  const auto window = state.window.lock();
  if (!window) return;
  id w = state.ns_window.get();
  const bool zoomed = is_zoomed(w);
  const std::optional<Monitor> monitor = window_current_monitor(w);
  auto s = window->shared_state()->lock();
  s->maximized = zoomed;
  // Entered by the user (the green button, the menu): recorded too.
  if (!s->fullscreen) s->fullscreen = Fullscreen{Fullscreen::Borderless{monitor}};
  s->in_transition = true;
}

namespace {

// A transition has ended: a change asked for while it ran is made now.
void finish_transition(NativeWindow& window) {
  std::optional<std::optional<Fullscreen>> pending;
  {
    auto s = window.shared_state()->lock();
    s->in_transition = false;
    pending = std::exchange(s->pending_fullscreen, std::nullopt);
  }
  if (pending) set_fullscreen(window, std::move(*pending));
}

}  // namespace

void fullscreen_did_enter(WindowDelegateState& state) {
  state.initial_fullscreen = false;
  const auto window = state.window.lock();
  if (!window) return;
  finish_transition(*window);
}

void fullscreen_will_exit(WindowDelegateState& state) {
  const auto window = state.window.lock();
  if (!window) return;
  window->shared_state()->lock()->in_transition = true;
}

void fullscreen_did_exit(WindowDelegateState& state) {
  const auto window = state.window.lock();
  if (!window) return;
  restore_state_from_fullscreen(*window);
  finish_transition(*window);
}

void fullscreen_did_fail_to_enter(WindowDelegateState& state) {
  const auto window = state.window.lock();
  if (window) {
    auto s = window->shared_state()->lock();
    s->in_transition = false;
    s->pending_fullscreen = std::nullopt;
  }
  if (state.initial_fullscreen) {
    // The request made at creation failed: ask again until it has worked once.
    ns::object::perform_selector_after_delay(state.ns_window.get(), objc::sel<"toggleFullScreen:">(), nil, 0.5);
  } else if (window) {
    restore_state_from_fullscreen(*window);
  }
}

void leave_exclusive_fullscreen_for_teardown(NativeWindow& window) {
  std::optional<CGDirectDisplayID> display;
  bool in_transition = false;
  {
    auto s = window.shared_state()->lock();
    if (const auto* e = exclusive(s->fullscreen)) display = e->mode.monitor.id;
    in_transition = s->in_transition;
  }
  if (!display) return;
  if (in_transition) {
    // A request now would only be parked until an animation the closing
    // window never finishes: give the display back directly.
    {
      auto s = window.shared_state()->lock();
      s->fullscreen = std::nullopt;
      s->pending_fullscreen = std::nullopt;
    }
    (void)restore_display_mode_step(*display);
    return;
  }
  set_fullscreen(window, std::nullopt);
}

}  // namespace zorv
