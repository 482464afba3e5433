// The app's one window, "main": how it shows itself after a page load, how the
// app brings it forward, close-to-hide, its dock badge, and where the app keeps
// its small data files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "framework/core/app.hpp"

namespace resident {

inline constexpr std::string_view kMainWindow = "main";

// The smallest logical size a finished page load accepts, and the size it
// restores otherwise.
inline constexpr double kMinWidth = 960, kMinHeight = 600;
inline constexpr double kDefaultWidth = 1280, kDefaultHeight = 820;

// Whether a window of this physical size at this scale factor falls short of
// the minimum; a logical size that is not a number (0 pixels at scale 0) falls
// short.
bool falls_short_of_minimum(fw::PhysicalSize physical, double scale_factor);

// Clears the start-hidden flag, then shows, unminimizes and focuses window
// "main" if it exists. Safe from any thread.
void show_main_window(const fw::App& app);

// Page-load handler of window "main": on a finished load, restores the default
// size when the window is too small, and shows it unless the app started hidden.
void on_main_page_load(const fw::Window& window, const fw::PageLoadPayload& payload);

// Window-event hook: a close request hides the window instead.
void hide_on_close(const fw::Window& window, const fw::WindowEvent& event);

// The dock badge of window "main": the count, or none for 0.
void set_main_badge(const fw::App& app, std::uint32_t count);

// The path of `name` in the app data directory, creating the directory (mode
// 0777 before the umask) when needed; none when the directory cannot be had.
std::optional<std::filesystem::path> app_data_file(const fw::App& app, std::string_view name);

// The same for a known directory, for callers that resolved it already.
std::optional<std::filesystem::path> data_file_in(const std::filesystem::path& dir, std::string_view name);

}  // namespace resident
