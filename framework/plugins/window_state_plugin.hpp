// The window-state plugin: windows come back with the size, position and flags
// they had, kept per window label in one file in the app's data directory.
// Saved when a window is asked to close and when the app exits; restored when a
// window is created. A missing or malformed file restores nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/app.hpp"
#include "framework/plugins/window_state.hpp"

namespace fw::plugins {

class WindowStatePlugin : public fw::Plugin {
 public:
  struct Options {
    std::uint32_t flags = window_state::kAll;
    std::string filename = std::string(window_state::kDefaultFileName);
  };

  WindowStatePlugin() : WindowStatePlugin(Options{}) {}
  explicit WindowStatePlugin(Options options) : options_(std::move(options)) {}

  std::string name() const override { return std::string(window_state::kPluginName); }
  Result<void> setup(App& app, const nlohmann::json* config) override;
  void on_window_created(const Window& window) override;
  void on_window_event(const Window& window, const WindowEvent& event) override;
  void on_run_event(const App& app, const RunEvent& event) override;
  // window-state|filename, restore_state ({flags, label?}), save_window_state ({flags}).
  bool on_invoke(Invoke& invoke, std::string_view command) override;

  // Observes every window of the app and writes the file.
  Result<void> save_window_state(const App& app, std::uint32_t flags);
  // Applies the saved state of this window's label.
  Result<void> restore_state(const Window& window, std::uint32_t flags) const;

  // The file, once set up (none when the app has no data directory).
  const std::optional<std::string>& path() const { return path_; }
  const std::string& filename() const { return options_.filename; }

  static std::string_view page_script();

 private:
  void observe(const Window& window, std::uint32_t flags);
  Result<void> write() const;

  Options options_;
  std::optional<std::string> path_;
  window_state::Store store_;
};

}  // namespace fw::plugins
