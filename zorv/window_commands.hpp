// The operations on a window that the framework's window messages run:
// queries of geometry and state, and commands for geometry, style,
// visibility, focus, levels, cursor, dock tile and appearance. A command
// either makes its AppKit calls directly (the caller is on the main thread),
// waits for them on the main thread, or posts them to the main queue, where
// they run in posting order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zorv/fullscreen.hpp"
#include "zorv/progress_bar.hpp"
#include "zorv/view.hpp"
#include "zorv/window.hpp"

namespace zorv {

enum class UserAttentionType { Critical, Informational };

struct ProgressBarState {
  std::optional<std::uint64_t> progress;  // percent
  std::optional<ProgressState> state;
  std::optional<std::string> desktop_filename;  // not used on this platform
};

// ---- queries (main thread) ----
double window_scale_factor(NativeWindow& window);
PhysicalPosition<std::int32_t> inner_position(NativeWindow& window);
PhysicalPosition<std::int32_t> outer_position(NativeWindow& window);
PhysicalSize<std::uint32_t> outer_size(NativeWindow& window);
// The content view's frame in pixels.
PhysicalSize<std::uint32_t> inner_size(NativeWindow& window);
std::optional<Fullscreen> window_fullscreen(NativeWindow& window);
bool is_minimized(NativeWindow& window);
bool is_focused(NativeWindow& window);
bool is_decorated(NativeWindow& window);
bool is_resizable(NativeWindow& window);
bool is_minimizable(NativeWindow& window);
bool is_closable(NativeWindow& window);
bool is_maximizable(NativeWindow& window);
bool is_visible(NativeWindow& window);
std::string window_title(NativeWindow& window);
bool is_always_on_top(NativeWindow& window);
Theme window_theme(NativeWindow& window);

// ---- commands ----
void set_visible(NativeWindow& window, bool visible);  // waits on the main thread
void set_focus(NativeWindow& window);                  // hidden or minimised: nothing
void set_focusable(NativeWindow& window, bool focusable);
void set_minimized(NativeWindow& window, bool minimized);
void set_maximized(NativeWindow& window, bool maximized);  // posted
void set_title(NativeWindow& window, const std::string& title);  // posted
// On the main thread the content size changes at once, so that a message
// that follows (centring, a size query) sees it; from another thread it is posted.
void set_inner_size(NativeWindow& window, Size size);
void set_outer_position(NativeWindow& window, Position position);  // posted
void set_min_inner_size(NativeWindow& window, std::optional<Size> size);
void set_max_inner_size(NativeWindow& window, std::optional<Size> size);
void set_inner_size_constraints(NativeWindow& window, const WindowSizeConstraints& constraints);
void set_resizable(NativeWindow& window, bool resizable);
void set_minimizable(NativeWindow& window, bool minimizable);
void set_closable(NativeWindow& window, bool closable);
void set_fullsize_content_view(NativeWindow& window, bool on);
void set_maximizable(NativeWindow& window, bool maximizable);
void set_decorations(NativeWindow& window, bool decorations);
void set_always_on_top(NativeWindow& window, bool on);
void set_always_on_bottom(NativeWindow& window, bool on);
void set_has_shadow(NativeWindow& window, bool on);
void center(NativeWindow& window);
void set_content_protection(NativeWindow& window, bool protect);
void set_visible_on_all_workspaces(NativeWindow& window, bool on);
void set_background_color(NativeWindow& window, std::optional<std::array<std::uint8_t, 4>> rgba);
void set_traffic_light_inset(NativeWindow& window, Position inset);
void set_theme(NativeWindow& window, std::optional<Theme> theme);
void request_user_attention(std::optional<UserAttentionType> kind);
void request_redraw(NativeWindow& window);  // any thread
void set_cursor_icon(NativeWindow& window, CursorIcon icon);
void set_cursor_visible(NativeWindow& window, bool visible);
// Moves the pointer to a point of the content area; the error is the CoreGraphics code.
std::optional<OsError> set_cursor_position(NativeWindow& window, Position position);
void set_cursor_grab(bool grab);
void set_ignore_cursor_events(NativeWindow& window, bool ignore);  // posted
void set_title_bar_style(NativeWindow& window, int style);
void drag_window(NativeWindow& window);

// ---- the application's dock tile (main thread) ----
// "-5" for -5, "0" for 0; none for none.
std::optional<std::string> badge_count_text(std::optional<std::int64_t> count);
void set_badge_label(const std::optional<std::string>& label);
void set_badge_count(std::optional<std::int64_t> count);
void set_progress_bar(const ProgressBarState& state);

}  // namespace zorv
