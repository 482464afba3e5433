// Starting the app when the user logs in. Linux: an XDG autostart entry
// ($XDG_CONFIG_HOME or ~/.config)/autostart/<name>.desktop. macOS: a per-user
// LaunchAgent ~/Library/LaunchAgents/<name>.plist. Both run the executable with
// the launch arguments the app chose.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/result.hpp"

namespace fw::plugins::autostart {

inline constexpr std::string_view kPluginName = "autostart";

enum class Launcher {
  XdgAutostart,  // what runs on Linux
  LaunchAgent,   // the macOS form
};

// What a platform uses when the app asks for a LaunchAgent: the LaunchAgent on
// macOS, the autostart entry everywhere else.
Launcher platform_launcher();

struct Settings {
  std::string app_name;               // names the entry file and its Name
  std::string executable;             // absolute path of the program to start
  std::vector<std::string> args;      // launch arguments, after the program
  Launcher launcher = Launcher::XdgAutostart;
};

// The executable of this process (/proc/self/exe), or an error.
Result<std::string> current_executable();

// The entry file for these settings.
Result<std::string> entry_path(const Settings& settings);

// The file contents each launcher writes.
std::string desktop_entry_text(const Settings& settings);
std::string launch_agent_text(const Settings& settings);

class AutoLaunch {
 public:
  explicit AutoLaunch(Settings settings) : settings_(std::move(settings)) {}

  const Settings& settings() const { return settings_; }

  // Whether the system starts the app at login: the LaunchAgent exists; the
  // autostart entry exists, has a command, and the user has not switched it
  // off (Hidden, X-GNOME-Autostart-enabled), which the desktop treats as no
  // entry. An entry over 64 KiB is an error rather than read.
  Result<bool> is_enabled() const;
  // Writes the entry, replacing it atomically (a switched-off one included).
  Result<void> enable() const;
  // Removes the entry; a missing entry is fine.
  Result<void> disable() const;

 private:
  Settings settings_;
};

}  // namespace fw::plugins::autostart
