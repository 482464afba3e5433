/*
 * Turns the plugin's options into login-item settings once, at setup, then serves the page
 * commands and the public methods through an AutoLaunch built afresh from those settings on each
 * call. When setup cannot find the executable, it keeps that error, so every later call reports it
 * instead of the generic not-set-up one.
 */
#include "framework/plugins/autostart_plugin.hpp"

#include "framework/js/page_scripts.hpp"

namespace fw::plugins {

Result<void> AutostartPlugin::setup(App& app, const nlohmann::json*) {
  autostart::Settings settings;
  settings.app_name = options_.app_name.value_or(app.config().product_name);
  settings.args = options_.args;
  // Only LaunchAgent is remapped: platform_launcher() keeps it on macOS and gives XdgAutostart
  // elsewhere, while an explicit XdgAutostart stays as asked.
  settings.launcher =
      options_.launcher == autostart::Launcher::LaunchAgent ? autostart::platform_launcher() : options_.launcher;
  if (options_.executable) {
    settings.executable = *options_.executable;
  } else if (auto exe = autostart::current_executable()) {
    settings.executable = *exe;
  } else {
    // The app runs on; only its login item cannot be written.
    setup_error_ = exe.error();
    return {};
  }
  settings_ = std::move(settings);
  return {};
}

// Settings are checked before the error, so a setup that succeeded wins; neither being present
// means setup has not run.
Result<autostart::AutoLaunch> AutostartPlugin::item() const {
  if (settings_) return autostart::AutoLaunch(*settings_);
  if (setup_error_) return *setup_error_;
  return make_error("the login item is not set up yet");
}

Result<bool> AutostartPlugin::is_enabled() const {
  auto i = item();
  if (!i) return i.error();
  return i->is_enabled();
}

Result<void> AutostartPlugin::enable() const {
  auto i = item();
  if (!i) return i.error();
  return i->enable();
}

Result<void> AutostartPlugin::disable() const {
  auto i = item();
  if (!i) return i.error();
  return i->disable();
}

bool AutostartPlugin::on_invoke(Invoke& invoke, std::string_view command) {
  if (command == "is_enabled") {
    auto r = is_enabled();
    if (r) {
      invoke.resolver.resolve(*r);
    } else {
      invoke.resolver.reject(r.error().message);
    }
    return true;
  }
  if (command == "enable" || command == "disable") {
    // Both commands resolve with null on success and reject with only the error's message on
    // failure.
    auto r = command == "enable" ? enable() : disable();
    if (r) {
      invoke.resolver.resolve(nullptr);
    } else {
      invoke.resolver.reject(r.error().message);
    }
    return true;
  }
  // Any other command is left unhandled here.
  return false;
}

std::string_view AutostartPlugin::page_script() { return fw::page_scripts::autostart; }

}  // namespace fw::plugins
