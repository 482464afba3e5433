// The self-updater plugin: builds updaters from its entry of the app
// configuration for the app's update checks. Pages get no updater commands; the app
// drives updates itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "framework/core/app.hpp"
#include "framework/plugins/updater.hpp"

namespace fw::plugins {

// How long the manifest and package transfers may take.
struct UpdaterTransfers {
  updater::TransferLimits manifest = updater::kManifestTransfer;
  updater::TransferLimits package = updater::kPackageTransfer;
};

class UpdaterPlugin : public fw::Plugin {
 public:
  // `executable`: the program an install must bring back (default: this
  // process's executable, read now, before an update can replace it). The
  // directory an install replaces is the app's resource directory.
  explicit UpdaterPlugin(std::optional<std::filesystem::path> executable = std::nullopt,
                         UpdaterTransfers transfers = {});

  std::string name() const override { return std::string(updater::kPluginName); }

  // An updater from the configuration entry, the app's version and its
  // resource directory. A malformed entry does not stop the app: each build
  // reports it.
  Result<updater::Updater> build(const App& app) const;

  static std::string_view page_script();

 private:
  std::filesystem::path executable_;
  UpdaterTransfers transfers_;
};

}  // namespace fw::plugins
