// Full screen as the window server animates it. toggleFullScreen: on a
// windowed, visible window asks the delegate which presentation options to
// use, tells it the window will enter, sets the full-screen style bit and the
// screen's frame at once, and reports the end of the animation on a later
// turn of the main run loop, when the animation time has passed on the clock.
// Leaving runs the same way back. A toggle during an animation, or on a window
// that is not on screen, is ignored (and counted). The driver can make the
// next entry fail: the window then goes back to how it was and the delegate
// hears windowDidFailToEnterFullScreen: instead.
#include <algorithm>

#include "macsim/internal.hpp"

namespace macsim {

namespace {

struct FullscreenData {
  driver::FullScreenPhase phase = driver::FullScreenPhase::Windowed;
  NSRect windowed_frame{};
  NSApplicationPresentationOptions windowed_options = 0;
  bool fail_next_entry = false;
  int ignored_toggles = 0;
  bool movable = true;
  bool ignores_mouse_events = false;
};
StateSlot<FullscreenData> g_fullscreen_state;

FullscreenData& fs(id w) { return g_fullscreen_state.of(w); }

id shared_app() { return msg_send<id>(lookup_class("NSApplication"), objc::sel<"sharedApplication">()); }

// Tells the delegate (when it listens) and the default center.
void tell(id window, const char* delegate_selector, const char* name) {
  objc::AutoreleasePool pool;
  id n = new_notification(make_string(name), window);
  id delegate = msg_send<id>(window, objc::sel<"delegate">());
  SEL sel = sel_registerName(delegate_selector);
  if (delegate != nullptr && class_respondsToSelector(object_getClass(delegate), sel)) msg_send<void>(delegate, sel, n);
  ns::notification_center::post_notification_name(ns::notification_center::default_center(), make_string(name),
                                                  window);
  objc_release(n);
}

NSWindowStyleMask style_of(id w) { return msg_send<NSWindowStyleMask>(w, objc::sel<"styleMask">()); }
void set_style(id w, NSWindowStyleMask s) { msg_send<void>(w, objc::sel<"setStyleMask:">(), s); }
void set_frame(id w, NSRect r) { msg_send<void>(w, objc::sel<"setFrame:display:">(), r, YES); }

// The window as it was before the animation: style, frame, presentation.
void back_to_windowed(id w) {
  FullscreenData& d = fs(w);
  set_style(w, style_of(w) & ~NSWindowStyleMaskFullScreen);
  set_frame(w, d.windowed_frame);
  msg_send<void>(shared_app(), objc::sel<"setPresentationOptions:">(), d.windowed_options);
}

// Runs `finish` for the window on the main run loop once `kFullScreenAnimationSeconds`
// have passed; the window stays alive until then.
void after_animation(id w, void (*finish)(id)) {
  struct Pending {
    id window;
    void (*finish)(id);
  };
  CFRunLoopTimerContext context{};
  context.info = new Pending{objc_retain(w), finish};
  context.release = +[](const void* info) {
    auto* p = static_cast<const Pending*>(info);
    objc_release(p->window);
    delete p;
  };
  CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
      nullptr, CFAbsoluteTimeGetCurrent() + driver::kFullScreenAnimationSeconds, /*interval=*/0, /*flags=*/0,
      /*order=*/0,
      +[](CFRunLoopTimerRef, void* info) {
        auto* p = static_cast<Pending*>(info);
        p->finish(p->window);
      },
      &context);
  CFRunLoopAddTimer(CFRunLoopGetMain(), timer, kCFRunLoopCommonModes);
  CFRelease(timer);
}

void finish_entering(id w) {
  FullscreenData& d = fs(w);
  if (d.phase != driver::FullScreenPhase::Entering) return;
  if (d.fail_next_entry) {
    d.fail_next_entry = false;
    back_to_windowed(w);  // still inside the transition
    d.phase = driver::FullScreenPhase::Windowed;
    tell(w, "windowDidFailToEnterFullScreen:", "NSWindowDidFailToEnterFullScreenNotification");
    return;
  }
  d.phase = driver::FullScreenPhase::FullScreen;
  tell(w, "windowDidEnterFullScreen:", "NSWindowDidEnterFullScreenNotification");
}

void finish_exiting(id w) {
  FullscreenData& d = fs(w);
  if (d.phase != driver::FullScreenPhase::Exiting) return;
  d.phase = driver::FullScreenPhase::Windowed;
  tell(w, "windowDidExitFullScreen:", "NSWindowDidExitFullScreenNotification");
}

void enter(id w) {
  FullscreenData& d = fs(w);
  id screen = msg_send<id>(w, objc::sel<"screen">());
  if (screen == nullptr) screen = main_screen_now();
  if (screen == nullptr) {
    ++d.ignored_toggles;  // nowhere to go
    return;
  }
  id app = shared_app();
  d.windowed_options = msg_send<NSApplicationPresentationOptions>(app, objc::sel<"presentationOptions">());
  NSApplicationPresentationOptions options =
      NSApplicationPresentationFullScreen | NSApplicationPresentationAutoHideMenuBar | NSApplicationPresentationAutoHideDock;
  id delegate = msg_send<id>(w, objc::sel<"delegate">());
  SEL ask = objc::sel<"window:willUseFullScreenPresentationOptions:">();
  if (delegate != nullptr && class_respondsToSelector(object_getClass(delegate), ask)) {
    options = msg_send<NSApplicationPresentationOptions>(delegate, ask, w, options);
  }
  d.phase = driver::FullScreenPhase::Entering;
  d.windowed_frame = msg_send<NSRect>(w, objc::sel<"frame">());
  tell(w, "windowWillEnterFullScreen:", "NSWindowWillEnterFullScreenNotification");
  msg_send<void>(app, objc::sel<"setPresentationOptions:">(), options);
  set_style(w, style_of(w) | NSWindowStyleMaskFullScreen);
  set_frame(w, msg_send<NSRect>(screen, objc::sel<"frame">()));
  after_animation(w, finish_entering);
}

void leave(id w) {
  FullscreenData& d = fs(w);
  d.phase = driver::FullScreenPhase::Exiting;
  tell(w, "windowWillExitFullScreen:", "NSWindowWillExitFullScreenNotification");
  back_to_windowed(w);
  after_animation(w, finish_exiting);
}

}  // namespace

void declare_window_fullscreen(Class cls) {
  g_fullscreen_state.add_to(cls, "_fullscreen");
  objc::add_method(cls, "toggleFullScreen:", +[](id self, SEL, id) {
    FullscreenData& d = fs(self);
    bool on_screen = msg_send<BOOL>(self, objc::sel<"isVisible">()) != NO;
    switch (d.phase) {
      case driver::FullScreenPhase::Windowed:
        if (!on_screen) {
          ++d.ignored_toggles;
          return;
        }
        enter(self);
        return;
      case driver::FullScreenPhase::FullScreen: leave(self); return;
      case driver::FullScreenPhase::Entering:
      case driver::FullScreenPhase::Exiting: ++d.ignored_toggles; return;
    }
  });
  objc::add_method(cls, "isMovable", +[](id self, SEL) -> BOOL { return fs(self).movable; });
  objc::add_method(cls, "setMovable:", +[](id self, SEL, BOOL flag) { fs(self).movable = flag; });
  objc::add_method(cls, "ignoresMouseEvents", +[](id self, SEL) -> BOOL { return fs(self).ignores_mouse_events; });
  objc::add_method(cls, "setIgnoresMouseEvents:",
                   +[](id self, SEL, BOOL flag) { fs(self).ignores_mouse_events = flag; });
}

void window_fullscreen_forget(id window) { g_fullscreen_state.destroy(window); }

bool window_in_fullscreen_transition(id window) {
  const driver::FullScreenPhase phase = fs(window).phase;
  return phase == driver::FullScreenPhase::Entering || phase == driver::FullScreenPhase::Exiting;
}

}  // namespace macsim

namespace macsim::driver {

FullScreenRecord full_screen_record(id window) {
  const FullscreenData& d = fs(window);
  return FullScreenRecord{d.phase, d.ignored_toggles, d.movable, d.ignores_mouse_events};
}

void fail_next_full_screen_entry(id window) { fs(window).fail_next_entry = true; }

bool click_full_screen_button(id window) {
  objc::AutoreleasePool pool;
  NSWindowStyleMask style = msg_send<NSWindowStyleMask>(window, objc::sel<"styleMask">());
  if ((style & NSWindowStyleMaskTitled) == 0 || (style & NSWindowStyleMaskResizable) == 0) return false;
  msg_send<void>(window, objc::sel<"toggleFullScreen:">(), nil);
  return true;
}

}  // namespace macsim::driver
