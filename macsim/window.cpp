// NSView and NSWindow: the basics the shell builds on. Frames are in AppKit's
// coordinates (origin at the bottom left, y upwards); a titled window's frame
// is its content rectangle plus a title bar.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "macsim/internal.hpp"

namespace macsim {

namespace {

// A titled window without a full-size content view is this much taller than its content. For
// example, 400x300 of content gives a 400x328 frame.
constexpr CGFloat kTitleBarHeight = 28;

Class g_view, g_window, g_button;

// The frame is in the superview's coordinates, and convertPoint:fromView: adds up these origins.
// window is set only on a content view; other views find their window by walking up through
// superview.
struct ViewData {
  NSRect frame{};
  id superview = nullptr;     // not retained
  std::vector<id> subviews;   // retained
  id window = nullptr;        // set on a window's content view; not retained
  bool hidden = false;
  bool needs_display = false;
  bool posts_frame_changes = false;
  bool wants_layer = false;
  bool wants_best_resolution = false;
  // Each cursor is retained when added, and released by discard_cursor_rects, by a rebuild or by
  // dealloc.
  std::vector<std::pair<NSRect, id>> cursor_rects;  // cursors retained
};
StateSlot<ViewData> g_view_state;

// A title-bar button: which one it is and whether it takes clicks.
struct ButtonData {
  NSWindowButton kind = 0;
  bool enabled = true;
  id window = nullptr;  // not retained
};
StateSlot<ButtonData> g_button_state;

// Index i in this list is index i in WindowData::buttons and is button i along the bar. The bar is
// built at x = 7 + 20 * i, so the zoom button (i = 2) sits at 47.
constexpr NSWindowButton kButtonKinds[] = {NSWindowCloseButton, NSWindowMiniaturizeButton, NSWindowZoomButton,
                                           NSWindowFullScreenButton};
constexpr CGFloat kButtonSpacing = 20;

// The frame is in screen coordinates. first_responder is the window itself or a responder it was
// given, never nil once set up. user_frame holds a frame only while a zoom can be undone.
struct WindowData {
  NSRect frame{};
  NSWindowStyleMask style = 0;
  id title = nullptr;         // retained
  id content_view = nullptr;  // retained
  id delegate = nullptr;      // not retained
  id first_responder = nullptr;    // not retained
  id initial_responder = nullptr;  // not retained
  NSInteger number = 0;
  NSWindowLevel level = 0;
  bool visible = false;
  bool miniaturized = false;
  std::optional<NSRect> user_frame;  // the frame before zoom: went to the standard frame
  bool can_hide = true;
  bool released_when_closed = true;
  bool accepts_mouse_moved = false;
  bool closed = false;
  id mouse_down_view = nullptr;  // not retained
  // The title bar's buttons: a container view holding a bar view holding the
  // four standard buttons, present while the window has a title bar.
  id button_container = nullptr;  // retained
  id buttons[4] = {};             // retained by their bar view
  // Attributes the window keeps for the system (read back by the driver).
  bool titlebar_transparent = false;
  NSInteger title_visibility = 0;
  bool movable_by_background = false;
  NSUInteger sharing_type = 1;
  NSSize resize_increments{1, 1};
  id parent = nullptr;          // not retained
  std::vector<id> children;     // not retained; a closing child leaves the list
  id tabbing_identifier = nullptr;  // retained
  bool has_shadow = true;
  bool opaque = true;
  id background_color = nullptr;  // retained; nil is the system's window colour
  NSSize min_size{0, 0};
  // With no maximum set, the standard frame and user resizing are limited only by the screen and
  // the minimum size.
  NSSize max_size{FLT_MAX, FLT_MAX};
  std::vector<std::string> dragged_types;
  NSUInteger collection_behavior = 0;
  int window_drags = 0;
  std::vector<std::string> key_view_selections;  // "next", "previous"
};
StateSlot<WindowData> g_window_state;

std::mutex g_list_lock;
// The key window and the tabbing setting are kept outside g_list_lock and are changed without it.
std::vector<id> g_windows;  // alive and not closed, in creation order
id g_key_window = nullptr;
NSInteger g_next_number = 1;
bool g_automatic_tabbing = true;  // a class-wide setting

// Tracking rectangles: the owner hears mouseEntered: and mouseExited: as the
// pointer's motion crosses the rectangle (in its view's coordinates).
struct TrackingRect {
  NSInteger tag = 0;
  id view = nullptr;   // not retained; forgotten when the view goes
  NSRect rect{};
  id owner = nullptr;  // not retained
  // Tracks which side of the rectangle the pointer was last on. A crossing is only reported when a
  // motion changes this flag.
  bool inside = false;
};
std::vector<TrackingRect> g_tracking;
// Tags start at 1 and keep increasing, and reset_windows does not restart them, so a tag is not
// handed out twice.
NSInteger g_next_tracking_tag = 1;

ViewData& view(id v) { return g_view_state.of(v); }
WindowData& win(id w) { return g_window_state.of(w); }

// A nil object responds to nothing, so a window without a delegate skips the delegate call.
bool responds(id object, SEL sel) { return object != nullptr && class_respondsToSelector(object_getClass(object), sel); }

// Tells the delegate (when it listens) and the default center.
void notify(id window, SEL delegate_sel, const char* name) {
  id n = new_notification(make_string(name), window);
  id delegate = win(window).delegate;
  if (responds(delegate, delegate_sel)) msg_send<void>(delegate, delegate_sel, n);
  ns::notification_center::post_notification_name(ns::notification_center::default_center(), make_string(name),
                                                  window);
  objc_release(n);
}

// For example, a 400x328 frame gives 400x300 of content at the same origin. Frames shorter than
// the title bar give a height of 0, not a negative one.
NSRect content_for_frame(id w, NSRect f) {
  NSWindowStyleMask s = win(w).style;
  if ((s & NSWindowStyleMaskTitled) == 0 || (s & NSWindowStyleMaskFullSizeContentView) != 0) return f;
  return {f.origin, {f.size.width, std::max<CGFloat>(0, f.size.height - kTitleBarHeight)}};
}

NSRect frame_for_content(id w, NSRect c) {
  NSWindowStyleMask s = win(w).style;
  if ((s & NSWindowStyleMaskTitled) == 0 || (s & NSWindowStyleMaskFullSizeContentView) != 0) return c;
  return {c.origin, {c.size.width, c.size.height + kTitleBarHeight}};
}

// Setting an equal frame does nothing, so no frame-change notification is posted for it.
void set_view_frame(id v, NSRect r) {
  ViewData& d = view(v);
  if (NSEqualRects(d.frame, r)) return;
  d.frame = r;
  if (d.posts_frame_changes) {
    ns::notification_center::post_notification_name(ns::notification_center::default_center(),
                                                    NSViewFrameDidChangeNotification, v);
  }
}

// The content view always sits at the window's origin (0, 0), with the content size, so window
// coordinates and content-view coordinates are the same.
void layout_content(id w) {
  WindowData& d = win(w);
  if (d.content_view == nullptr) return;
  NSRect c = content_for_frame(w, d.frame);
  set_view_frame(d.content_view, {{0, 0}, c.size});
}

// The title bar's button container reaches across the top of the frame, in
// window coordinates; AppKit lays it out again whenever the frame changes.
void layout_title_bar(id w) {
  WindowData& d = win(w);
  if (d.button_container == nullptr) return;
  NSSize s = d.frame.size;
  set_view_frame(d.button_container, {{0, s.height - kTitleBarHeight}, {s.width, kTitleBarHeight}});
  // The first button's superview is the bar view that holds all four buttons.
  set_view_frame(view(d.buttons[0]).superview, {{0, 0}, {s.width, kTitleBarHeight}});
}

// Buttons take clicks as the style allows: close when closable, miniaturise
// when miniaturizable, zoom and full screen when resizable.
void enable_buttons_for_style(id w) {
  WindowData& d = win(w);
  if (d.button_container == nullptr) return;
  const NSWindowStyleMask s = d.style;
  g_button_state.of(d.buttons[0]).enabled = (s & NSWindowStyleMaskClosable) != 0;
  g_button_state.of(d.buttons[1]).enabled = (s & NSWindowStyleMaskMiniaturizable) != 0;
  g_button_state.of(d.buttons[2]).enabled = (s & NSWindowStyleMaskResizable) != 0;
  g_button_state.of(d.buttons[3]).enabled = (s & NSWindowStyleMaskResizable) != 0;
}

// The buttons lose their window before the container is released. A button that is still retained
// elsewhere then ignores performClick: and cannot reach a window it no longer belongs to.
void drop_title_bar(id w) {
  WindowData& d = win(w);
  if (d.button_container == nullptr) return;
  for (id& b : d.buttons) {
    g_button_state.of(b).window = nullptr;
    b = nullptr;
  }
  objc_release(std::exchange(d.button_container, nullptr));
}

// A titled window has the button container; a window without a title bar has none.
void update_title_bar(id w) {
  WindowData& d = win(w);
  if ((d.style & NSWindowStyleMaskTitled) == 0) {
    drop_title_bar(w);
    return;
  }
  if (d.button_container == nullptr) {
    id container = ns::view::init_with_frame(ns::object::alloc(g_view), NSRect{});
    id bar = ns::view::init_with_frame(ns::object::alloc(g_view), NSRect{});
    ns::view::add_subview(container, bar);
    objc_release(bar);
    for (std::size_t i = 0; i < 4; ++i) {
      id b = ns::view::init_with_frame(ns::object::alloc(g_button),
                                       NSRect{{7 + kButtonSpacing * static_cast<CGFloat>(i), 6}, {14, 16}});
      g_button_state.of(b).kind = kButtonKinds[i];
      g_button_state.of(b).window = w;
      ns::view::add_subview(bar, b);
      objc_release(b);
      d.buttons[i] = b;
    }
    d.button_container = container;
  }
  enable_buttons_for_style(w);
  layout_title_bar(w);
}

// The frame zoom: gives the window: the visible part of its screen (or of the
// main screen), within the window's maximum size, its top-left corner at the
// visible part's top-left corner.
std::optional<NSRect> standard_frame(id w) {
  const WindowData& d = win(w);
  id screen = screen_for_rect(d.frame);
  if (screen == nullptr) screen = main_screen_now();
  if (screen == nullptr) return std::nullopt;
  const NSRect v = ns::screen::visible_frame(screen);
  const NSSize size{std::min(v.size.width, d.max_size.width), std::min(v.size.height, d.max_size.height)};
  return NSRect{{v.origin.x, v.origin.y + v.size.height - size.height}, size};
}

// Layout and notifications follow only what actually changed: a resize lays out the content and
// title bar and is announced before a move. An equal frame sends nothing.
void set_window_frame(id w, NSRect r) {
  WindowData& d = win(w);
  bool moved = !NSEqualPoints(d.frame.origin, r.origin);
  bool resized = !NSEqualSizes(d.frame.size, r.size);
  d.frame = r;
  if (resized) layout_content(w);
  if (resized) layout_title_bar(w);
  if (resized) notify(w, objc::sel<"windowDidResize:">(), "NSWindowDidResizeNotification");
  if (moved) notify(w, objc::sel<"windowDidMove:">(), "NSWindowDidMoveNotification");
}

void resign_key(id w) {
  if (g_key_window != w) return;
  g_key_window = nullptr;
  notify(w, objc::sel<"windowDidResignKey:">(), "NSWindowDidResignKeyNotification");
}

// Untitled windows refuse to become key through canBecomeKeyWindow. The initial first responder is
// applied only while the window is still its own first responder, so a responder chosen earlier is
// kept.
void become_key(id w) {
  if (g_key_window == w) return;
  if (!msg_send<BOOL>(w, objc::sel<"canBecomeKeyWindow">())) return;
  if (g_key_window != nullptr) resign_key(g_key_window);
  g_key_window = w;
  WindowData& d = win(w);
  if (d.first_responder == w && d.initial_responder != nullptr) {
    msg_send<BOOL>(w, objc::sel<"makeFirstResponder:">(), d.initial_responder);
  }
  notify(w, objc::sel<"windowDidBecomeKey:">(), "NSWindowDidBecomeKeyNotification");
}

// The deepest visible view under `p` (window coordinates), or nil.
id hit_test(id v, NSPoint p) {
  if (v == nullptr || view(v).hidden) return nullptr;
  NSRect f = view(v).frame;
  if (!NSPointInRect(p, f)) return nullptr;
  NSPoint local{p.x - f.origin.x, p.y - f.origin.y};
  auto& subs = view(v).subviews;
  for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
    if (id hit = hit_test(*it, local)) return hit;
  }
  return v;
}

// A nil target, for example a click outside every view, drops the event.
void send(id target, const char* name, id event) {
  if (target != nullptr) msg_send<void>(target, sel_registerName(name), event);
}

bool is_motion(NSEventType type) {
  return type == NSEventTypeMouseMoved || type == NSEventTypeLeftMouseDragged ||
         type == NSEventTypeRightMouseDragged || type == NSEventTypeOtherMouseDragged;
}

// Crossings of the window's tracking rectangles by a pointer motion.
void track_motion(id window, id event) {
  const NSPoint in_window = ns::event::location_in_window(event);
  std::vector<std::pair<id, bool>> crossings;  // owner, entered
  for (TrackingRect& t : g_tracking) {
    if (msg_send<id>(t.view, objc::sel<"window">()) != window) continue;
    const NSPoint p = ns::view::convert_point_from_view(t.view, in_window, nil);
    const bool inside = NSPointInRect(p, t.rect);
    if (inside == t.inside) continue;
    t.inside = inside;
    crossings.emplace_back(t.owner, inside);
  }
  for (auto [owner, entered] : crossings) {
    EventData d;
    d.type = entered ? NSEventTypeMouseEntered : NSEventTypeMouseExited;
    d.location = in_window;
    d.window = window;
    d.modifier_flags = ns::event::modifier_flags(event);
    d.timestamp = ns::event::timestamp(event);
    id e = new_event(d);
    msg_send<void>(owner, entered ? objc::sel<"mouseEntered:">() : objc::sel<"mouseExited:">(), e);
    objc_release(e);
  }
}

// Keyboard events go to the first responder, or to the window when there is none. Mouse events go
// to the view under the pointer. Motion is checked against tracking rectangles before it is
// dispatched, even when mouseMoved: is not sent.
void window_send_event(id self, id event) {
  WindowData& d = win(self);
  NSEventType type = ns::event::type(event);
  if (is_motion(type)) track_motion(self, event);
  id responder = d.first_responder != nullptr ? d.first_responder : self;
  switch (type) {
    case NSEventTypeKeyDown:
      // Command-period is the system's cancel key: it becomes cancelOperation:.
      if ((ns::event::modifier_flags(event) & NSEventModifierFlagCommand) != 0 &&
          string_value(ns::event::characters_ignoring_modifiers(event)) == "." &&
          responds(responder, objc::sel<"cancelOperation:">())) {
        send(responder, "cancelOperation:", event);
        return;
      }
      send(responder, "keyDown:", event);
      return;
    case NSEventTypeKeyUp: send(responder, "keyUp:", event); return;
    case NSEventTypeFlagsChanged: send(responder, "flagsChanged:", event); return;
    case NSEventTypeMouseMoved:
      if (d.accepts_mouse_moved) send(responder, "mouseMoved:", event);
      return;
    default: break;
  }
  NSPoint p = ns::event::location_in_window(event);
  // A window without a content view hits nothing, so every mouse event below is dropped.
  id hit = hit_test(d.content_view, p);
  switch (type) {
    case NSEventTypeLeftMouseDown:
      // The window becomes key before the view hears the click, so mouseDown: already sees it as
      // key.
      become_key(self);
      d.mouse_down_view = hit;
      send(hit, "mouseDown:", event);
      return;
    // Left mouse-up and left-drag events go to the view that took the last left mouse-down, even
    // when the pointer has left it, and to the hit view only when there is none.
    case NSEventTypeLeftMouseUp: send(d.mouse_down_view != nullptr ? d.mouse_down_view : hit, "mouseUp:", event); return;
    case NSEventTypeLeftMouseDragged:
      send(d.mouse_down_view != nullptr ? d.mouse_down_view : hit, "mouseDragged:", event);
      return;
    case NSEventTypeRightMouseDown: send(hit, "rightMouseDown:", event); return;
    case NSEventTypeRightMouseUp: send(hit, "rightMouseUp:", event); return;
    case NSEventTypeRightMouseDragged: send(hit, "rightMouseDragged:", event); return;
    case NSEventTypeOtherMouseDown: send(hit, "otherMouseDown:", event); return;
    case NSEventTypeOtherMouseUp: send(hit, "otherMouseUp:", event); return;
    case NSEventTypeOtherMouseDragged: send(hit, "otherMouseDragged:", event); return;
    case NSEventTypeScrollWheel: send(hit, "scrollWheel:", event); return;
    case NSEventTypePressure: send(hit, "pressureChangeWithEvent:", event); return;
    default: return;
  }
}

void remove_from_list(id w) {
  std::lock_guard lock(g_list_lock);
  g_windows.erase(std::remove(g_windows.begin(), g_windows.end(), w), g_windows.end());
}

// Children are not retained by their parent: a closing or freed window
// leaves its parent's list and frees its own children of it.
void detach_family_parent(id w) {
  WindowData& d = win(w);
  if (d.parent == nullptr) return;
  auto& siblings = win(d.parent).children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), w), siblings.end());
  d.parent = nullptr;
}

// Both directions are cut: the window leaves its parent's list, and each child forgets this window
// as its parent.
void detach_family(id w) {
  WindowData& d = win(w);
  detach_family_parent(w);
  for (id child : d.children) win(child).parent = nullptr;
  d.children.clear();
}

void declare_button(Class cls) {
  g_button_state.add_to(cls, "_button");
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    g_button_state.destroy(self);
    super_dealloc(self, g_button);
  });
  objc::add_method(cls, "isEnabled", +[](id self, SEL) -> BOOL { return g_button_state.of(self).enabled; });
  objc::add_method(cls, "setEnabled:", +[](id self, SEL, BOOL flag) { g_button_state.of(self).enabled = flag; });
  // A click: what each standard button asks of its window.
  objc::add_method(cls, "performClick:", +[](id self, SEL, id) {
    const ButtonData& b = g_button_state.of(self);
    if (!b.enabled || b.window == nullptr || view(self).hidden) return;
    switch (b.kind) {
      case NSWindowCloseButton: msg_send<void>(b.window, objc::sel<"performClose:">(), self); return;
      case NSWindowMiniaturizeButton: msg_send<void>(b.window, objc::sel<"miniaturize:">(), self); return;
      case NSWindowZoomButton: msg_send<void>(b.window, objc::sel<"zoom:">(), self); return;
      default: return;
    }
  });
}

void declare_window_attributes(Class cls) {
  // Returns nil when the window has no title bar or when the kind is not one of the four standard
  // buttons.
  objc::add_method(cls, "standardWindowButton:", +[](id self, SEL, NSUInteger kind) -> id {
    WindowData& d = win(self);
    if (d.button_container == nullptr) return nullptr;
    for (std::size_t i = 0; i < 4; ++i) {
      if (kButtonKinds[i] == kind) return d.buttons[i];
    }
    return nullptr;
  });
  objc::add_method(cls, "isResizable", +[](id self, SEL) -> BOOL { return (win(self).style & NSWindowStyleMaskResizable) != 0; });
  objc::add_method(cls, "isMiniaturizable",
                   +[](id self, SEL) -> BOOL { return (win(self).style & NSWindowStyleMaskMiniaturizable) != 0; });
  objc::add_method(cls, "hasCloseBox", +[](id self, SEL) -> BOOL { return (win(self).style & NSWindowStyleMaskClosable) != 0; });
  // The close button's action: the delegate may refuse.
  objc::add_method(cls, "performClose:", +[](id self, SEL, id) {
    id delegate = win(self).delegate;
    SEL should = objc::sel<"windowShouldClose:">();
    if (responds(delegate, should) && !msg_send<BOOL>(delegate, should, self)) return;
    msg_send<void>(self, objc::sel<"close">());
  });
  objc::add_method(cls, "titlebarAppearsTransparent", +[](id self, SEL) -> BOOL { return win(self).titlebar_transparent; });
  objc::add_method(cls, "setTitlebarAppearsTransparent:",
                   +[](id self, SEL, BOOL flag) { win(self).titlebar_transparent = flag; });
  objc::add_method(cls, "titleVisibility", +[](id self, SEL) { return win(self).title_visibility; });
  objc::add_method(cls, "setTitleVisibility:", +[](id self, SEL, NSInteger v) { win(self).title_visibility = v; });
  objc::add_method(cls, "isMovableByWindowBackground",
                   +[](id self, SEL) -> BOOL { return win(self).movable_by_background; });
  objc::add_method(cls, "setMovableByWindowBackground:",
                   +[](id self, SEL, BOOL flag) { win(self).movable_by_background = flag; });
  objc::add_method(cls, "performWindowDragWithEvent:", +[](id self, SEL, id) { ++win(self).window_drags; });
  objc::add_method(cls, "sharingType", +[](id self, SEL) { return win(self).sharing_type; });
  objc::add_method(cls, "setSharingType:", +[](id self, SEL, NSUInteger t) { win(self).sharing_type = t; });
  objc::add_method(cls, "resizeIncrements", +[](id self, SEL) { return win(self).resize_increments; });
  objc::add_method(cls, "setResizeIncrements:", +[](id self, SEL, NSSize s) { win(self).resize_increments = s; });
  // The child first leaves any earlier parent, including this window, so adding the same child
  // twice leaves it in the list once. A window cannot be its own child.
  objc::add_method(cls, "addChildWindow:ordered:", +[](id self, SEL, id child, NSInteger) {
    if (child == nullptr || child == self) return;
    detach_family_parent(child);
    win(child).parent = self;
    win(self).children.push_back(child);
  });
  // Only this window's own child is detached; any other window passed in is left alone.
  objc::add_method(cls, "removeChildWindow:", +[](id self, SEL, id child) {
    if (child == nullptr || win(child).parent != self) return;
    detach_family_parent(child);
  });
  objc::add_method(cls, "parentWindow", +[](id self, SEL) { return win(self).parent; });
  objc::add_method(cls, "childWindows", +[](id self, SEL) { return objc_autorelease(new_array(win(self).children)); });
  objc::add_method(meta(cls), "allowsAutomaticWindowTabbing", +[](id, SEL) -> BOOL { return g_automatic_tabbing; });
  objc::add_method(meta(cls), "setAllowsAutomaticWindowTabbing:",
                   +[](id, SEL, BOOL flag) { g_automatic_tabbing = flag; });
  objc::add_method(cls, "tabbingIdentifier", +[](id self, SEL) { return win(self).tabbing_identifier; });
  // Keeps its own string copy, so later changes to a mutable argument do not affect the window.
  objc::add_method(cls, "setTabbingIdentifier:", +[](id self, SEL, id text) {
    id copy = new_string(string_value(text));
    objc_release(win(self).tabbing_identifier);
    win(self).tabbing_identifier = copy;
  });
  objc::add_method(cls, "hasShadow", +[](id self, SEL) -> BOOL { return win(self).has_shadow; });
  objc::add_method(cls, "setHasShadow:", +[](id self, SEL, BOOL flag) { win(self).has_shadow = flag; });
  objc::add_method(cls, "isOpaque", +[](id self, SEL) -> BOOL { return win(self).opaque; });
  objc::add_method(cls, "setOpaque:", +[](id self, SEL, BOOL flag) { win(self).opaque = flag; });
  objc::add_method(cls, "backgroundColor", +[](id self, SEL) { return win(self).background_color; });
  // The new colour is retained before the old one is released, so passing the current colour does
  // not free it.
  objc::add_method(cls, "setBackgroundColor:", +[](id self, SEL, id color) {
    objc_retain(color);
    objc_release(win(self).background_color);
    win(self).background_color = color;
  });
  objc::add_method(cls, "minSize", +[](id self, SEL) { return win(self).min_size; });
  objc::add_method(cls, "setMinSize:", +[](id self, SEL, NSSize s) { win(self).min_size = s; });
  objc::add_method(cls, "maxSize", +[](id self, SEL) { return win(self).max_size; });
  objc::add_method(cls, "setMaxSize:", +[](id self, SEL, NSSize s) { win(self).max_size = s; });
  // Names already registered are skipped, and the list keeps the order in which names were first
  // registered.
  objc::add_method(cls, "registerForDraggedTypes:", +[](id self, SEL, id types) {
    auto& list = win(self).dragged_types;
    for (id t : array_elements(types)) {
      std::string name = string_value(t);
      if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
    }
  });
  objc::add_method(cls, "unregisterDraggedTypes", +[](id self, SEL) { win(self).dragged_types.clear(); });
  objc::add_method(cls, "selectNextKeyView:", +[](id self, SEL, id) { win(self).key_view_selections.push_back("next"); });
  objc::add_method(cls, "selectPreviousKeyView:",
                   +[](id self, SEL, id) { win(self).key_view_selections.push_back("previous"); });
  objc::add_method(cls, "collectionBehavior", +[](id self, SEL) { return win(self).collection_behavior; });
  objc::add_method(cls, "setCollectionBehavior:",
                   +[](id self, SEL, NSUInteger behavior) { win(self).collection_behavior = behavior; });
}

void discard_cursor_rects(ViewData& d) {
  for (auto& [rect, cursor] : d.cursor_rects) objc_release(cursor);
  d.cursor_rects.clear();
}

// The view's cursor rectangles are built again: dropped, then the view is
// asked for them.
void rebuild_cursor_rects(id v) {
  discard_cursor_rects(view(v));
  objc::AutoreleasePool pool;
  msg_send<void>(v, objc::sel<"resetCursorRects">());
}

void declare_view(Class cls) {
  belongs_to_main_thread(cls);
  g_view_state.add_to(cls, "_view");
  objc::add_method(cls, "init", +[](id self, SEL) {
    return msg_send<id>(self, objc::sel<"initWithFrame:">(), NSRect{});
  });
  objc::add_method(cls, "initWithFrame:", +[](id self, SEL, NSRect frame) {
    view(self).frame = frame;
    return self;
  });
  // Subviews forget this view and lose the reference it held. Tracking rectangles that were on
  // this view or owned by it are dropped, so no later motion sends to a freed object.
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    if (ViewData* d = g_view_state.peek(self)) {
      for (id s : d->subviews) {
        view(s).superview = nullptr;
        objc_release(s);
      }
    }
    g_tracking.erase(std::remove_if(g_tracking.begin(), g_tracking.end(),
                                    [self](const TrackingRect& t) { return t.view == self || t.owner == self; }),
                     g_tracking.end());
    if (ViewData* d = g_view_state.peek(self)) discard_cursor_rects(*d);
    g_view_state.destroy(self);
    drawing_forget(self);
    super_dealloc(self, g_view);
  });
  objc::add_method(cls, "frame", +[](id self, SEL) { return view(self).frame; });
  objc::add_method(cls, "setFrame:", +[](id self, SEL, NSRect r) { set_view_frame(self, r); });
  objc::add_method(cls, "setFrameOrigin:", +[](id self, SEL, NSPoint p) {
    set_view_frame(self, {p, view(self).frame.size});
  });
  objc::add_method(cls, "setFrameSize:", +[](id self, SEL, NSSize s) {
    set_view_frame(self, {view(self).frame.origin, s});
  });
  // Bounds and visible rect are always the frame's size at origin (0, 0): no scrolling and no
  // clipping are modelled.
  objc::add_method(cls, "bounds", +[](id self, SEL) { return NSRect{{0, 0}, view(self).frame.size}; });
  objc::add_method(cls, "visibleRect", +[](id self, SEL) { return NSRect{{0, 0}, view(self).frame.size}; });
  objc::add_method(cls, "isFlipped", +[](id, SEL) -> BOOL { return NO; });
  objc::add_method(cls, "superview", +[](id self, SEL) { return view(self).superview; });
  objc::add_method(cls, "subviews", +[](id self, SEL) { return objc_autorelease(new_array(view(self).subviews)); });
  // The child is retained before removeFromSuperview releases its old parent's reference, so a
  // child held only by that parent survives the move. Adding a child again to the same parent
  // moves it to the end, which is the top for hit testing.
  objc::add_method(cls, "addSubview:", +[](id self, SEL, id child) {
    if (child == nullptr || child == self) return;
    objc_retain(child);
    msg_send<void>(child, objc::sel<"removeFromSuperview">());
    view(child).superview = self;
    view(self).subviews.push_back(child);
    ns::responder::set_next_responder(child, self);
  });
  // Releases the reference the superview held, so a view with no other owner is freed here.
  objc::add_method(cls, "removeFromSuperview", +[](id self, SEL) {
    id parent = view(self).superview;
    if (parent == nullptr) return;
    auto& subs = view(parent).subviews;
    subs.erase(std::remove(subs.begin(), subs.end(), self), subs.end());
    view(self).superview = nullptr;
    objc_release(self);
  });
  objc::add_method(cls, "window", +[](id self, SEL) -> id {
    for (id v = self; v != nullptr; v = view(v).superview) {
      if (view(v).window != nullptr) return view(v).window;
    }
    return nullptr;
  });
  objc::add_method(cls, "isHidden", +[](id self, SEL) -> BOOL { return view(self).hidden; });
  objc::add_method(cls, "setHidden:", +[](id self, SEL, BOOL hidden) { view(self).hidden = hidden; });
  objc::add_method(cls, "needsDisplay", +[](id self, SEL) -> BOOL { return view(self).needs_display; });
  objc::add_method(cls, "setNeedsDisplay:", +[](id self, SEL, BOOL flag) { view(self).needs_display = flag; });
  objc::add_method(cls, "drawRect:", +[](id, SEL, NSRect) {});
  // drawing_end runs from a destructor, so it pairs with drawing_begin even if drawRect: throws.
  // It runs after the subviews have drawn inside this view's session. The subview list is copied,
  // so drawRect: can change the hierarchy.
  objc::add_method(cls, "display", +[](id self, SEL) {
    if (view(self).hidden) return;
    drawing_begin(self);
    struct End {
      id v;
      ~End() { drawing_end(v); }
    } end{self};
    msg_send<void>(self, objc::sel<"drawRect:">(), NSRect{{0, 0}, view(self).frame.size});
    view(self).needs_display = false;
    std::vector<id> subs = view(self).subviews;
    for (id s : subs) msg_send<void>(s, objc::sel<"display">());
  });
  objc::add_method(cls, "viewDidMoveToWindow", +[](id, SEL) {});
  objc::add_method(cls, "resetCursorRects", +[](id, SEL) {});
  objc::add_method(cls, "addCursorRect:cursor:", +[](id self, SEL, NSRect rect, id cursor) {
    if (cursor == nullptr) fatal("-[NSView addCursorRect:cursor:]: nil cursor");
    view(self).cursor_rects.emplace_back(rect, objc_retain(cursor));
  });
  objc::add_method(cls, "discardCursorRects", +[](id self, SEL) { discard_cursor_rects(view(self)); });
  objc::add_method(cls, "addTrackingRect:owner:userData:assumeInside:",
                   +[](id self, SEL, NSRect rect, id owner, void*, BOOL assume_inside) -> NSInteger {
                     TrackingRect t;
                     t.tag = g_next_tracking_tag++;
                     t.view = self;
                     t.rect = rect;
                     t.owner = owner;
                     t.inside = assume_inside;
                     g_tracking.push_back(t);
                     return t.tag;
                   });
  // A tag only removes a rectangle that belongs to this view.
  objc::add_method(cls, "removeTrackingRect:", +[](id self, SEL, NSInteger tag) {
    g_tracking.erase(std::remove_if(g_tracking.begin(), g_tracking.end(),
                                    [&](const TrackingRect& t) { return t.tag == tag && t.view == self; }),
                     g_tracking.end());
  });
  objc::add_method(cls, "setWantsLayer:", +[](id self, SEL, BOOL flag) { view(self).wants_layer = flag; });
  objc::add_method(cls, "wantsLayer", +[](id self, SEL) -> BOOL { return view(self).wants_layer; });
  objc::add_method(cls, "setWantsBestResolutionOpenGLSurface:",
                   +[](id self, SEL, BOOL flag) { view(self).wants_best_resolution = flag; });
  objc::add_method(cls, "wantsBestResolutionOpenGLSurface",
                   +[](id self, SEL) -> BOOL { return view(self).wants_best_resolution; });
  objc::add_method(cls, "setPostsFrameChangedNotifications:",
                   +[](id self, SEL, BOOL flag) { view(self).posts_frame_changes = flag; });
  objc::add_method(cls, "postsFrameChangedNotifications",
                   +[](id self, SEL) -> BOOL { return view(self).posts_frame_changes; });
  // Origins are added up all the way to the top of the hierarchy. For example, for a view at (10,
  // 20) in a content view at (0, 0), the window point (5, 5) becomes (-5, -15).
  objc::add_method(cls, "convertPoint:fromView:", +[](id self, SEL, NSPoint p, id from) {
    // Into window coordinates first (nil means the window), then down into this view.
    auto origin_in_window = [](id v) {
      NSPoint o{0, 0};
      for (; v != nullptr; v = view(v).superview) {
        o.x += view(v).frame.origin.x;
        o.y += view(v).frame.origin.y;
      }
      return o;
    };
    NSPoint in_window = p;
    if (from != nullptr) {
      NSPoint o = origin_in_window(from);
      in_window = {p.x + o.x, p.y + o.y};
    }
    NSPoint mine = origin_in_window(self);
    return NSPoint{in_window.x - mine.x, in_window.y - mine.y};
  });
}

void declare_window(Class cls) {
  belongs_to_main_thread(cls);
  g_window_state.add_to(cls, "_window");
  objc::add_method(cls, "initWithContentRect:styleMask:backing:defer:",
                   +[](id self, SEL, NSRect content, NSUInteger style, NSUInteger, BOOL) {
                     self = msg_send_super<id>(self, lookup_class("NSResponder"), objc::sel<"init">());
                     WindowData& d = win(self);
                     d.style = style;
                     d.frame = frame_for_content(self, content);
                     update_title_bar(self);
                     d.first_responder = self;
                     d.title = new_string("");
                     {
                       std::lock_guard lock(g_list_lock);
                       d.number = g_next_number++;
                       g_windows.push_back(self);
                     }
                     id v = msg_send<id>(msg_send<id>(g_view, objc::sel<"alloc">()), objc::sel<"initWithFrame:">(),
                                         NSRect{{0, 0}, content.size});
                     msg_send<void>(self, objc::sel<"setContentView:">(), v);
                     objc_release(v);
                     return self;
                   });
  // Leaves the window list and key status first, so the window cannot be found while its state is
  // being torn down.
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    remove_from_list(self);
    if (g_key_window == self) g_key_window = nullptr;
    if (WindowData* d = g_window_state.peek(self)) {
      detach_family(self);
      drop_title_bar(self);
      if (d->content_view != nullptr) view(d->content_view).window = nullptr;
      objc_release(d->content_view);
      objc_release(d->title);
      objc_release(d->tabbing_identifier);
      objc_release(d->background_color);
    }
    g_window_state.destroy(self);
    window_fullscreen_forget(self);
    super_dealloc(self, g_window);
  });
  objc::add_method(cls, "frame", +[](id self, SEL) { return win(self).frame; });
  objc::add_method(cls, "setFrame:display:", +[](id self, SEL, NSRect r, BOOL) { set_window_frame(self, r); });
  objc::add_method(cls, "setFrame:display:animate:",
                   +[](id self, SEL, NSRect r, BOOL, BOOL) { set_window_frame(self, r); });
  objc::add_method(cls, "setFrameOrigin:", +[](id self, SEL, NSPoint p) {
    set_window_frame(self, {p, win(self).frame.size});
  });
  objc::add_method(cls, "setFrameTopLeftPoint:", +[](id self, SEL, NSPoint p) {
    NSSize s = win(self).frame.size;
    set_window_frame(self, {{p.x, p.y - s.height}, s});
  });
  // For example, a frame at (100, 100) of 400x328 given a 500x400 content becomes 500x428 at y =
  // 100 + 328 - 428 = 0, so its top stays at 428.
  objc::add_method(cls, "setContentSize:", +[](id self, SEL, NSSize s) {
    NSRect f = win(self).frame;
    NSRect c = frame_for_content(self, {f.origin, s});
    // The top edge stays where it is.
    c.origin.y = f.origin.y + f.size.height - c.size.height;
    set_window_frame(self, c);
  });
  objc::add_method(cls, "contentRectForFrameRect:", +[](id self, SEL, NSRect r) { return content_for_frame(self, r); });
  objc::add_method(cls, "frameRectForContentRect:", +[](id self, SEL, NSRect r) { return frame_for_content(self, r); });
  // For example, a 400x300 window on a visible frame of (0, 25, 1440, 875) goes to (520, 312.5).
  // Without a main screen, nothing moves.
  objc::add_method(cls, "center", +[](id self, SEL) {
    id screen = main_screen_now();
    if (screen == nullptr) return;
    NSRect v = ns::screen::visible_frame(screen);
    NSSize s = win(self).frame.size;
    set_window_frame(self, {{v.origin.x + (v.size.width - s.width) / 2, v.origin.y + (v.size.height - s.height) / 2}, s});
  });
  objc::add_method(cls, "contentView", +[](id self, SEL) { return win(self).content_view; });
  // The new view is retained before the old one is let go. The old view loses its window before it
  // hears viewDidMoveToWindow, and it stops being first responder only if it was the first
  // responder itself. The new view leaves any earlier superview, is laid out, is told, and has its
  // cursor rectangles rebuilt.
  objc::add_method(cls, "setContentView:", +[](id self, SEL, id v) {
    WindowData& d = win(self);
    if (v == d.content_view) return;
    objc_retain(v);
    if (id old = d.content_view; old != nullptr) {
      view(old).window = nullptr;
      if (d.first_responder == old) d.first_responder = self;
      d.content_view = nullptr;
      msg_send<void>(old, objc::sel<"viewDidMoveToWindow">());
      objc_release(old);
    }
    d.content_view = v;
    if (v != nullptr) {
      msg_send<void>(v, objc::sel<"removeFromSuperview">());
      view(v).window = self;
      ns::responder::set_next_responder(v, self);
      layout_content(self);
      msg_send<void>(v, objc::sel<"viewDidMoveToWindow">());
      rebuild_cursor_rects(v);
    }
  });
  objc::add_method(cls, "invalidateCursorRectsForView:", +[](id self, SEL, id v) {
    if (v != nullptr && msg_send<id>(v, objc::sel<"window">()) == self) rebuild_cursor_rects(v);
  });
  objc::add_method(cls, "delegate", +[](id self, SEL) { return win(self).delegate; });
  objc::add_method(cls, "setDelegate:", +[](id self, SEL, id d) { win(self).delegate = d; });
  objc::add_method(cls, "isVisible", +[](id self, SEL) -> BOOL { return win(self).visible && !win(self).miniaturized; });
  objc::add_method(cls, "isKeyWindow", +[](id self, SEL) -> BOOL { return g_key_window == self; });
  // Main status is the same as key status here: the key window is always the main window as well.
  objc::add_method(cls, "isMainWindow", +[](id self, SEL) -> BOOL { return g_key_window == self; });
  objc::add_method(cls, "canBecomeKeyWindow", +[](id self, SEL) -> BOOL {
    return (win(self).style & NSWindowStyleMaskTitled) != 0;
  });
  objc::add_method(cls, "canBecomeMainWindow", +[](id self, SEL) -> BOOL {
    return (win(self).style & NSWindowStyleMaskTitled) != 0;
  });
  // Showing a window does not make it key; makeKeyAndOrderFront: does.
  objc::add_method(cls, "orderFront:", +[](id self, SEL, id) {
    win(self).visible = true;
    win(self).closed = false;
  });
  objc::add_method(cls, "orderOut:", +[](id self, SEL, id) {
    win(self).visible = false;
    resign_key(self);
  });
  objc::add_method(cls, "makeKeyAndOrderFront:", +[](id self, SEL, id) {
    win(self).visible = true;
    win(self).closed = false;
    // A miniaturized window is shown again but stays non-key until it is deminiaturized.
    if (!win(self).miniaturized) become_key(self);
  });
  objc::add_method(cls, "makeKeyWindow", +[](id self, SEL) { become_key(self); });
  objc::add_method(cls, "miniaturize:", +[](id self, SEL, id) {
    if (win(self).miniaturized) return;
    win(self).miniaturized = true;
    resign_key(self);
    notify(self, objc::sel<"windowDidMiniaturize:">(), "NSWindowDidMiniaturizeNotification");
  });
  objc::add_method(cls, "deminiaturize:", +[](id self, SEL, id) {
    if (!win(self).miniaturized) return;
    win(self).miniaturized = false;
    win(self).visible = true;
    notify(self, objc::sel<"windowDidDeminiaturize:">(), "NSWindowDidDeminiaturizeNotification");
  });
  objc::add_method(cls, "isMiniaturized", +[](id self, SEL) -> BOOL { return win(self).miniaturized; });
  // zoom: toggles between the standard frame and the user's own frame (the
  // one the window had before it was zoomed).
  objc::add_method(cls, "zoom:", +[](id self, SEL, id) {
    WindowData& d = win(self);
    if (msg_send<BOOL>(self, objc::sel<"isZoomed">())) {
      if (d.user_frame) set_window_frame(self, *std::exchange(d.user_frame, std::nullopt));
      return;
    }
    const std::optional<NSRect> standard = standard_frame(self);
    if (!standard) return;
    d.user_frame = d.frame;
    set_window_frame(self, *standard);
  });
  // AppKit keeps no zoomed flag: a window is zoomed while its frame is its
  // standard frame, so a window the user resized after zooming is not zoomed
  // any more, and one that reached that frame by other means is.
  objc::add_method(cls, "isZoomed", +[](id self, SEL) -> BOOL {
    const std::optional<NSRect> standard = standard_frame(self);
    if (!standard) return NO;
    const NSRect f = win(self).frame;
    return std::abs(f.origin.x - standard->origin.x) < 1 && std::abs(f.origin.y - standard->origin.y) < 1 &&
           std::abs(f.size.width - standard->size.width) < 1 && std::abs(f.size.height - standard->size.height) < 1;
  });
  // Observers hear windowWillClose: while the window is still open. The retain is balanced by the
  // last autorelease. With released_when_closed set, the extra autorelease drops the window's own
  // reference when the local pool drains at the end of close, and that can free the window. A
  // second close returns early.
  objc::add_method(cls, "close", +[](id self, SEL) {
    WindowData& d = win(self);
    if (d.closed) return;
    objc::AutoreleasePool pool;
    objc_retain(self);
    notify(self, objc::sel<"windowWillClose:">(), "NSWindowWillCloseNotification");
    d.closed = true;
    d.visible = false;
    resign_key(self);
    remove_from_list(self);
    detach_family(self);
    if (d.released_when_closed) objc_autorelease(self);
    objc_autorelease(self);
  });
  objc::add_method(cls, "sendEvent:", +[](id self, SEL, id event) { window_send_event(self, event); });
  objc::add_method(cls, "title", +[](id self, SEL) { return win(self).title; });
  objc::add_method(cls, "setTitle:", +[](id self, SEL, id title) {
    WindowData& d = win(self);
    id copy = new_string(string_value(title));
    objc_release(d.title);
    d.title = copy;
  });
  objc::add_method(cls, "windowNumber", +[](id self, SEL) { return win(self).number; });
  objc::add_method(cls, "screen", +[](id self, SEL) { return screen_for_rect(win(self).frame); });
  objc::add_method(cls, "backingScaleFactor", +[](id self, SEL) -> CGFloat {
    id screen = screen_for_rect(win(self).frame);
    if (screen == nullptr) screen = main_screen_now();
    return screen == nullptr ? 1.0 : ns::screen::backing_scale_factor(screen);
  });
  objc::add_method(cls, "styleMask", +[](id self, SEL) { return win(self).style; });
  // Updating the title bar and laying out afterwards keeps the frame as it is, so adding a title
  // bar shrinks the content by 28 points and removing one grows it by as much.
  objc::add_method(cls, "setStyleMask:", +[](id self, SEL, NSUInteger style) {
    WindowData& d = win(self);
    // The full-screen bit is AppKit's own: it sets and clears it during its
    // full-screen transitions, and reports a mask that changes it at any other
    // time as unsupported (the window is then in an undefined state).
    if (((style ^ d.style) & NSWindowStyleMaskFullScreen) != 0 && !window_in_fullscreen_transition(self)) {
      fatal("-[NSWindow setStyleMask:] changed the full-screen bit outside a full-screen transition");
    }
    // Gaining or losing the title bar makes AppKit build a new frame view and
    // move the content view into it: the window becomes its own first
    // responder again, whoever was before.
    const bool frame_view_rebuilt = ((style ^ d.style) & NSWindowStyleMaskTitled) != 0;
    // The frame stays; the content area grows or shrinks by the decoration.
    d.style = style;
    if (frame_view_rebuilt) d.first_responder = self;
    update_title_bar(self);
    layout_content(self);
  });
  objc::add_method(cls, "canHide", +[](id self, SEL) -> BOOL { return win(self).can_hide; });
  objc::add_method(cls, "setCanHide:", +[](id self, SEL, BOOL flag) { win(self).can_hide = flag; });
  objc::add_method(cls, "isReleasedWhenClosed", +[](id self, SEL) -> BOOL { return win(self).released_when_closed; });
  objc::add_method(cls, "setReleasedWhenClosed:",
                   +[](id self, SEL, BOOL flag) { win(self).released_when_closed = flag; });
  objc::add_method(cls, "level", +[](id self, SEL) { return win(self).level; });
  objc::add_method(cls, "setLevel:", +[](id self, SEL, NSInteger level) { win(self).level = level; });
  objc::add_method(cls, "firstResponder", +[](id self, SEL) { return win(self).first_responder; });
  // Nil means the window itself, and the current first responder is kept without being asked
  // again. The old responder must resign first; if the new one then refuses, the window ends up as
  // its own first responder and the result is NO.
  objc::add_method(cls, "makeFirstResponder:", +[](id self, SEL, id responder) -> BOOL {
    WindowData& d = win(self);
    id target = responder != nullptr ? responder : self;
    if (d.first_responder == target) return YES;
    if (d.first_responder != nullptr && d.first_responder != self &&
        !msg_send<BOOL>(d.first_responder, objc::sel<"resignFirstResponder">())) {
      return NO;
    }
    if (target != self && !msg_send<BOOL>(target, objc::sel<"becomeFirstResponder">())) {
      d.first_responder = self;
      return NO;
    }
    d.first_responder = target;
    return YES;
  });
  objc::add_method(cls, "setInitialFirstResponder:", +[](id self, SEL, id r) { win(self).initial_responder = r; });
  objc::add_method(cls, "initialFirstResponder", +[](id self, SEL) { return win(self).initial_responder; });
  objc::add_method(cls, "setAcceptsMouseMovedEvents:",
                   +[](id self, SEL, BOOL flag) { win(self).accepts_mouse_moved = flag; });
  objc::add_method(cls, "acceptsMouseMovedEvents", +[](id self, SEL) -> BOOL { return win(self).accepts_mouse_moved; });
  declare_window_attributes(cls);
  declare_window_fullscreen(cls);
}

}  // namespace

// NSButton is declared after NSView because it uses g_view as its superclass.
void declare_window_classes() {
  Class responder = lookup_class("NSResponder");
  g_view = declare_class("NSView", responder, declare_view);
  g_window = declare_class("NSWindow", responder, declare_window);
  g_button = declare_class("NSButton", g_view, declare_button);
}

std::vector<id> window_list() {
  std::lock_guard lock(g_list_lock);
  return g_windows;
}

id key_window_now() { return g_key_window; }

// Closed windows have left the list, so their numbers are no longer found.
id window_with_number(NSInteger number) {
  if (number <= 0) return nullptr;
  std::lock_guard lock(g_list_lock);
  for (id w : g_windows) {
    if (win(w).number == number) return w;
  }
  return nullptr;
}

// Window numbers and tracking tags keep counting, so nothing made after a reset reuses an old
// number or tag.
void reset_windows() {
  std::lock_guard lock(g_list_lock);
  g_windows.clear();
  g_key_window = nullptr;
  g_automatic_tabbing = true;
  g_tracking.clear();
}

// Iterates a copy of the window list, so delegates and observers run without g_list_lock held.
void screen_scale_changed(id screen) {
  for (id w : window_list()) {
    if (screen_for_rect(win(w).frame) != screen) continue;
    objc::AutoreleasePool pool;
    notify(w, objc::sel<"windowDidChangeBackingProperties:">(), "NSWindowDidChangeBackingPropertiesNotification");
  }
}

}  // namespace macsim

namespace macsim::driver {

// A snapshot copied field by field: later changes to the window do not show in the record.
WindowRecord window_record(id window) {
  const WindowData& d = win(window);
  WindowRecord r;
  r.titlebar_appears_transparent = d.titlebar_transparent;
  r.title_visibility = d.title_visibility;
  r.movable_by_window_background = d.movable_by_background;
  r.sharing_type = d.sharing_type;
  r.resize_increments = d.resize_increments;
  r.parent = d.parent;
  r.children = d.children;
  r.tabbing_identifier = string_value(d.tabbing_identifier);
  r.has_shadow = d.has_shadow;
  r.opaque = d.opaque;
  r.background_color = d.background_color;
  r.min_size = d.min_size;
  r.max_size = d.max_size;
  r.dragged_types = d.dragged_types;
  r.collection_behavior = d.collection_behavior;
  r.window_drags = d.window_drags;
  r.key_view_selections = d.key_view_selections;
  r.released_when_closed = d.released_when_closed;
  r.accepts_mouse_moved_events = d.accepts_mouse_moved;
  r.initial_first_responder = d.initial_responder;
  r.closed = d.closed;
  return r;
}

bool allows_automatic_window_tabbing() { return g_automatic_tabbing; }

std::vector<std::pair<NSRect, id>> cursor_rects(id v) { return view(v).cursor_rects; }

// Only windows that are shown and not miniaturized draw, each inside its own autorelease pool.
void display_windows() {
  for (id w : window_list()) {
    const WindowData& d = win(w);
    if (!d.visible || d.miniaturized || d.content_view == nullptr) continue;
    objc::AutoreleasePool pool;
    ns::view::display(d.content_view);
  }
}

std::vector<NSRect> tracking_rects(id v) {
  std::vector<NSRect> rects;
  for (const TrackingRect& t : g_tracking) {
    if (t.view == v) rects.push_back(t.rect);
  }
  return rects;
}

// The upper bound is at least the minimum, so the minimum wins when the two conflict. For example,
// a minimum of 200x100 and a maximum of 300x200 turn a request of 500x50 into 300x100.
void resize_by_user(id window, NSSize frame_size) {
  objc::AutoreleasePool pool;
  WindowData& d = win(window);
  NSSize s{std::clamp(frame_size.width, d.min_size.width, std::max(d.min_size.width, d.max_size.width)),
           std::clamp(frame_size.height, d.min_size.height, std::max(d.min_size.height, d.max_size.height))};
  // The top-left corner stays where it is.
  NSRect f = d.frame;
  set_window_frame(window, {{f.origin.x, f.origin.y + f.size.height - s.height}, s});
}

void move_by_user(id window, NSPoint origin) {
  objc::AutoreleasePool pool;
  set_window_frame(window, {origin, win(window).frame.size});
}

// True means the click was sent, not that anything happened: the full-screen button does nothing,
// and a delegate may refuse a close.
bool press_window_button(id window, NSWindowButton kind) {
  objc::AutoreleasePool pool;
  id button = msg_send<id>(window, objc::sel<"standardWindowButton:">(), kind);
  if (button == nullptr || !g_button_state.of(button).enabled || view(button).hidden) return false;
  msg_send<void>(button, objc::sel<"performClick:">(), nil);
  return true;
}

}  // namespace macsim::driver
