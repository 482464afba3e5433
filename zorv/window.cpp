/*
 * Builds the AppKit window behind a `NativeWindow` and tears it down again. `NativeWindow::create`
 * runs on the main thread and picks a screen: the one a full screen request names, else the one
 * the position falls on, else the main screen. It then computes the content rectangle, makes a
 * `ZorvWindow` with the mask from `creation_style_mask` and configures it. After that it attaches
 * a view carrying its `ViewState`, an input context, size limits, shared state and a delegate, and
 * finally applies full screen, workspace behaviour, visibility and maximisation. `ZorvWindow` is
 * an NSWindow subclass registered once, on first use. Its "focusable" ivar decides whether it may
 * become key or main, and its `sendEvent:` starts a drag on a left mouse down when the window is
 * movable by its background. The destructor sends closing and release back to the main thread.
 */
#include "zorv/window.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "zorv/bridge/bridge.hpp"
#include "zorv/declare.hpp"
#include "zorv/fullscreen.hpp"
#include "zorv/main_queue.hpp"
#include "zorv/window_delegate.hpp"
#include "zorv/window_ops.hpp"

namespace zorv {

// One line, with message and location each in double quotes.
std::ostream& operator<<(std::ostream& out, const OsError& error) {
  return out << "OsError { message: \"" << error.message << "\", location: \"" << error.location << "\" }";
}

namespace {

// ---------------------------------------------------------------------------
// ZorvWindow

BOOL window_can_become(id self, SEL) { return objc::ivar<BOOL>(self, "focusable"); }

// The drag starts before the event is passed on, and the superclass still receives every event, so
// a click that drags is also handled as a normal click.
void window_send_event(id self, SEL cmd, id event) {
  if (ns::event::type(event) == NSEventTypeLeftMouseDown && ns::window::is_movable_by_window_background(self)) {
    ns::window::perform_window_drag(self, event);
  }
  msg_send_super<void>(self, objc::cls<"NSWindow">(), cmd, event);
}

// The location string is built from `__FILE__` and `__LINE__` as they expand in this helper.
OsError os_error(const char* message) { return OsError{message, std::string(__FILE__) + ":" + std::to_string(__LINE__)}; }

// The main display's height in points: the line about which AppKit's
// bottom-up coordinates and the shell's top-down ones are mirrored.
double main_display_height() { return static_cast<double>(CGDisplayPixelsHigh(CGMainDisplayID())); }

// The screen a full screen request names, if it names one.
std::optional<ObjcRef> fullscreen_screen(const Fullscreen& fullscreen, const std::optional<Position>& position) {
  // An exclusive request names its mode's monitor; if that monitor has no NSScreen the result is
  // none, and `create` then falls back to the main screen.
  if (const auto* e = std::get_if<Fullscreen::Exclusive>(&fullscreen.value)) {
    ObjcRef s = monitor_ns_screen(e->mode.monitor.id);
    if (s) return s;
    return std::nullopt;
  }
  // A borderless request uses its monitor when it has one, and otherwise the screen under the
  // requested position.
  const auto& b = std::get<Fullscreen::Borderless>(fullscreen.value);
  if (b.monitor) {
    ObjcRef s = monitor_ns_screen(b.monitor->id);
    if (s) return s;
    return std::nullopt;
  }
  return screen_for_position(position);
}

// Panics rather than returning none; the screen is retained so that it outlives the autorelease
// pool it was fetched in.
ObjcRef main_screen_or_panic() {
  id main = ns::screen::main_screen();
  if (main == nullptr) panic("no screen to place the window on");
  return ObjcRef::retain(main);
}

// The content rectangle of a windowed window, in AppKit coordinates.
NSRect windowed_content_rect(const WindowAttributes& a, double scale) {
  // Limits are compared in physical pixels, and the clamped size is then divided by the scale.
  // Example: with no size and no limits at scale 2, 800 x 600 pixels become 400 x 300 points.
  const Size requested = a.inner_size.value_or(Size(PhysicalSize<std::uint32_t>{800, 600}));
  const PhysicalSize<std::uint32_t> physical = requested.to_physical(scale);
  const auto& c = a.inner_size_constraints;
  const auto bound = [scale](const std::optional<PixelUnit>& v, double missing) {
    return v ? v->to_physical(scale) : missing;
  };
  const double min_w = bound(c.min_width, kNoMinimum), min_h = bound(c.min_height, kNoMinimum);
  const double max_w = bound(c.max_width, kNoMaximum), max_h = bound(c.max_height, kNoMaximum);
  // Checked first because `std::clamp` requires its lower bound not to exceed its upper one.
  if (min_w > max_w || min_h > max_h) panic("the window's minimum size is larger than its maximum size");
  const double width = std::clamp(static_cast<double>(physical.width), min_w, max_w) / scale;
  const double height = std::clamp(static_cast<double>(physical.height), min_h, max_h) / scale;
  // Without a position the origin stays at 0,0, and `configure_window` centres the window later.
  NSPoint origin{0, 0};
  if (a.position) {
    const LogicalPosition<double> p = a.position->to_logical(scale);
    // AppKit places the bottom-left corner, so the top edge y and the height h give `display - y -
    // h`. Example: display 1080, y 100, height 300 gives 680.
    origin = {p.x, main_display_height() - p.y - height};
  }
  return NSRect{origin, {width, height}};
}

// Applies what `initWithContentRect` does not take. The `focusable` ivar is what
// `window_can_become` reads.
void configure_window(id window, const WindowAttributes& a, const PlatformWindowAttributes& p) {
  objc::ivar<BOOL>(window, "focusable") = a.focusable;
  // The window is not released on close, because the `ObjcRef` in `NativeWindow` owns it and
  // releases it in the destructor.
  ns::window::set_released_when_closed(window, NO);
  ns::window::set_title(window, ns::string::make(a.title));
  ns::window::set_accepts_mouse_moved_events(window, YES);
  if (p.titlebar_transparent) ns::window::set_titlebar_appears_transparent(window, YES);
  if (p.title_hidden) ns::window::set_title_visibility(window, NSWindowTitleHidden);
  if (p.titlebar_buttons_hidden) {
    // Each of the four standard buttons is hidden if the window has it.
    for (NSWindowButton kind : {NSWindowFullScreenButton, NSWindowMiniaturizeButton, NSWindowCloseButton,
                                NSWindowZoomButton}) {
      if (id button = ns::window::standard_window_button(window, kind)) ns::view::set_hidden(button, YES);
    }
  }
  if (p.movable_by_window_background) ns::window::set_movable_by_window_background(window, YES);
  if (a.always_on_top) ns::window::set_level(window, NSWindowLevel{5});
  if (a.always_on_bottom) ns::window::set_level(window, NSWindowLevel{-1});
  if (a.content_protection) ns::window::set_sharing_type(window, NSWindowSharingNone);
  if (!a.maximizable) {
    if (id zoom = ns::window::standard_window_button(window, NSWindowZoomButton)) ns::button::set_enabled(zoom, NO);
  }
  // Increments are applied only when both are at least 1.
  if (p.resize_increments && p.resize_increments->first >= 1.0 && p.resize_increments->second >= 1.0) {
    ns::window::set_resize_increments(window, NSSize{p.resize_increments->first, p.resize_increments->second});
  }
  if (p.parent != nullptr) ns::window::add_child_window(p.parent, window, NSWindowAbove);
  // This call takes no window argument, so what it changes is not limited to this window.
  if (!p.automatic_tabbing) ns::window::set_allows_automatic_window_tabbing(NO);
  if (p.tabbing_identifier) ns::window::set_tabbing_identifier(window, ns::string::make(*p.tabbing_identifier));
  if (!p.has_shadow) ns::window::set_has_shadow(window, NO);
  // Centring comes last, after every step that can change the frame, and only when no position was
  // given.
  if (!a.position) ns::window::center(window);
}

}  // namespace

// The function-local static builds and registers the class once, on first call. Both "can become"
// selectors share one implementation, and the class is registered before it is returned so it can
// be allocated.
Class zorv_window_class() {
  static const Class cls = [] {
    Class c = declare::allocate(objc::cls<"NSWindow">(), "ZorvWindow");
    declare::ivar<BOOL>(c, "focusable");
    declare::method(c, "canBecomeMainWindow", &window_can_become);
    declare::method(c, "canBecomeKeyWindow", &window_can_become);
    declare::method(c, "sendEvent:", &window_send_event);
    objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

NSWindowStyleMask creation_style_mask(const WindowAttributes& a, const PlatformWindowAttributes& p) {
  // A hidden title bar, or no decorations outside full screen, leaves only the miniaturizable and
  // resizable bits. Example: undecorated, not full screen, `resizable` false gives just
  // Miniaturizable.
  NSWindowStyleMask mask = (p.titlebar_hidden || (!a.decorations && !a.fullscreen))
                               ? NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                               : NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                     NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
  if (!a.resizable) mask &= ~NSWindowStyleMaskResizable;
  if (!a.minimizable) mask &= ~NSWindowStyleMaskMiniaturizable;
  // In the undecorated case Closable was never set, so clearing it changes nothing.
  if (!a.closable) mask &= ~NSWindowStyleMaskClosable;
  if (p.fullsize_content_view) mask |= NSWindowStyleMaskFullSizeContentView;
  return mask;
}

// Returns none for an absent position, and otherwise the first monitor containing it.
std::optional<ObjcRef> screen_for_position(const std::optional<Position>& position) {
  if (!position) return std::nullopt;
  for (const Monitor& monitor : available_monitors()) {
    const CGRect bounds = CGDisplayBounds(monitor.id);
    const double scale = validate_scale_factor(monitor_scale_factor(monitor.id));
    // Display bounds are in points; scaled and rounded they give the monitor's physical top-left.
    // Example: x 1440 at scale 2 gives left 2880.
    const double left = std::round(scale * bounds.origin.x);
    const double top = std::round(scale * bounds.origin.y);
    const PhysicalSize<std::uint32_t> size = monitor_size(monitor.id);
    // The position is converted with each monitor's own scale.
    const PhysicalPosition<std::int32_t> p = position->to_physical(scale);
    // Half-open bounds: with left 2880, physical x 2880 falls on this monitor and 2879 does not,
    // so a shared edge belongs to one monitor only.
    if (left <= p.x && p.x < left + size.width && top <= p.y && p.y < top + size.height) {
      ObjcRef screen = monitor_ns_screen(monitor.id);
      // A matching monitor without an NSScreen ends the search with none, rather than moving on to
      // the next monitor.
      if (screen) return screen;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::variant<CreatedWindow, OsError> NativeWindow::create(WindowAttributes a, PlatformWindowAttributes p) {
  if (!ns::thread::is_main_thread()) panic("Windows can only be created on the main thread on macOS");
  // Drains whatever AppKit autoreleases during the whole of creation.
  objc::AutoreleasePool outer_pool;

  ObjcRef window;
  {
    // This inner pool drains the objects made while choosing the screen and making the window.
    // `window` is adopted, so it survives the drain.
    objc::AutoreleasePool window_pool;
    ObjcRef screen;
    NSRect content;
    if (!a.fullscreen) {
      std::optional<ObjcRef> found = screen_for_position(a.position);
      screen = found ? std::move(*found) : main_screen_or_panic();
      // A windowed window takes its scale from the chosen screen; a full screen one simply covers
      // that screen's frame.
      const double scale = validate_scale_factor(ns::screen::backing_scale_factor(screen.get()));
      content = windowed_content_rect(a, scale);
    } else {
      std::optional<ObjcRef> found = fullscreen_screen(*a.fullscreen, a.position);
      screen = found ? std::move(*found) : main_screen_or_panic();
      content = ns::screen::frame(screen.get());
    }
    const NSWindowStyleMask mask = creation_style_mask(a, p);
    id made = ns::window::init_with_content_rect(ns::object::alloc(zorv_window_class()), content, mask,
                                                 NSBackingStoreBuffered, NO);
    if (made == nullptr) return os_error("Couldn't create `NSWindow`");
    // Adopted before the class check, so the failure return below releases it.
    window = ObjcRef::adopt(made);
    if (!ns::object::is_kind_of_class(made, objc::cls<"NSWindow">())) return os_error("Couldn't create `NSWindow`");
    configure_window(made, a, p);
  }
  id w = window.get();

  // `view_state` moves into the view, so the weak cursor state and the raw `state` pointer are
  // taken first; `state` is used for the inset below.
  auto view_state = std::make_unique<ViewState>(w);
  std::weak_ptr<Mutex<CursorState>> cursor_state = view_state->cursor_state;
  ViewState* state = view_state.get();
  id made_view = new_zorv_view(std::move(view_state));
  if (made_view == nullptr) return os_error("Couldn't create `NSView`");
  ObjcRef view = ObjcRef::adopt(made_view);
  id v = view.get();

  if (!p.disallow_hidpi) ns::view::set_wants_best_resolution_opengl_surface(v, YES);
  if (p.traffic_light_inset) {
    // The inset is stored in points, converted with the window's backing scale.
    state->traffic_light_inset = p.traffic_light_inset->to_logical(ns::window::backing_scale_factor(w));
  }
  if (std::floor(NSAppKitVersionNumber) > 1504) ns::view::set_wants_layer(v, YES);
  ns::window::set_content_view(w, v);
  ns::window::set_initial_first_responder(w, v);
  ObjcRef input_context =
      ObjcRef::adopt(ns::text_input_context::init_with_client(ns::object::alloc(objc::cls<"NSTextInputContext">()), v));
  // Read from the window once it is placed; it is used for the size limits, the requested size and
  // the delegate.
  const double scale = validate_scale_factor(ns::window::backing_scale_factor(w));

  if (a.transparent) ns::window::set_opaque(w, NO);
  // An explicit colour wins, and a transparent window without one gets clear; otherwise AppKit's
  // default stays.
  if (a.background_color) {
    const auto& c = *a.background_color;
    ns::window::set_background_color(w, ns::color::with_rgba(c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0));
  } else if (a.transparent) {
    ns::window::set_background_color(w, ns::color::clear());
  }

  const auto& c = a.inner_size_constraints;
  // Set only when a bound is given; a missing side uses `kNoMinimum` or `kNoMaximum`.
  if (c.min_width || c.min_height) {
    apply_min_inner_size(w, LogicalSize<double>{c.min_width ? c.min_width->to_logical(scale) : kNoMinimum,
                                                c.min_height ? c.min_height->to_logical(scale) : kNoMinimum});
  }
  if (c.max_width || c.max_height) {
    apply_max_inner_size(w, LogicalSize<double>{c.max_width ? c.max_width->to_logical(scale) : kNoMaximum,
                                                c.max_height ? c.max_height->to_logical(scale) : kNoMaximum});
  }

  ns::window::register_for_dragged_types(w, ns::array::with_objects({NSFilenamesPboardType}));

  // The request is taken out of the attributes so that it is applied through `set_fullscreen` only
  // after the delegate exists.
  std::optional<Fullscreen> requested_fullscreen = std::exchange(a.fullscreen, std::nullopt);
  const bool fullscreen_requested = requested_fullscreen.has_value();
  std::optional<PhysicalSize<std::uint32_t>> requested_inner_size;
  if (a.inner_size) requested_inner_size = a.inner_size->to_physical(scale);

  auto shared = std::make_shared<Mutex<WindowSharedState>>();
  {
    auto s = shared->lock();
    s->resizable = a.resizable;
    s->maximized = a.maximized;
  }

  // The constructor is private, so `new` is used rather than `make_shared`.
  std::shared_ptr<NativeWindow> native(new NativeWindow());
  native->ns_window_ = ObjcRef::retain(w);
  native->ns_view_ = ObjcRef::retain(v);
  native->input_context_ = std::move(input_context);
  native->shared_state_ = shared;
  native->cursor_state_ = cursor_state;
  native->requested_inner_size_ = requested_inner_size;
  native->transparent_ = a.transparent;
  native->decorations_.store(a.decorations, std::memory_order_release);

  // With no preference the window records the app's current theme; otherwise the app's appearance
  // is set first and the preference recorded.
  if (!a.preferred_theme) {
    const Theme theme = current_app_theme();
    shared->lock()->theme = theme;
  } else {
    set_app_appearance(a.preferred_theme);
    shared->lock()->theme = *a.preferred_theme;
  }

  auto delegate_state = std::make_unique<WindowDelegateState>();
  delegate_state->ns_window = ObjcRef::retain(w);
  delegate_state->ns_view = ObjcRef::retain(v);
  delegate_state->window = native;
  delegate_state->initial_fullscreen = fullscreen_requested;
  delegate_state->scale_factor = scale;
  // The delegate is made before full screen, visibility and maximisation are applied below.
  ObjcRef delegate = new_window_delegate(std::move(delegate_state));

  if (requested_fullscreen) set_fullscreen(*native, std::move(requested_fullscreen));

  NSWindowCollectionBehavior behavior = ns::window::collection_behavior(w);
  if (a.visible_on_all_workspaces) {
    behavior |= NSWindowCollectionBehaviorCanJoinAllSpaces;
  } else {
    // Otherwise the behaviour is masked with the same constant that
    // `set_visible_on_all_workspaces` uses when turning the option off.
    behavior &= 0x71BFE;
  }
  ns::window::set_collection_behavior(w, behavior);

  // A focused window becomes key and comes to the front, an unfocused one only comes to the front,
  // and a hidden one is never ordered in.
  if (a.visible) {
    if (a.focused) {
      ns::window::make_key_and_order_front(w, nil);
    } else {
      ns::window::order_front(w, nil);
    }
  }

  // Only a window AppKit does not already report as zoomed is maximised, so `zoomed` is passed as
  // false.
  if (a.maximized && !is_zoomed(w)) post_set_maximized(shared, w, false, true);

  // The caller must keep the delegate for as long as the window lives.
  return CreatedWindow{std::move(native), std::move(delegate)};
}

NativeWindow::~NativeWindow() {
  // A `NativeWindow` with none of its three objects set returns at once, without waiting on the
  // main queue.
  if (!ns_window_ && !ns_view_ && !input_context_) return;
  // The window, its view and its input context are AppKit's: they are closed
  // and released on the main thread, and a drop on another thread waits there
  // until that is done.
  run_on_main_sync([this] {
    // Closed inside its own pool, before the window and view references are dropped.
    if (id window = ns_window_.get()) {
      objc::AutoreleasePool pool;
      ns::window::close(window);
    }
    ns_window_.reset();
    ns_view_.reset();
    // The input context is released last, under a fresh pool.
    objc::AutoreleasePool pool;
    input_context_.reset();
  });
}

}  // namespace zorv
