// The open-at-login plugin: the app's login item, with the launch arguments the
// app chose, as the page commands autostart|enable, disable and is_enabled and
// for the app's own code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.hpp"
#include "framework/plugins/autostart.hpp"

namespace fw::plugins {

class AutostartPlugin : public fw::Plugin {
 public:
  struct Options {
    // The form the app asks for; where it does not exist (a LaunchAgent off
    // macOS) the platform's own form is used.
    autostart::Launcher launcher = autostart::Launcher::LaunchAgent;
    std::vector<std::string> args;
    // Names the entry; none: the app's product name.
    std::optional<std::string> app_name;
    // The program the entry starts; none: this process's executable.
    std::optional<std::string> executable;
  };

  explicit AutostartPlugin(Options options) : options_(std::move(options)) {}

  std::string name() const override { return std::string(autostart::kPluginName); }
  Result<void> setup(App& app, const nlohmann::json* config) override;
  bool on_invoke(Invoke& invoke, std::string_view command) override;

  // The login item; an error before setup or when the executable is unknown.
  Result<bool> is_enabled() const;
  Result<void> enable() const;
  Result<void> disable() const;

  static std::string_view page_script();

 private:
  Result<autostart::AutoLaunch> item() const;

  Options options_;
  std::optional<autostart::Settings> settings_;
  std::optional<Error> setup_error_;
};

}  // namespace fw::plugins
