// The window-state plugin: windows come back with the size, position and flags
// they had, kept per window label in one file in the app's data directory.
// Saved when a window is asked to close and when the app exits; restored when a
// window is created. A missing or malformed file restores nothing.
//
// Full screen comes back only once the window is on screen: the window server
// ignores a full-screen request for a hidden window. Until a restore has taken
// effect, the size and position a window reports are the restore's own steps,
// not a placement of the user's, and are not kept.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
  // `settling`: the observation comes from a window event, which during a
  // restore is one of its steps.
  void observe(const Window& window, std::uint32_t flags, bool settling);
  Result<void> write() const;
  // Asks for the full screen kept for a window once it is shown.
  void enter_fullscreen_if_shown(const Window& window) const;

  Options options_;
  std::optional<std::string> path_;
  window_state::Store store_;

  // The end state a restore is on its way to, per window label.
  struct Settling {
    std::optional<std::pair<double, double>> size;  // logical
    std::optional<std::pair<std::int32_t, std::int32_t>> position;  // physical
    bool maximized = false;
  };
  mutable std::mutex pending_mutex_;
  mutable std::map<std::string, Settling> settling_;
  // Windows whose saved full screen waits for them to be shown.
  mutable std::set<std::string> fullscreen_on_show_;
};

}  // namespace fw::plugins
