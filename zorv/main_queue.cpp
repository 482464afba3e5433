/*
 * Carries window changes to the main thread. Each post_ function retains the window (and the view,
 * where needed) into a closure for run_on_main_async, and the closure later calls a matching _step
 * function or a window setter. The fullscreen and maximize steps reach the window's shared state
 * through a weak_ptr and skip that state once it has been destroyed; they read and change it under
 * its mutex.
 */
#include "zorv/main_queue.hpp"

#include "zorv/bridge/bridge.hpp"
#include "zorv/window.hpp"
#include "zorv/window_ops.hpp"

namespace zorv {

void remove_style_mask(id window, id view, NSWindowStyleMask bits) {
  // Keeps only the defined style bits minus `bits`, then makes the view first responder again.
  ns::window::set_style_mask(window, ns::window::style_mask(window) & (kDefinedStyleBits & ~bits));
  ns::window::make_first_responder(window, view);
}

void toggle_fullscreen_step(id window, id view, const std::weak_ptr<Mutex<WindowSharedState>>& weak_shared,
                            bool not_fullscreen) {
  if (not_fullscreen && !ns::window::is_visible(window)) {
    // The window server ignores the toggle of a window that is not on screen,
    // so the window stays windowed: the request recorded for it is taken back
    // (an exclusive one gives its display back), and its style is left alone.
    if (const auto shared = weak_shared.lock()) {
      auto state = shared->lock();
      // A recorded request is taken back only when no transition is in progress.
      if (!state->in_transition && state->fullscreen) {
        if (const auto* e = std::get_if<Fullscreen::Exclusive>(&state->fullscreen->value)) {
          post_restore_display_mode(e->mode.monitor.id);
        }
        state->fullscreen = std::nullopt;
      }
    }
    return;
  }
  if (not_fullscreen) {
    const NSWindowStyleMask mask = ns::window::style_mask(window);
    const NSWindowStyleMask titled_resizable = NSWindowStyleMaskTitled | NSWindowStyleMaskResizable;
    // A window lacking Titled or Resizable gets both before the toggle, and the old mask is saved
    // in shared state. For example, Titled alone is missing Resizable, so the mask becomes
    // Titled|Resizable and Titled is saved.
    if ((mask & titled_resizable) != titled_resizable) {
      set_style_mask(window, view, titled_resizable);
      if (const auto shared = weak_shared.lock()) shared->lock()->saved_style_mask = mask;
    }
  }
  // The level is reset to normal before fullscreen is toggled.
  ns::window::set_level(window, NSNormalWindowLevel);
  msg_send<void>(window, objc::sel<"toggleFullScreen:">(), nil);
}

void post_toggle_fullscreen(id window, id view, std::weak_ptr<Mutex<WindowSharedState>> shared, bool not_fullscreen) {
  // The retained references keep the window and view alive until the closure runs.
  run_on_main_async([window = ObjcRef::retain(window), view = ObjcRef::retain(view), shared = std::move(shared),
                     not_fullscreen] { toggle_fullscreen_step(window.get(), view.get(), shared, not_fullscreen); });
}

bool restore_display_mode_step(CGDirectDisplayID display) {
  CGRestorePermanentDisplayConfiguration();
  // Restores the display configuration, then reports whether the display was released;
  // post_restore_display_mode ignores the result.
  return CGDisplayRelease(display) == kCGErrorSuccess;
}

void post_restore_display_mode(CGDirectDisplayID display) {
  run_on_main_async([display] { (void)restore_display_mode_step(display); });
}

void post_set_style_mask(id window, id view, NSWindowStyleMask mask) {
  run_on_main_async([window = ObjcRef::retain(window), view = ObjcRef::retain(view), mask] {
    set_style_mask(window.get(), view.get(), mask);
  });
}

void post_set_level(id window, NSWindowLevel level) {
  run_on_main_async([window = ObjcRef::retain(window), level] { ns::window::set_level(window.get(), level); });
}

void post_set_title(id window, std::string title) {
  run_on_main_async([window = ObjcRef::retain(window), title = std::move(title)] {
    // The pool drains the NSString made for the title.
    objc::AutoreleasePool pool;
    ns::window::set_title(window.get(), ns::string::make(title));
  });
}

void post_set_frame_top_left_point(id window, NSPoint point) {
  run_on_main_async(
      [window = ObjcRef::retain(window), point] { ns::window::set_frame_top_left_point(window.get(), point); });
}

void post_ignore_mouse_events(id window, bool ignore) {
  run_on_main_async([window = ObjcRef::retain(window), ignore] {
    msg_send<void>(window.get(), objc::sel<"setIgnoresMouseEvents:">(), static_cast<BOOL>(ignore));
  });
}

void set_maximized_step(const std::weak_ptr<Mutex<WindowSharedState>>& weak_shared, id window, bool was_zoomed,
                        bool maximized) {
  // A window whose shared state is already gone is left unchanged.
  const auto shared = weak_shared.lock();
  if (!shared) return;
  auto state = shared->lock();
  // The restore frame is captured only when the window was not already zoomed, so a zoomed frame
  // never overwrites it.
  if (!was_zoomed) state->restore_frame = ns::window::frame(window);
  state->maximized = maximized;
  const NSWindowStyleMask mask = ns::window::style_mask(window);
  if (state->fullscreen) return;  // leaving full screen applies it
  const NSWindowStyleMask titled_resizable = NSWindowStyleMaskTitled | NSWindowStyleMaskResizable;
  // A titled, resizable window uses zoom:. Other windows get their frame set directly: the main
  // screen's visible frame, or the saved frame, or 800×600 at (50, 50) if none was saved, without
  // animation.
  if ((mask & titled_resizable) == titled_resizable) {
    ns::window::zoom(window, nil);
    return;
  }
  NSRect frame;
  if (maximized) {
    id screen = ns::screen::main_screen();
    if (screen == nullptr) panic("no main screen to maximize the window on");
    frame = ns::screen::visible_frame(screen);
  } else {
    frame = state->restore_frame.value_or(NSMakeRect(50, 50, 800, 600));
  }
  ns::window::set_frame_animate(window, frame, NO, YES);
}

void post_set_maximized(std::weak_ptr<Mutex<WindowSharedState>> shared, id window, bool was_zoomed, bool maximized) {
  run_on_main_async([shared = std::move(shared), window = ObjcRef::retain(window), was_zoomed, maximized] {
    set_maximized_step(shared, window.get(), was_zoomed, maximized);
  });
}

}  // namespace zorv
