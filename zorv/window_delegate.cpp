/*
 * Defines at run time an NSResponder subclass whose instance variable owns a heap
 * WindowDelegateState, and routes AppKit's window-delegate, drag and appearance callbacks to C++
 * functions. Each callback fetches the state through the ivar, computes sizes, positions or scale
 * with the report helpers, and queues events tagged with the window's id. new_window_delegate must
 * run first: initWithZorv: stores the state, installs the object as the window's delegate and
 * subscribes it to the system theme notification. dealloc detaches and frees the state. The
 * state's last position, scale factor and zoom-check flag carry over between callbacks so that
 * duplicate reports are dropped.
 */
#include "zorv/window_delegate.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <utility>

#include "zorv/app_state.hpp"
#include "zorv/bridge/bridge.hpp"
#include "zorv/declare.hpp"
#include "zorv/fullscreen.hpp"
#include "zorv/view.hpp"
#include "zorv/window.hpp"
#include "zorv/window_ops.hpp"

namespace zorv {

namespace {

// The reference lets callers both read and store the owned pointer; it is null before init and
// after dealloc.
WindowDelegateState*& state_slot(id delegate) { return objc::ivar<WindowDelegateState*>(delegate, "zorvState"); }

WindowId window_id(const WindowDelegateState& state) { return WindowId::from_object(state.ns_window.get()); }

void queue(const WindowDelegateState& state, WindowEvent event) {
  AppState::queue_event(StaticEvent::WindowEvent{window_id(state), std::move(event)});
}

double scale_of(const WindowDelegateState& state) {
  return validate_scale_factor(ns::window::backing_scale_factor(state.ns_window.get()));
}

// Size and scale reports all rely on a content view, so a window without one is treated as fatal.
NSSize content_view_size(const WindowDelegateState& state) {
  id view = ns::window::content_view(state.ns_window.get());
  if (view == nullptr) panic("the window has no content view");
  return ns::view::frame(view).size;
}

// ---------------------------------------------------------------------------
// Reports

void report_resize(const WindowDelegateState& state) {
  const NSSize size = content_view_size(state);
  const double scale = scale_of(state);
  // Points are scaled to pixels and rounded; for example, 800x600 points at scale 2 give Resized
  // 1600x1200.
  queue(state, WindowEvent::Resized{{round_to_u32(size.width * scale), round_to_u32(size.height * scale)}});
}

void report_move(WindowDelegateState& state) {
  const NSRect frame = ns::window::frame(state.ns_window.get());
  const double x = frame.origin.x;
  // AppKit's frame origin is the bottom-left corner with y growing upwards, so the top edge is
  // flipped against the main display's height; for example, height 1080, origin.y 100 and frame
  // height 500 give y = 480.
  const double y = static_cast<double>(CGDisplayPixelsHigh(CGMainDisplayID())) - (frame.origin.y + frame.size.height);
  // The comparison uses the unscaled values, so a resize that leaves the top-left corner in place
  // queues no Moved event.
  if (state.last_position && state.last_position->first == x && state.last_position->second == y) return;
  state.last_position = std::pair{x, y};
  const double scale = scale_of(state);
  // For example, x 10 and y 480 at scale 2 are reported as (20, 960).
  queue(state, WindowEvent::Moved{{round_to_i32(x * scale), round_to_i32(y * scale)}});
}

void report_scale(WindowDelegateState& state) {
  const double scale = scale_of(state);
  // The factor is stored before queuing, so repeated backing-property notifications at the same
  // scale report only once; the change goes out as a proxy event carrying the retained window and
  // the logical content size.
  if (std::abs(scale - state.scale_factor) < std::numeric_limits<double>::epsilon()) return;
  state.scale_factor = scale;
  const NSSize size = content_view_size(state);
  AppState::queue_event(QueuedEvent::EventProxy{
      DpiChangedProxy{ObjcRef::retain(state.ns_window.get()), LogicalSize<double>{size.width, size.height}, scale}});
}

void report_theme(const WindowDelegateState& state) {
  const Theme theme = current_app_theme();
  // If the window is already gone, the event is queued without any comparison; otherwise the
  // shared theme is swapped under the lock, which is released at the block's end before queuing.
  if (auto window = state.window.lock()) {
    auto shared = window->shared_state()->lock();
    const Theme old = std::exchange(shared->theme, theme);
    if (old == theme) return;
  }
  queue(state, WindowEvent::ThemeChanged{theme});
}

// The file paths on the dragging pasteboard, in order (none when it holds no
// file-name list).
std::vector<std::string> dragged_paths(id sender) {
  std::vector<std::string> paths;
  id pasteboard = ns::dragging_info::dragging_pasteboard(sender);
  id list = ns::pasteboard::property_list_for_type(pasteboard, NSFilenamesPboardType);
  if (list == nullptr) return paths;
  ns::array::for_each(list, [&paths](id entry) { paths.push_back(ns::string::to_std(entry)); });
  return paths;
}

// ---------------------------------------------------------------------------
// Methods

WindowDelegateState& state_of(id self) { return window_delegate_state(self); }

void delegate_dealloc(id self, SEL cmd) {
  // A delegate dropped before its window closed must not be called again.
  if (WindowDelegateState* state = state_slot(self)) {
    if (ns::window::delegate(state->ns_window.get()) == self) ns::window::set_delegate(state->ns_window.get(), nil);
  }
  // The slot is left null, so a later window_delegate_state call on this object panics instead of
  // reaching freed state.
  delete std::exchange(state_slot(self), nullptr);
  // The superclass dealloc must come last, because the object no longer exists after it.
  msg_send_super<void>(self, objc::cls<"NSResponder">(), cmd);
}

// If init fails, the state handed over by new_window_delegate is deleted here so that it is not
// lost.
id delegate_init_with_zorv(id self, SEL, WindowDelegateState* state) {
  self = ns::object::init(self);
  if (self != nullptr) {
    state_slot(self) = state;
    ns::window::set_delegate(state->ns_window.get(), self);
  } else {
    delete state;
  }
  // One retained name lives in a function static that every delegate shares.
  static const id theme_changed = [] {
    id name = ns::string::make("AppleInterfaceThemeChangedNotification");
    return objc_retain(name);  // made once, kept for the process
  }();
  // The callback may arrive away from the main thread; appearance_did_change forwards it there.
  ns::notification_center::add_observer(ns::notification_center::default_distributed_center(), self,
                                        objc::sel<"effectiveAppearanceDidChange:">(), theme_changed, nil);
  return self;
}

// While this flag is set, window_did_resize reports nothing.
void mark_checking_zoomed_in(id self, SEL) { state_of(self).checking_zoomed_in = true; }
void clear_checking_zoomed_in(id self, SEL) { state_of(self).checking_zoomed_in = false; }

// Returning NO means AppKit never closes the window itself; the owner sees CloseRequested and
// decides.
BOOL window_should_close(id self, SEL, id) {
  queue(state_of(self), WindowEvent::CloseRequested{});
  return NO;
}

void window_will_close(id self, SEL, id) {
  objc::AutoreleasePool pool;
  WindowDelegateState& state = state_of(self);
  // The delegate is detached before Destroyed is queued, so no later window notification reaches
  // it.
  ns::window::set_delegate(state.ns_window.get(), nil);
  queue(state, WindowEvent::Destroyed{});
}

void window_did_resize(id self, SEL, id) {
  WindowDelegateState& state = state_of(self);
  if (state.checking_zoomed_in) return;
  report_resize(state);
  // A resize can move the top edge, and therefore the reported top-left corner; report_move drops
  // the event when the position is unchanged.
  report_move(state);
}

void window_did_move(id self, SEL, id) { report_move(state_of(self)); }
void window_did_change_backing_properties(id self, SEL, id) { report_scale(state_of(self)); }
void window_did_become_key(id self, SEL, id) { queue(state_of(self), WindowEvent::Focused{true}); }

void window_did_resign_key(id self, SEL, id) {
  WindowDelegateState& state = state_of(self);
  ViewState& view = view_state(state.ns_view.get());
  // The keys held when the window lost the keyboard are released elsewhere:
  // forget them, or the next press of one of them would count as a release.
  view.pressed_modifier_keys.clear();
  // An event goes out only when some modifier was set, and it is queued before Focused(false).
  if (!view.modifiers.is_empty()) {
    view.modifiers = ModifiersState::empty();
    queue(state, WindowEvent::ModifiersChanged{ModifiersState::empty()});
  }
  queue(state, WindowEvent::Focused{false});
}

NSUInteger dragging_entered(id self, SEL, id sender) {
  const WindowDelegateState& state = state_of(self);
  // One HoveredFile is queued per path, in pasteboard order; returning the copy operation lets the
  // drop proceed.
  for (auto& path : dragged_paths(sender)) queue(state, WindowEvent::HoveredFile{std::move(path)});
  return NSDragOperationCopy;
}

// Accepting here lets AppKit go on to performDragOperation:.
BOOL prepare_for_drag(id, SEL, id) { return YES; }

BOOL perform_drag(id self, SEL, id sender) {
  const WindowDelegateState& state = state_of(self);
  // One DroppedFile is queued per path, then the drop is reported as accepted.
  for (auto& path : dragged_paths(sender)) queue(state, WindowEvent::DroppedFile{std::move(path)});
  return YES;
}

void conclude_drag(id, SEL, id) {}
// A single cancellation is queued however many files were hovered.
void dragging_exited(id self, SEL, id) { queue(state_of(self), WindowEvent::HoveredFileCancelled{}); }

NSApplicationPresentationOptions will_use_fullscreen_options(id self, SEL, id, NSApplicationPresentationOptions proposed) {
  return fullscreen_presentation_options(state_of(self), proposed);
}

void window_did_enter_fullscreen(id self, SEL, id) {
  WindowDelegateState& state = state_of(self);
  fullscreen_did_enter(state);
  // Entering full screen changes the frame, so size and position are reported after the
  // full-screen state is updated.
  report_resize(state);
  report_move(state);
}

void window_will_enter_fullscreen(id self, SEL, id) { fullscreen_will_enter(state_of(self)); }

void window_did_exit_fullscreen(id self, SEL, id) {
  WindowDelegateState& state = state_of(self);
  fullscreen_did_exit(state);
  report_resize(state);
  report_move(state);
}

void window_will_exit_fullscreen(id self, SEL, id) { fullscreen_will_exit(state_of(self)); }
void window_did_fail_to_enter_fullscreen(id self, SEL, id) { fullscreen_did_fail_to_enter(state_of(self)); }

void appearance_did_change(id self, SEL, id) {
  // The call does not wait; the selector it names is the one registered for
  // appearance_did_change_on_main_thread.
  ns::object::perform_selector_on_main_thread(self, objc::sel<"effectiveAppearanceDidChangedOnMainThread:">(), nil,
                                              NO);
}

void appearance_did_change_on_main_thread(id self, SEL, id) { report_theme(state_of(self)); }

}  // namespace

WindowDelegateState& window_delegate_state(id delegate) {
  WindowDelegateState* state = state_slot(delegate);
  // The slot is null before initWithZorv: has stored the state and after dealloc.
  if (state == nullptr) panic("a ZorvWindowDelegate without its state");
  return *state;
}

Class zorv_window_delegate_class() {
  // The class is built once; the ivar and the methods must be added before objc_registerClassPair,
  // and the selector strings here are the ones AppKit and new_window_delegate send.
  static const Class cls = [] {
    Class c = declare::allocate(objc::cls<"NSResponder">(), "ZorvWindowDelegate");
    declare::ivar<WindowDelegateState*>(c, "zorvState");
    declare::method(c, "dealloc", &delegate_dealloc);
    declare::method(c, "initWithZorv:", &delegate_init_with_zorv);
    declare::method(c, "markIsCheckingZoomedIn", &mark_checking_zoomed_in);
    declare::method(c, "clearIsCheckingZoomedIn", &clear_checking_zoomed_in);
    declare::method(c, "windowShouldClose:", &window_should_close);
    declare::method(c, "windowWillClose:", &window_will_close);
    declare::method(c, "windowDidResize:", &window_did_resize);
    declare::method(c, "windowDidMove:", &window_did_move);
    declare::method(c, "windowDidChangeBackingProperties:", &window_did_change_backing_properties);
    declare::method(c, "windowDidBecomeKey:", &window_did_become_key);
    declare::method(c, "windowDidResignKey:", &window_did_resign_key);
    declare::method(c, "draggingEntered:", &dragging_entered);
    declare::method(c, "prepareForDragOperation:", &prepare_for_drag);
    declare::method(c, "performDragOperation:", &perform_drag);
    declare::method(c, "concludeDragOperation:", &conclude_drag);
    declare::method(c, "draggingExited:", &dragging_exited);
    declare::method(c, "window:willUseFullScreenPresentationOptions:", &will_use_fullscreen_options);
    declare::method(c, "windowDidEnterFullScreen:", &window_did_enter_fullscreen);
    declare::method(c, "windowWillEnterFullScreen:", &window_will_enter_fullscreen);
    declare::method(c, "windowDidExitFullScreen:", &window_did_exit_fullscreen);
    declare::method(c, "windowWillExitFullScreen:", &window_will_exit_fullscreen);
    declare::method(c, "windowDidFailToEnterFullScreen:", &window_did_fail_to_enter_fullscreen);
    declare::method(c, "effectiveAppearanceDidChange:", &appearance_did_change);
    declare::method(c, "effectiveAppearanceDidChangedOnMainThread:", &appearance_did_change_on_main_thread);
    objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

ObjcRef new_window_delegate(std::unique_ptr<WindowDelegateState> state) {
  // initWithZorv: takes over the released pointer, and adopt keeps the +1 reference from alloc, so
  // the caller owns one reference.
  return ObjcRef::adopt(
      msg_send<id>(ns::object::alloc(zorv_window_delegate_class()), objc::sel<"initWithZorv:">(), state.release()));
}

}  // namespace zorv
