/*
 * Helpers over NSWindow and NSApplication for the rest of the shell: they set the style mask, test
 * whether a window is zoomed, set and read the application's appearance, and apply minimum and
 * maximum content sizes by converting them to frame sizes.
 */
#include "zorv/window_ops.hpp"

#include <cmath>

#include "zorv/bridge/bridge.hpp"

namespace zorv {

void set_style_mask(id window, id view, NSWindowStyleMask mask) {
  // The current full-screen bit is ORed back in, so the caller's mask cannot switch full screen on
  // or off.
  const NSWindowStyleMask full_screen = ns::window::style_mask(window) & NSWindowStyleMaskFullScreen;
  ns::window::set_style_mask(window, (mask & 0xB1DF) | full_screen);
  ns::window::make_first_responder(window, view);
}

bool is_zoomed(id window) {
  const NSWindowStyleMask mask = ns::window::style_mask(window);
  const NSWindowStyleMask titled_resizable = NSWindowStyleMaskTitled | NSWindowStyleMaskResizable;
  if ((mask & titled_resizable) == titled_resizable) return ns::window::is_zoomed(window);
  id screen = ns::window::screen(window);
  // Without a screen there is no visible frame to compare against, so AppKit decides.
  if (screen == nullptr) return ns::window::is_zoomed(window);
  const NSRect frame = ns::window::frame(window);
  const NSRect visible = ns::screen::visible_frame(screen);
  // Only the size is compared, not the position; for example, 1440x875 against 1440x875.4 counts
  // as zoomed.
  return std::abs(frame.size.width - visible.size.width) < 1 && std::abs(frame.size.height - visible.size.height) < 1;
}

void set_app_appearance(std::optional<Theme> theme) {
  id app = ns::app::shared_application();
  // Where the application lacks appearance support, nothing is set; a nil appearance means
  // following the system.
  if (!ns::object::responds_to_selector(app, objc::sel<"effectiveAppearance">())) return;
  id appearance = nullptr;
  if (theme) appearance = ns::appearance::named(*theme == Theme::Dark ? NSAppearanceNameDarkAqua : NSAppearanceNameAqua);
  ns::app::set_appearance(app, appearance);
}

Theme current_app_theme() {
  id app = ns::app::shared_application();
  if (!ns::object::responds_to_selector(app, objc::sel<"effectiveAppearance">())) return Theme::Light;
  // The pool drains the autoreleased array and match before returning.
  objc::AutoreleasePool pool;
  id names = ns::array::with_objects({NSAppearanceNameAqua, NSAppearanceNameDarkAqua});
  id best = ns::appearance::best_match_from_names(ns::app::effective_appearance(app), names);
  // The result is Dark only when the best match is DarkAqua; no match counts as Light.
  return best != nullptr && ns::string::is_equal_to_string(best, NSAppearanceNameDarkAqua) ? Theme::Dark : Theme::Light;
}

namespace {

enum class Bound { Minimum, Maximum };

void apply_bound(id window, LogicalSize<double> size, Bound bound) {
  NSRect frame = ns::window::frame(window);
  const NSRect content = ns::window::content_rect_for_frame_rect(window, frame);
  // The decoration is the frame size minus the content size; for example, content minimum 400x300,
  // frame 500x328 and content 500x300 give a limit of 400x328.
  const NSSize limit{size.width + frame.size.width - content.size.width,
                     size.height + frame.size.height - content.size.height};
  const bool minimum = bound == Bound::Minimum;
  if (minimum) {
    ns::window::set_min_size(window, limit);
  } else {
    ns::window::set_max_size(window, limit);
  }
  const auto outside = [minimum](CGFloat value, CGFloat limit_value) {
    return minimum ? value < limit_value : value > limit_value;
  };
  if (outside(frame.size.width, limit.width)) {
    frame.size.width = limit.width;
    ns::window::set_frame(window, frame, NO);
  }
  if (outside(frame.size.height, limit.height)) {
    // For example, origin.y 100, height 328 and a limit of 400 give origin.y 28, so the top edge
    // stays at 428.
    frame.origin.y = frame.origin.y + frame.size.height - limit.height;  // the top edge stays
    frame.size.height = limit.height;
    ns::window::set_frame(window, frame, NO);
  }
}

}  // namespace

void apply_min_inner_size(id window, LogicalSize<double> size) { apply_bound(window, size, Bound::Minimum); }
void apply_max_inner_size(id window, LogicalSize<double> size) { apply_bound(window, size, Bound::Maximum); }

}  // namespace zorv
