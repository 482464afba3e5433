#include "zorv/progress_bar.hpp"

#include <algorithm>

#include "zorv/bridge/bridge.hpp"
#include "zorv/sync.hpp"

namespace zorv {

namespace {

void fill_rounded(NSRect rect) {
  const CGFloat radius = rect.size.height / 2;
  ns::bezier_path::fill(ns::bezier_path::with_rounded_rect(rect, radius, radius));
}

id colour_for(std::uint8_t state) {
  switch (static_cast<ProgressState>(state)) {
    case ProgressState::Error: return ns::color::system_red();
    case ProgressState::Paused: return ns::color::system_yellow();
    default: return ns::color::system_blue();
  }
}

// The whole drawing: a faint track, and the filled part over it. The
// superclass's own drawing is not wanted in the dock tile.
void draw_rect(id self, SEL, NSRect dirty) {
  // An 8-point bar 4 points above the tile's bottom edge, as wide as the tile.
  const NSRect bar = NSMakeRect(/*x=*/0, /*y=*/4, dirty.size.width, /*h=*/8);
  const NSRect track = NSInsetRect(bar, 0.5, 0.5);
  NSRect fill = NSInsetRect(bar, 1, 1);

  const double progress = std::clamp(ns::progress_indicator::double_value(self) / 100.0, 0.0, 1.0);
  fill.size.width *= progress;

  ns::color::set(ns::color::with_white(1.0, 0.05));
  fill_rounded(bar);
  fill_rounded(track);

  ns::color::set(colour_for(progress_indicator_state(self)));
  fill_rounded(fill);
}

}  // namespace

Class zorv_progress_indicator_class() {
  static const Class cls = [] {
    Class c = objc_allocateClassPair(objc::cls<"NSProgressIndicator">(), "ZorvProgressIndicator", 0);
    if (c == nullptr) panic("could not declare the class ZorvProgressIndicator");
    if (!objc::add_ivar<std::uint8_t>(c, "state") || !objc::add_method(c, "drawRect:", &draw_rect)) {
      panic("could not build the class ZorvProgressIndicator");
    }
    objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

std::uint8_t& progress_indicator_state(id indicator) { return objc::ivar<std::uint8_t>(indicator, "state"); }

}  // namespace zorv
