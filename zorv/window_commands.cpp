/*
 * Implements the queries and commands callers apply to a `NativeWindow`, plus the dock tile's
 * badge and progress bar. Queries read AppKit state or the mutex-guarded `WindowSharedState`. They
 * convert between points and physical pixels with the window's backing scale, and flip y about the
 * main display's height so that positions are top-left with y downward. Commands run directly,
 * wait on the main queue with `run_on_main_sync`, queue work with `run_on_main_async` when called
 * off the main thread, or go through the `post_*` helpers. While a full screen is recorded,
 * `set_resizable` and `set_decorations` record the choice in the shared state but leave the style
 * mask alone.
 */
#include "zorv/window_commands.hpp"

#include <cstdlib>
#include <utility>

#include "zorv/app_state.hpp"
#include "zorv/bridge/bridge.hpp"
#include "zorv/main_queue.hpp"
#include "zorv/view.hpp"
#include "zorv/window_ops.hpp"

namespace zorv {

namespace {

constexpr NSWindowLevel kFloatingLevel = 5;  // always on top
constexpr NSWindowLevel kBelowNormalLevel = -1;

double main_display_height() { return static_cast<double>(CGDisplayPixelsHigh(CGMainDisplayID())); }

// A frame's top-left corner, y downwards from the top of the main display.
std::pair<double, double> flipped_top_left(NSRect frame) {
  // Example: with a display height of 1080, a frame at y 680 and 300 high has its top at 100.
  return {frame.origin.x, main_display_height() - (frame.origin.y + frame.size.height)};
}

// The style mask with `bit` set or cleared (clearing also drops undefined bits).
NSWindowStyleMask with_bit(NSWindowStyleMask mask, NSWindowStyleMask bit, bool on) {
  // Setting a bit ORs it in; clearing masks with `kDefinedStyleBits` minus the bit, so any bits
  // outside `kDefinedStyleBits` are dropped too.
  return on ? mask | bit : mask & (kDefinedStyleBits & ~bit);
}

// Sets or clears one style bit on the main thread, waiting for it.
void change_style_bit(NativeWindow& window, NSWindowStyleMask bit, bool on) {
  id w = window.ns_window();
  id v = window.ns_view();
  // The mask is read and rewritten in one main-thread block, so nothing can change it between the
  // read and the write; the caller waits.
  run_on_main_sync([w, v, bit, on] { set_style_mask(w, v, with_bit(ns::window::style_mask(w), bit, on)); });
}

double scale_of(id window) { return validate_scale_factor(ns::window::backing_scale_factor(window)); }

// A size in points for the window's content, converted with its scale factor.
NSSize logical_content_size(id window, Size size) {
  // Example: 800 x 600 physical at scale 2 gives 400 x 300 points, while a logical size passes
  // through unchanged.
  const LogicalSize<double> logical = size.to_logical(scale_of(window));
  return NSSize{logical.width, logical.height};
}

// The AppKit point for a top-left position (y downwards) of the window.
NSPoint top_left_point(id window, Position position) {
  const LogicalPosition<double> p = position.to_logical(scale_of(window));
  // No height is subtracted because this is the frame's top-left point. Example: display 1080, y
  // 100 gives 980.
  return NSPoint{p.x, main_display_height() - p.y};
}

// Picks one of four fixed masks from the two flags and replaces the whole mask, so other bits the
// window had are not kept.
NSWindowStyleMask decorations_mask(bool decorated, bool resizable) {
  if (decorated) return resizable ? 15 : 7;
  return resizable ? 8 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queries

double window_scale_factor(NativeWindow& window) { return scale_of(window.ns_window()); }

PhysicalPosition<std::int32_t> inner_position(NativeWindow& window) {
  id w = window.ns_window();
  // The content rectangle is derived from the frame, flipped and then scaled. Example: (100, 50)
  // points at scale 2 gives (200, 100).
  const auto [x, y] = flipped_top_left(ns::window::content_rect_for_frame_rect(w, ns::window::frame(w)));
  const double scale = window_scale_factor(window);
  return {round_to_i32(x * scale), round_to_i32(y * scale)};
}

PhysicalPosition<std::int32_t> outer_position(NativeWindow& window) {
  // Same as `inner_position`, but uses the whole frame, title bar included.
  const auto [x, y] = flipped_top_left(ns::window::frame(window.ns_window()));
  const double scale = window_scale_factor(window);
  return {round_to_i32(x * scale), round_to_i32(y * scale)};
}

PhysicalSize<std::uint32_t> outer_size(NativeWindow& window) {
  const NSSize s = ns::window::frame(window.ns_window()).size;
  const double scale = window_scale_factor(window);
  return {round_to_u32(s.width * scale), round_to_u32(s.height * scale)};
}

PhysicalSize<std::uint32_t> inner_size(NativeWindow& window) {
  // Taken from the content view's frame rather than the window's.
  const NSSize s = ns::view::frame(window.ns_view()).size;
  const double scale = window_scale_factor(window);
  return {round_to_u32(s.width * scale), round_to_u32(s.height * scale)};
}

// Reports the recorded shared state, copied under the lock, rather than asking AppKit.
std::optional<Fullscreen> window_fullscreen(NativeWindow& window) { return window.shared_state()->lock()->fullscreen; }
bool is_minimized(NativeWindow& window) { return ns::window::is_miniaturized(window.ns_window()); }
bool is_focused(NativeWindow& window) { return ns::window::is_key_window(window.ns_window()); }
// Read from the atomic flag, which `set_decorations` updates even while the mask change is
// deferred.
bool is_decorated(NativeWindow& window) { return window.decorations().load(std::memory_order_acquire); }
bool is_resizable(NativeWindow& window) { return ns::window::is_resizable(window.ns_window()); }
bool is_minimizable(NativeWindow& window) { return ns::window::is_miniaturizable(window.ns_window()); }
bool is_closable(NativeWindow& window) { return ns::window::has_close_box(window.ns_window()); }

bool is_maximizable(NativeWindow& window) {
  id button = ns::window::standard_window_button(window.ns_window(), NSWindowZoomButton);
  // False when the window has no zoom button.
  return button != nullptr && msg_send<BOOL>(button, objc::sel<"isEnabled">());
}

bool is_visible(NativeWindow& window) { return ns::window::is_visible(window.ns_window()); }
std::string window_title(NativeWindow& window) { return ns::string::to_std(ns::window::title(window.ns_window())); }
// Only that exact level counts as on top.
bool is_always_on_top(NativeWindow& window) { return ns::window::level(window.ns_window()) == kFloatingLevel; }
Theme window_theme(NativeWindow& window) { return window.shared_state()->lock()->theme; }

// ---------------------------------------------------------------------------
// Commands

void set_visible(NativeWindow& window, bool visible) {
  id w = window.ns_window();
  run_on_main_sync([w, visible] {
    if (visible) {
      // Showing also makes the window key.
      ns::window::make_key_and_order_front(w, nil);
    } else {
      ns::window::order_out(w, nil);
    }
  });
}

void set_focus(NativeWindow& window) {
  id w = window.ns_window();
  run_on_main_sync([w] {
    // Whether the window is shown is the window's own state, which only the
    // main thread may read.
    if (!ns::window::is_visible(w) || ns::window::is_miniaturized(w)) return;
    ns::window::make_key_and_order_front(w, nil);
    // The app is activated too, so the window comes in front of other apps' windows.
    ns::app::activate_ignoring_other_apps(ns::app::shared_application(), YES);
  });
}

void set_focusable(NativeWindow& window, bool focusable) {
  // Only the ivar changes; `window_can_become` reads it the next time AppKit asks.
  objc::ivar<BOOL>(window.ns_window(), "focusable") = focusable;
}

void set_minimized(NativeWindow& window, bool minimized) {
  id w = window.ns_window();
  // Does nothing when the window is already in the requested state.
  if (static_cast<bool>(ns::window::is_miniaturized(w)) == minimized) return;
  if (minimized) {
    ns::window::miniaturize(w, w);
  } else {
    ns::window::deminiaturize(w, w);
  }
}

void set_maximized(NativeWindow& window, bool maximized) {
  // Off the main thread, a retained window and a weak handle to the shared state go into the
  // queued block, so the block never keeps the state alive.
  if (!ns::thread::is_main_thread()) {
    // The zoomed state is read where the step runs: the window's frame and
    // style belong to the main thread.
    run_on_main_async([shared = std::weak_ptr(window.shared_state()), w = ObjcRef::retain(window.ns_window()),
                       maximized] {
      const bool zoomed = is_zoomed(w.get());
      if (zoomed != maximized) set_maximized_step(shared, w.get(), zoomed, maximized);
    });
    return;
  }
  // On the main thread the zoomed state is compared here, and the change goes through
  // `post_set_maximized`.
  const bool zoomed = is_zoomed(window.ns_window());
  if (zoomed == maximized) return;
  post_set_maximized(window.shared_state(), window.ns_window(), zoomed, maximized);
}

void set_title(NativeWindow& window, const std::string& title) { post_set_title(window.ns_window(), title); }

void set_inner_size(NativeWindow& window, Size size) {
  if (!ns::thread::is_main_thread()) {
    // Converted where it is applied: the scale factor is the window's, read
    // on the main thread.
    run_on_main_async([w = ObjcRef::retain(window.ns_window()), size] {
      ns::window::set_content_size(w.get(), logical_content_size(w.get(), size));
    });
    return;
  }
  // Applied now rather than behind the main queue: a message handled right
  // after this one (the app centres the window next) must see the new size.
  ns::window::set_content_size(window.ns_window(), logical_content_size(window.ns_window(), size));
}

void set_outer_position(NativeWindow& window, Position position) {
  if (!ns::thread::is_main_thread()) {
    // Converted where it is applied, with the scale factor read on the main thread.
    run_on_main_async([w = ObjcRef::retain(window.ns_window()), position] {
      ns::window::set_frame_top_left_point(w.get(), top_left_point(w.get(), position));
    });
    return;
  }
  // On the main thread this still goes through a `post_` helper, unlike `set_inner_size`, which
  // applies at once.
  post_set_frame_top_left_point(window.ns_window(), top_left_point(window.ns_window(), position));
}

void set_min_inner_size(NativeWindow& window, std::optional<Size> size) {
  // No size gives a 0 x 0 minimum, which lifts the limit.
  const LogicalSize<double> s = size ? size->to_logical(window_scale_factor(window)) : LogicalSize<double>{0, 0};
  apply_min_inner_size(window.ns_window(), s);
}

void set_max_inner_size(NativeWindow& window, std::optional<Size> size) {
  // No size sets `kLargest` on both sides.
  constexpr double kLargest = 3.4028234663852886e38;
  const LogicalSize<double> s =
      size ? size->to_logical(window_scale_factor(window)) : LogicalSize<double>{kLargest, kLargest};
  apply_max_inner_size(window.ns_window(), s);
}

// Both limits are always rewritten; a missing side uses `kNoMinimum` or `kNoMaximum`, unlike the
// setters above.
void set_inner_size_constraints(NativeWindow& window, const WindowSizeConstraints& c) {
  const double scale = window_scale_factor(window);
  auto logical = [scale](const std::optional<PixelUnit>& u, double missing) {
    return u ? u->to_logical(scale) : missing;
  };
  apply_min_inner_size(window.ns_window(), {logical(c.min_width, kNoMinimum), logical(c.min_height, kNoMinimum)});
  apply_max_inner_size(window.ns_window(), {logical(c.max_width, kNoMaximum), logical(c.max_height, kNoMaximum)});
}

void set_resizable(NativeWindow& window, bool resizable) {
  bool in_fullscreen = false;
  {
    auto s = window.shared_state()->lock();
    // Recorded even in full screen, since it is the value `set_decorations` reads when it builds a
    // mask.
    s->resizable = resizable;
    in_fullscreen = s->fullscreen.has_value();
  }
  if (!in_fullscreen) change_style_bit(window, NSWindowStyleMaskResizable, resizable);
}

void set_minimizable(NativeWindow& window, bool on) { change_style_bit(window, NSWindowStyleMaskMiniaturizable, on); }
void set_closable(NativeWindow& window, bool on) { change_style_bit(window, NSWindowStyleMaskClosable, on); }
void set_fullsize_content_view(NativeWindow& window, bool on) {
  change_style_bit(window, NSWindowStyleMaskFullSizeContentView, on);
}

void set_maximizable(NativeWindow& window, bool maximizable) {
  id button = ns::window::standard_window_button(window.ns_window(), NSWindowZoomButton);
  // Does nothing when the window has no zoom button.
  if (button != nullptr) msg_send<void>(button, objc::sel<"setEnabled:">(), static_cast<BOOL>(maximizable));
}

void set_decorations(NativeWindow& window, bool decorations) {
  // The atomic flag is updated before the full screen check, so `is_decorated` reports the new
  // choice at once.
  if (window.decorations().load(std::memory_order_acquire) == decorations) return;
  window.decorations().store(decorations, std::memory_order_release);
  bool resizable = true;
  {
    auto s = window.shared_state()->lock();
    if (s->fullscreen) {
      s->pending_decorations = decorations;  // applied when full screen ends
      return;
    }
    resizable = s->resizable;
  }
  // Example: turning decorations off on a resizable window posts `decorations_mask(false, true)`.
  post_set_style_mask(window.ns_window(), window.ns_view(), decorations_mask(decorations, resizable));
}

void set_always_on_top(NativeWindow& window, bool on) {
  // Turning either level option off returns the window to the normal level, which also ends the
  // other option.
  post_set_level(window.ns_window(), on ? kFloatingLevel : NSNormalWindowLevel);
}

void set_always_on_bottom(NativeWindow& window, bool on) {
  post_set_level(window.ns_window(), on ? kBelowNormalLevel : NSNormalWindowLevel);
}

void set_has_shadow(NativeWindow& window, bool on) { ns::window::set_has_shadow(window.ns_window(), on); }
void center(NativeWindow& window) { ns::window::center(window.ns_window()); }

void set_content_protection(NativeWindow& window, bool protect) {
  ns::window::set_sharing_type(window.ns_window(), protect ? 0 : 1);
}

void set_visible_on_all_workspaces(NativeWindow& window, bool on) {
  id w = window.ns_window();
  NSWindowCollectionBehavior b = ns::window::collection_behavior(w);
  ns::window::set_collection_behavior(w, on ? b | 1 : b & 0x71BFE);
}

// With neither a colour nor transparency, nullptr is passed as the colour.
void set_background_color(NativeWindow& window, std::optional<std::array<std::uint8_t, 4>> rgba) {
  id color = nullptr;
  if (rgba) {
    const auto& c = *rgba;
    color = ns::color::with_rgba(c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0);
  } else if (window.transparent()) {
    color = ns::color::clear();
  }
  ns::window::set_background_color(window.ns_window(), color);
}

void set_traffic_light_inset(NativeWindow& window, Position inset) {
  // Stored in the view's state in points.
  view_state(window.ns_view()).traffic_light_inset = inset.to_logical(window_scale_factor(window));
}

void set_theme(NativeWindow& window, std::optional<Theme> theme) {
  set_app_appearance(theme);
  // With no theme, the app's theme is read after its appearance has been set.
  const Theme now = theme.value_or(current_app_theme());
  window.shared_state()->lock()->theme = now;
}

void request_user_attention(std::optional<UserAttentionType> kind) {
  // An absent kind requests nothing; the request's return value is discarded.
  if (!kind) return;
  (void)ns::app::request_user_attention(ns::app::shared_application(),
                                        *kind == UserAttentionType::Critical ? NSCriticalRequest : NSInformationalRequest);
}

void request_redraw(NativeWindow& window) { AppState::request_redraw(window.window_id()); }

void set_cursor_icon(NativeWindow& window, CursorIcon icon) {
  // The cursor state is held weakly; once it is gone the call does nothing.
  const auto cursor = window.cursor_state().lock();
  if (!cursor) return;
  cursor->lock()->cursor = cursor_for_icon(icon);
  // Invalidating the cursor rectangles is how the new cursor takes effect.
  ns::window::invalidate_cursor_rects_for_view(window.ns_window(), window.ns_view());
}

void set_cursor_visible(NativeWindow& window, bool visible) {
  const auto cursor = window.cursor_state().lock();
  if (!cursor) return;
  {
    auto c = cursor->lock();
    // No change means no invalidation.
    if (c->visible == visible) return;
    c->visible = visible;
  }
  ns::window::invalidate_cursor_rects_for_view(window.ns_window(), window.ns_view());
}

std::optional<OsError> set_cursor_position(NativeWindow& window, Position position) {
  const double scale = window_scale_factor(window);
  const PhysicalPosition<std::int32_t> inner = inner_position(window);
  const LogicalPosition<double> p = position.to_logical(scale);
  // The physical inner position is turned back into points and the offset added. Example: inner
  // (200, 100) at scale 2 plus (10, 20) gives (110, 70).
  const CGPoint point{inner.x / scale + p.x, inner.y / scale + p.y};
  if (const CGError e = CGWarpMouseCursorPosition(point); e != kCGErrorSuccess) {
    return OsError{"CGWarpMouseCursorPosition failed: " + std::to_string(e), "set_cursor_position"};
  }
  // The mouse is re-associated with the cursor after every successful warp.
  if (const CGError e = CGAssociateMouseAndMouseCursorPosition(1); e != kCGErrorSuccess) {
    return OsError{"CGAssociateMouseAndMouseCursorPosition failed: " + std::to_string(e), "set_cursor_position"};
  }
  return std::nullopt;
}

// Grabbing dissociates the mouse from the cursor and releasing re-associates it; the error code is
// ignored.
void set_cursor_grab(bool grab) { (void)CGAssociateMouseAndMouseCursorPosition(grab ? 0 : 1); }

void set_ignore_cursor_events(NativeWindow& window, bool ignore) { post_ignore_mouse_events(window.ns_window(), ignore); }

void set_title_bar_style(NativeWindow& window, int style) {
  // Style 0 is opaque with a full-size content view, 1 is transparent without one, and any other
  // value is transparent with one.
  const bool transparent = style != 0;
  const bool fullsize = style != 1;
  ns::window::set_titlebar_appears_transparent(window.ns_window(), transparent);
  set_fullsize_content_view(window, fullsize);
}

void drag_window(NativeWindow& window) {
  id event = ns::app::current_event(ns::app::shared_application());
  // When the current event has type 21, a left-mouse-down is built at the mouse location with its
  // modifiers, time and window number, and used for the drag instead.
  if (event != nullptr && ns::event::type(event) == 21) {
    event = ns::event::mouse_event(NSEventTypeLeftMouseDown, ns::event::mouse_location(),
                                   ns::event::modifier_flags(event), ns::event::timestamp(event),
                                   ns::event::window_number(event), nil, /*event_number=*/0, /*click_count=*/1,
                                   /*pressure=*/1.0f);
  }
  ns::window::perform_window_drag(window.ns_window(), event);
}

// ---------------------------------------------------------------------------
// The dock tile

std::optional<std::string> badge_count_text(std::optional<std::int64_t> count) {
  if (!count) return std::nullopt;
  if (*count >= 0) return std::to_string(*count);
  // The magnitude as an unsigned number, so the smallest count has one too.
  const auto magnitude = static_cast<std::uint64_t>(-(*count + 1)) + 1;
  return "-" + std::to_string(magnitude);
}

void set_badge_label(const std::optional<std::string>& label) {
  objc::AutoreleasePool pool;
  id tile = ns::app::dock_tile(ns::app::shared_application());
  // An absent label passes nil.
  ns::dock_tile::set_badge_label(tile, label ? ns::string::make(*label) : nil);
}

void set_badge_count(std::optional<std::int64_t> count) { set_badge_label(badge_count_text(count)); }

void set_progress_bar(const ProgressBarState& state) {
  objc::AutoreleasePool pool;
  id app = ns::app::shared_application();
  id tile = ns::app::dock_tile(app);
  // Without a dock tile nothing is drawn.
  if (tile == nullptr) return;
  id indicator = nullptr;
  id content = ns::dock_tile::content_view(tile);
  if (content != nullptr) {
    // The first progress indicator found is reused, so repeated calls do not stack bars.
    ns::array::for_each(ns::view::subviews(content), [&indicator](id sub) {
      if (indicator == nullptr && ns::object::is_kind_of_class(sub, objc::cls<"NSProgressIndicator">())) indicator = sub;
    });
  }
  if (indicator == nullptr) {
    if (content == nullptr) {
      // With no content view, one showing the app icon is installed so the bar sits over the icon.
      content = ns::image_view::with_image(ns::app::application_icon_image(app));
      ns::dock_tile::set_content_view(tile, content);
    }
    const NSSize size = ns::dock_tile::size(tile);
    // Spans the tile's width and is 15 points tall at the bottom-left; the content view holds it
    // once it is added.
    indicator = ns::object::autorelease(
        ns::view::init_with_frame(ns::object::alloc(zorv_progress_indicator_class()), NSMakeRect(0, 0, size.width, 15)));
    ns::view::add_subview(content, indicator);
  }
  if (state.progress) {
    // Progress is capped at 100 and shows the bar.
    ns::progress_indicator::set_double_value(indicator, static_cast<double>(std::min<std::uint64_t>(*state.progress, 100)));
    ns::view::set_hidden(indicator, NO);
  }
  if (state.state) {
    // Applied after progress, so `None` hides the bar even when progress was given in the same
    // call.
    progress_indicator_state(indicator) = static_cast<std::uint8_t>(*state.state);
    ns::view::set_hidden(indicator, *state.state == ProgressState::None);
  }
  ns::dock_tile::display(tile);
}

}  // namespace zorv
