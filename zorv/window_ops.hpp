// The window operations that creation and the delegate share with the rest
// of the shell: style masks, the zoomed test, the application's appearance,
// and the minimum and maximum content sizes. Main thread only.
#pragma once

#include <optional>

#include "zorv/bridge/appkit.hpp"
#include "zorv/event.hpp"

namespace zorv {

// Style bits AppKit defines.
inline constexpr NSWindowStyleMask kDefinedStyleBits = 0xF1DF;

// Sets the style mask, keeping the full-screen bit as AppKit has it, then
// makes the view first responder again (a style change can drop it).
void set_style_mask(id window, id view, NSWindowStyleMask mask);

// A titled, resizable window asks AppKit; any other window counts as zoomed
// when its frame fills its screen's visible frame (within a point).
bool is_zoomed(id window);

// The whole application's appearance: dark, light, or none (follow the system).
void set_app_appearance(std::optional<Theme> theme);
// The theme in effect for the application.
Theme current_app_theme();

// Minimum and maximum content sizes in points: the window's decoration is
// added, and a frame outside the new bound is brought inside it at once, its
// top edge staying where it is.
void apply_min_inner_size(id window, LogicalSize<double> size);
void apply_max_inner_size(id window, LogicalSize<double> size);

}  // namespace zorv
