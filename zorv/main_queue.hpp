// Work for the main thread: a step posted to the main dispatch queue runs
// there once, in posting order, and frees what it held (the objects it
// retained, its weak references) when it has run.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "zorv/bridge/appkit.hpp"
#include "zorv/bridge/coregraphics.hpp"
#include "zorv/bridge/dispatch.hpp"
#include "zorv/bridge/foundation.hpp"
#include "zorv/objc_ref.hpp"
#include "zorv/sync.hpp"

namespace zorv {

struct WindowSharedState;

// Posts `step` (a callable) to the main queue and returns at once, also on
// the main thread itself.
template <class F>
void run_on_main_async(F step) {
  auto* record = new F(std::move(step));
  dispatch_async_f(dispatch_get_main_queue(), record, [](void* context) {
    std::unique_ptr<F> owned(static_cast<F*>(context));
    (*owned)();
  });
}

// Runs `step` now when called on the main thread; otherwise runs it on the
// main queue and waits until it has run. Never call it from a thread the main
// thread is waiting on.
template <class F>
void run_on_main_sync(F step) {
  if (ns::thread::is_main_thread()) {
    step();
    return;
  }
  dispatch_sync_f(dispatch_get_main_queue(), &step, [](void* context) { (*static_cast<F*>(context))(); });
}

// Clears `bits` (and every bit AppKit does not define) from the window's style
// mask, then makes the view first responder again.
void remove_style_mask(id window, id view, NSWindowStyleMask bits);

// The toggle-full-screen step: entering from windowed, a window without a
// title bar or without resizing first gets both (its old mask saved in the
// shared state, restored on leaving); then the normal level and the toggle.
void toggle_fullscreen_step(id window, id view, const std::weak_ptr<Mutex<WindowSharedState>>& shared,
                            bool not_fullscreen);
void post_toggle_fullscreen(id window, id view, std::weak_ptr<Mutex<WindowSharedState>> shared, bool not_fullscreen);

// Gives the display back its permanent configuration and releases the
// capture. Answers whether the release succeeded; a failure leaves the
// process running.
bool restore_display_mode_step(CGDirectDisplayID display);
void post_restore_display_mode(CGDirectDisplayID display);

// Posted steps that each make one AppKit call on a window they keep alive
// until they have run.
void post_set_style_mask(id window, id view, NSWindowStyleMask mask);
void post_set_level(id window, NSWindowLevel level);
void post_set_title(id window, std::string title);
void post_set_frame_top_left_point(id window, NSPoint point);
void post_ignore_mouse_events(id window, bool ignore);

// The set-maximized step: zooms a titled, resizable window, or gives any
// other window the main screen's visible frame (maximized) or its saved frame
// back, remembering the frame to return to. Nothing but the flag is stored
// while a full screen is recorded.
void set_maximized_step(const std::weak_ptr<Mutex<WindowSharedState>>& shared, id window, bool was_zoomed,
                        bool maximized);

// Posts the set-maximized step for the window.
void post_set_maximized(std::weak_ptr<Mutex<WindowSharedState>> shared, id window, bool was_zoomed, bool maximized);

}  // namespace zorv
