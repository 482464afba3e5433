/*
 * Finds the executable once, at construction, and on each build turns the app's configuration
 * entry, version and resource directory into an updater. The first failure, from the configuration
 * or from the resource directory, becomes the build's error, and no updater is made.
 */
#include "framework/plugins/updater_plugin.hpp"

#include "framework/js/page_scripts.hpp"
#include "framework/plugins/autostart.hpp"

namespace fw::plugins {

UpdaterPlugin::UpdaterPlugin(std::optional<std::filesystem::path> executable, UpdaterTransfers transfers)
    : transfers_(transfers) {
  if (executable) {
    executable_ = std::move(*executable);
  } else if (auto exe = autostart::current_executable()) {
    executable_ = *exe;
  }
}

Result<updater::Updater> UpdaterPlugin::build(const App& app) const {
  const auto& plugins = app.config().plugins;
  auto entry = plugins.find(std::string(updater::kPluginName));
  auto config = updater::read_config(entry == plugins.end() ? nullptr : &entry->second);
  if (!config) return config.error();
  auto dir = app.resource_dir();
  if (!dir) return dir.error();
  updater::Updater::Options options;
  options.app_dir = *dir;
  options.executable_name = executable_.filename().string();
  options.manifest_transfer = transfers_.manifest;
  options.package_transfer = transfers_.package;
  return updater::Updater::build(*config, app.package_info().version, std::move(options));
}

std::string_view UpdaterPlugin::page_script() { return fw::page_scripts::updater; }

}  // namespace fw::plugins
