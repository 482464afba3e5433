#include "context/app_context.hpp"

#include <memory>
#include <utility>

#include "context/app_config.hpp"
#include "context/catalogue.hpp"
#include "context/embedded.hpp"
#include "framework/js/page_scripts.hpp"

namespace context {

fw::Icon default_window_icon() {
  return fw::Icon{
      .width = embedded::kDefaultIconSide,
      .height = embedded::kDefaultIconSide,
      .rgba = embedded::default_icon_rgba(),
  };
}

AppContext build_app_context(AssetTable assets) {
  AppContext ctx;
  ctx.config = app_config();
  ctx.package_info = package_info();

  // The app defines no capability before run time; setup adds "server". The
  // app's own manifest is present, so its commands face the permission test.
  ctx.authority.catalogue = build_catalogue();
  ctx.authority.capabilities.clear();
  ctx.authority.app_manifest_present = true;

  ctx.default_window_icon = default_window_icon();
  ctx.app_icon.reset();
  ctx.tray_icon.reset();
  ctx.assets = std::make_unique<AssetTable>(std::move(assets));
  for (std::string_view script : fw::page_scripts::all()) ctx.page_scripts.push_back(script);
  return ctx;
}

}  // namespace context
