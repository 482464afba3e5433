#include "zorv/main_queue.hpp"

#include "zorv/bridge/bridge.hpp"
#include "zorv/window.hpp"

namespace zorv {

void set_maximized_step(const std::weak_ptr<Mutex<WindowSharedState>>& weak_shared, id window, bool was_zoomed,
                        bool maximized) {
  const auto shared = weak_shared.lock();
  if (!shared) return;
  auto state = shared->lock();
  if (!was_zoomed) state->restore_frame = ns::window::frame(window);
  state->maximized = maximized;
  const NSWindowStyleMask mask = ns::window::style_mask(window);
  if (state->fullscreen) return;  // leaving full screen applies it
  const NSWindowStyleMask titled_resizable = NSWindowStyleMaskTitled | NSWindowStyleMaskResizable;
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
