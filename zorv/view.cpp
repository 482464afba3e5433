/*
 * Defines `ZorvView`, an NSView subclass built at run time, and the C functions behind its
 * selectors. Each view owns a heap `ViewState`, stored in its `zorvState` instance variable and
 * deleted in `dealloc`. The state holds only a weak reference to the window, so every handler
 * loads the window and panics if it is gone. Pointer handlers first report motion and sync the
 * modifiers, then queue window events in AppState, tagged with the window's id. `zorv_view_class`
 * registers the class once; `new_zorv_view` hands ownership of the state to `initWithZorv:`.
 */
#include "zorv/view.hpp"

#include <cmath>
#include <cstring>
#include <deque>
#include <utility>

#include "zorv/app_state.hpp"
#include "zorv/bridge/bridge.hpp"
#include "zorv/cursor.hpp"
#include "zorv/declare.hpp"
#include "zorv/keyboard.hpp"

namespace zorv {

// Names are compared by text rather than by pointer, so the same name in two static strings still
// matches; if either name is null, both must be null.
bool operator==(const CursorChoice& a, const CursorChoice& b) {
  if (a.source != b.source) return false;
  if (a.name == nullptr || b.name == nullptr) return a.name == b.name;
  return std::strcmp(a.name, b.name) == 0;
}

// `objc_initWeak` registers the field as a weak location that the runtime clears when the window
// is deallocated; the destructor must undo it with `objc_destroyWeak`.
ViewState::ViewState(id window) { objc_initWeak(&ns_window, window); }

ViewState::~ViewState() { objc_destroyWeak(&ns_window); }

ObjcRef ViewState::load_window() const {
  // The load returns a retained object, which `adopt` takes over so that the ObjcRef releases it;
  // the cast only fits the runtime's non-const parameter.
  id window = objc_loadWeakRetained(const_cast<id*>(&ns_window));
  if (window == nullptr) panic("the view's window is gone");
  return ObjcRef::adopt(window);
}

namespace {

// These return references into the object's instance storage, so assigning through them writes the
// ivar itself.
ViewState*& state_slot(id view) { return objc::ivar<ViewState*>(view, "zorvState"); }
id& marked_text_slot(id view) { return objc::ivar<id>(view, "markedText"); }

// The event is queued rather than handled, and it carries the window's id derived from the window
// object.
void queue_window_event(const ViewState& state, WindowEvent event) {
  const ObjcRef window = state.load_window();
  AppState::queue_event(StaticEvent::WindowEvent{WindowId::from_object(window.get()), std::move(event)});
}

// ---------------------------------------------------------------------------
// Life cycle

id view_init_with_zorv(id self, SEL, ViewState* state) {
  // `new_zorv_view` has already released ownership, so on failure the state must be freed here or
  // it leaks.
  self = ns::object::init(self);  // a plain NSView
  if (self == nullptr) {
    delete state;
    return nullptr;
  }
  state_slot(self) = state;
  marked_text_slot(self) = ns::attributed_string::create_mutable();
  ns::view::set_posts_frame_changed_notifications(self, YES);
  // The view observes its own frame changes so that `frameDidChange:` can rebuild the tracking
  // rectangle.
  ns::notification_center::add_observer(ns::notification_center::default_center(), self,
                                        objc::sel<"frameDidChange:">(), NSViewFrameDidChangeNotification, self);
  return self;
}

void view_dealloc(id self, SEL cmd) {
  // Both ivars are cleared before NSView's dealloc runs, so the state is freed exactly once.
  objc_release(std::exchange(marked_text_slot(self), nullptr));
  delete std::exchange(state_slot(self), nullptr);
  msg_send_super<void>(self, objc::cls<"NSView">(), cmd);
}

// One tracking rectangle at a time, over the visible part of the view.
void reset_tracking_rect(id self) {
  ViewState& state = view_state(self);
  // The old rectangle is removed first so that only one rectangle feeds `mouseEntered:` and
  // `mouseExited:`.
  if (auto tag = std::exchange(state.tracking_rect, std::nullopt)) ns::view::remove_tracking_rect(self, *tag);
  state.tracking_rect = ns::view::add_tracking_rect(self, ns::view::visible_rect(self), self, nullptr, NO);
}

void view_did_move_to_window(id self, SEL) { reset_tracking_rect(self); }
void frame_did_change(id self, SEL, id /*notification*/) { reset_tracking_rect(self); }

// Places the close, miniaturise and zoom buttons at the inset; a window
// without a title bar has no buttons to place.
void place_traffic_lights(id window, LogicalPosition<double> inset) {
  id close = ns::window::standard_window_button(window, NSWindowCloseButton);
  id miniaturize = ns::window::standard_window_button(window, NSWindowMiniaturizeButton);
  id zoom = ns::window::standard_window_button(window, NSWindowZoomButton);
  if (close == nullptr || miniaturize == nullptr || zoom == nullptr) return;
  // The buttons' container is the close button's grandparent; if it is missing, nothing is moved.
  id container = ns::view::superview(ns::view::superview(close));
  if (container == nullptr) return;

  const NSRect close_frame = ns::view::frame(close);
  const CGFloat button_height = close_frame.size.height;
  NSRect container_frame = ns::view::frame(container);
  // AppKit's y axis grows upward, so the container is pinned to the top. Example: inset.y 16 and
  // button height 14 give a container 30 tall, with origin.y equal to the window height minus 30.
  container_frame.size.height = inset.y + button_height;
  container_frame.origin.y = ns::window::frame(window).size.height - container_frame.size.height;
  ns::view::set_frame(container, container_frame);

  // The step is the existing close-to-miniaturise gap. Example: inset.x 12 and spacing 20 give x
  // positions 12, 32 and 52, and each button keeps its own y.
  const CGFloat spacing = ns::view::frame(miniaturize).origin.x - close_frame.origin.x;
  id buttons[] = {close, miniaturize, zoom};
  for (int i = 0; i < 3; ++i) {
    const NSRect f = ns::view::frame(buttons[i]);
    ns::view::set_frame_origin(buttons[i], NSPoint{inset.x + i * spacing, f.origin.y});
  }
}

void view_draw_rect(id self, SEL cmd, NSRect dirty) {
  ViewState& state = view_state(self);
  const ObjcRef window = state.load_window();
  if (state.traffic_light_inset) place_traffic_lights(window.get(), *state.traffic_light_inset);
  // The redraw goes straight to AppState's handler instead of the queue, and NSView's own drawing
  // runs after it.
  AppState::handle_nonuser_event(StaticEvent(StaticEvent::RedrawRequested{WindowId::from_object(window.get())}));
  msg_send_super<void>(self, objc::cls<"NSView">(), cmd, dirty);
}

// `acceptsFirstMouse:` answering yes means the click that activates the window is delivered too.
BOOL answer_yes(id, SEL) { return YES; }
BOOL answer_yes_for(id, SEL, id) { return YES; }
id no_touch_bar(id, SEL) { return nullptr; }

// ---------------------------------------------------------------------------
// Pointer input

// The pointer step. Answers false when the pointer is outside the view with
// no button held (nothing was reported).
bool mouse_motion(id self, id event) {
  ViewState& state = view_state(self);
  const NSPoint p = ns::view::convert_point_from_view(self, ns::event::location_in_window(event), nil);
  const NSSize size = ns::view::frame(self).size;
  // `signbit` also treats -0.0 as outside. While any button is held, points outside the view are
  // still reported, so drags that leave the view keep reporting.
  const bool outside = std::signbit(p.x) || std::signbit(p.y) || p.x > size.width || p.y > size.height;
  if (outside && ns::event::pressed_mouse_buttons() == 0) return false;
  update_modifiers(state, event);
  const double scale = validate_scale_factor(view_scale_factor(state));
  // y is flipped from the bottom-left origin and both axes are scaled. Example: height 200, p =
  // (10, 50) and scale 2 give (20, 300).
  queue_window_event(state, WindowEvent::CursorMoved{DeviceId::dummy(),
                                                     PhysicalPosition<double>{p.x * scale, (size.height - p.y) * scale},
                                                     event_mods(event)});
  return true;
}

void mouse_click(id self, id event, MouseButton button, ElementState element_state) {
  ViewState& state = view_state(self);
  update_modifiers(state, event);
  queue_window_event(state, WindowEvent::MouseInput{DeviceId::dummy(), element_state, button, event_mods(event)});
}

void moved(id self, SEL, id event) { mouse_motion(self, event); }

// One instance exists per selector. Motion is reported before the button, so the position is
// current when the press or release arrives.
template <MouseButton (*Button)(), ElementState State>
void button_handler(id self, SEL, id event) {
  mouse_motion(self, event);
  mouse_click(self, event, Button(), State);
}

void scroll_wheel(id self, SEL, id event) {
  ViewState& state = view_state(self);
  mouse_motion(self, event);
  const double dx = ns::event::scrolling_delta_x(event);
  const double dy = ns::event::scrolling_delta_y(event);
  // Line deltas negate x and keep y. Precise deltas become pixels: dx 3, dy -2 and scale 2 give
  // (-6, -4).
  MouseScrollDelta delta = MouseScrollDelta::LineDelta{static_cast<float>(-dx), static_cast<float>(dy)};
  if (ns::event::has_precise_scrolling_deltas(event)) {
    const double scale = validate_scale_factor(view_scale_factor(state));
    delta = MouseScrollDelta::PixelDelta{PhysicalPosition<double>{-dx * scale, dy * scale}};
  }
  TouchPhase phase = TouchPhase::Moved;
  // Began and MayBegin map to Started, Ended maps to Ended, and every other phase stays Moved.
  switch (ns::event::phase(event)) {
    case NSEventPhaseBegan:
    case NSEventPhaseMayBegin: phase = TouchPhase::Started; break;
    case NSEventPhaseEnded: phase = TouchPhase::Ended; break;
    default: break;
  }
  update_modifiers(state, event);
  const ObjcRef window = state.load_window();
  // The device event and the window event are queued together in that order.
  std::deque<QueuedEvent> events;
  events.emplace_back(StaticEvent::DeviceEvent{DeviceId::dummy(), DeviceEvent::MouseWheel{delta}});
  events.emplace_back(StaticEvent::WindowEvent{
      WindowId::from_object(window.get()), WindowEvent::MouseWheel{DeviceId::dummy(), delta, phase, event_mods(event)}});
  AppState::queue_events(std::move(events));
}

void pressure_change(id self, SEL, id event) {
  ViewState& state = view_state(self);
  mouse_motion(self, event);
  queue_window_event(state, WindowEvent::TouchpadPressure{DeviceId::dummy(), ns::event::pressure(event),
                                                          static_cast<std::int64_t>(ns::event::stage(event))});
}

void mouse_entered(id self, SEL, id) { queue_window_event(view_state(self), WindowEvent::CursorEntered{DeviceId::dummy()}); }
void mouse_exited(id self, SEL, id) { queue_window_event(view_state(self), WindowEvent::CursorLeft{DeviceId::dummy()}); }

}  // namespace

// ---------------------------------------------------------------------------

ModifiersState event_mods(id event) {
  const NSEventModifierFlags flags = ns::event::modifier_flags(event);
  ModifiersState m;
  m.set(ModifiersState::SHIFT, (flags & NSEventModifierFlagShift) != 0);
  m.set(ModifiersState::CONTROL, (flags & NSEventModifierFlagControl) != 0);
  m.set(ModifiersState::ALT, (flags & NSEventModifierFlagOption) != 0);
  m.set(ModifiersState::SUPER, (flags & NSEventModifierFlagCommand) != 0);
  return m;
}

void update_modifiers(ViewState& state, id event) {
  const ModifiersState mods = event_mods(event);
  // A ModifiersChanged event is queued only on a real change, so repeated events with the same
  // flags report nothing.
  if (mods == state.modifiers) return;
  state.modifiers = mods;
  queue_window_event(state, WindowEvent::ModifiersChanged{mods});
}

double view_scale_factor(const ViewState& state) {
  const ObjcRef window = state.load_window();
  return ns::window::backing_scale_factor(window.get());
}

ViewState& view_state(id view) {
  ViewState* state = state_slot(view);
  // A null slot means init never stored a state or dealloc has already cleared it.
  if (state == nullptr) panic("a ZorvView without its state");
  return *state;
}

Class zorv_view_class() {
  // The function-local static runs the lambda once, so the class pair is allocated and registered
  // a single time.
  static const Class cls = [] {
    Class c = declare::allocate(objc::cls<"NSView">(), "ZorvView");
    declare::ivar<ViewState*>(c, "zorvState");
    declare::ivar<id>(c, "markedText");
    Protocol* text_input = objc_getProtocol("NSTextInputClient");
    if (text_input == nullptr) panic("the protocol NSTextInputClient is missing");
    declare::must(class_addProtocol(c, text_input), "NSTextInputClient");
    declare::method(c, "dealloc", &view_dealloc);
    declare::method(c, "initWithZorv:", &view_init_with_zorv);
    declare::method(c, "viewDidMoveToWindow", &view_did_move_to_window);
    declare::method(c, "frameDidChange:", &frame_did_change);
    declare::method(c, "drawRect:", &view_draw_rect);
    declare::method(c, "acceptsFirstResponder", &answer_yes);
    declare::method(c, "acceptsFirstMouse:", &answer_yes_for);
    declare::method(c, "touchBar", &no_touch_bar);
    declare::method(c, "resetCursorRects", &reset_cursor_rects);
    // Every "other" button is reported as Middle.
    declare::method(c, "mouseDown:", &button_handler<&MouseButton::Left, ElementState::Pressed>);
    declare::method(c, "mouseUp:", &button_handler<&MouseButton::Left, ElementState::Released>);
    declare::method(c, "rightMouseDown:", &button_handler<&MouseButton::Right, ElementState::Pressed>);
    declare::method(c, "rightMouseUp:", &button_handler<&MouseButton::Right, ElementState::Released>);
    declare::method(c, "otherMouseDown:", &button_handler<&MouseButton::Middle, ElementState::Pressed>);
    declare::method(c, "otherMouseUp:", &button_handler<&MouseButton::Middle, ElementState::Released>);
    // Drags share the motion handler, so they produce CursorMoved only.
    declare::method(c, "mouseMoved:", &moved);
    declare::method(c, "mouseDragged:", &moved);
    declare::method(c, "rightMouseDragged:", &moved);
    declare::method(c, "otherMouseDragged:", &moved);
    declare::method(c, "mouseEntered:", &mouse_entered);
    declare::method(c, "mouseExited:", &mouse_exited);
    declare::method(c, "scrollWheel:", &scroll_wheel);
    declare::method(c, "pressureChangeWithEvent:", &pressure_change);
    add_keyboard_methods(c, &answer_yes_for);
    // Ivars cannot be added once a class pair is registered, so registration comes after every
    // declaration.
    objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

id new_zorv_view(std::unique_ptr<ViewState> state) {
  // `release()` passes the raw pointer to init, which either stores it in the view or deletes it.
  return msg_send<id>(ns::object::alloc(zorv_view_class()), objc::sel<"initWithZorv:">(), state.release());
}

}  // namespace zorv
