// Full screen: borderless (AppKit's own full-screen space), exclusive (the
// display captured and switched to a video mode first) and simple (the window
// stretched over its screen, the menu bar and dock auto-hidden). Requests made
// while AppKit animates are parked and applied when the animation ends; the
// delegate's callbacks keep the shared state in step. Main thread only.
#pragma once

#include <optional>

#include "zorv/bridge/appkit.hpp"
#include "zorv/window.hpp"

namespace zorv {

struct WindowDelegateState;

// Two requests are the same when both are none; both exclusive with equal
// video modes; or both borderless, either both without a monitor or both on
// monitors with the same display UUID.
bool fullscreen_eq(const std::optional<Fullscreen>& a, const std::optional<Fullscreen>& b);

// The display of the window's screen; none without a screen.
std::optional<Monitor> window_current_monitor(id window);

void set_fullscreen(NativeWindow& window, std::optional<Fullscreen> target);
void set_simple_fullscreen(NativeWindow& window, bool on);
// Brings back the windowed style (with the decorations and resizing chosen
// meanwhile) and the maximized state once full screen has ended.
void restore_state_from_fullscreen(NativeWindow& window);

// What the window delegate does for AppKit's full-screen callbacks (beside
// the resize and move reports, which it makes itself).
NSApplicationPresentationOptions fullscreen_presentation_options(WindowDelegateState& state,
                                                                 NSApplicationPresentationOptions proposed);
void fullscreen_will_enter(WindowDelegateState& state);
void fullscreen_did_enter(WindowDelegateState& state);
void fullscreen_will_exit(WindowDelegateState& state);
void fullscreen_did_exit(WindowDelegateState& state);
void fullscreen_did_fail_to_enter(WindowDelegateState& state);

// Before a window is dropped: an exclusive full screen gives its display back
// (at once when AppKit is still animating) and leaves the space.
void leave_exclusive_fullscreen_for_teardown(NativeWindow& window);

}  // namespace zorv
