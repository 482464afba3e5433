/*
 * Handles the main window from the framework's hooks. A finished page load restores the default
 * size when the window is too small, and shows the window unless the start-hidden flag is set.
 * show_main_window clears that flag before showing, so either path reveals the window. Close
 * requests hide it instead of closing it, and the data-file helpers build paths under a directory
 * they create first.
 */
#include "src/main/main_window.hpp"

#include <cmath>
#include <system_error>

#include "src/main/resident.hpp"

namespace resident {

bool falls_short_of_minimum(fw::PhysicalSize physical, double scale_factor) {
  // Physical pixels divided by the scale factor give the logical size: 1920 by 1080 at scale 2 is
  // 960 by 540, which falls short on height against the 600 minimum.
  double width = static_cast<double>(physical.width) / scale_factor;
  double height = static_cast<double>(physical.height) / scale_factor;
  // Written so that NaN compares false and therefore falls short.
  return !(width >= kMinWidth) || !(height >= kMinHeight);
}

void show_main_window(const fw::App& app) {
  // Cleared first, so that a page load finishing meanwhile shows the window too.
  app.state<StartHidden>().flag.store(false, std::memory_order_relaxed);
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_main_page_load(const fw::Window& window, const fw::PageLoadPayload& payload) {
  if (payload.event != fw::PageLoadEvent::Finished) return;
  auto size = window.inner_size();
  // The scale factor is read only when the size was read, so either failure skips the resize and
  // goes straight to the show check.
  auto scale = size ? window.scale_factor() : fw::Result<double>(fw::make_error("no size"));
  if (size && scale && falls_short_of_minimum(*size, *scale)) {
    (void)window.set_size(fw::LogicalSize{kDefaultWidth, kDefaultHeight});
    (void)window.center();
  }
  if (!window.app_handle().state<StartHidden>().flag.load(std::memory_order_relaxed)) (void)window.show();
}

void hide_on_close(const fw::Window& window, const fw::WindowEvent& event) {
  auto* close = event.as<fw::WindowEvent::CloseRequested>();
  if (!close) return;
  close->api.prevent_close();
  (void)window.hide();
}

void set_main_badge(const fw::App& app, std::uint32_t count) {
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  (void)window->set_badge_count(count == 0 ? std::nullopt : std::optional<std::int64_t>(count));
}

std::optional<std::filesystem::path> data_file_in(const std::filesystem::path& dir, std::string_view name) {
  std::error_code error;
  // create_directories uses mode 0777, which the umask then narrows.
  std::filesystem::create_directories(dir, error);
  if (error) return std::nullopt;
  return dir / name;
}

std::optional<std::filesystem::path> app_data_file(const fw::App& app, std::string_view name) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return data_file_in(*dir, name);
}

}  // namespace resident
