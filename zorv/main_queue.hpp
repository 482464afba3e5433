// Work for the main thread: a step posted to the main dispatch queue runs
// there once, in posting order, and frees what it held (the objects it
// retained, its weak references) when it has run.
#pragma once

#include <memory>
#include <utility>

#include "zorv/bridge/dispatch.hpp"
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

// The set-maximized step: zooms a titled, resizable window, or gives any
// other window the main screen's visible frame (maximized) or its saved frame
// back, remembering the frame to return to. Nothing but the flag is stored
// while a full screen is recorded.
void set_maximized_step(const std::weak_ptr<Mutex<WindowSharedState>>& shared, id window, bool was_zoomed,
                        bool maximized);

// Posts the set-maximized step for the window.
void post_set_maximized(std::weak_ptr<Mutex<WindowSharedState>> shared, id window, bool was_zoomed, bool maximized);

}  // namespace zorv
