// `ZorvWindowDelegate`: each window's delegate, declared at run time. It turns
// AppKit's window notifications into shell events: close requests, closing,
// size, position and scale changes, focus, file drags and drops, and the
// system's light or dark switch. AppKit's own close request is always refused
// and reported; the owner decides.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "zorv/objc_ref.hpp"

namespace zorv {

class NativeWindow;

struct WindowDelegateState {
  ObjcRef ns_window;  // retained
  ObjcRef ns_view;    // retained
  std::weak_ptr<NativeWindow> window;
  std::optional<std::pair<double, double>> last_position;  // top-left in points, y downwards
  double scale_factor = 1;
  bool initial_fullscreen = false;
  bool checking_zoomed_in = false;
};

Class zorv_window_delegate_class();

// alloc + initWithZorv: with the state (owned by the delegate from then on),
// which makes the delegate its window's delegate. The caller owns the answer.
ObjcRef new_window_delegate(std::unique_ptr<WindowDelegateState> state);

// The state behind a ZorvWindowDelegate.
WindowDelegateState& window_delegate_state(id delegate);

}  // namespace zorv
