/*
 * Builds the framework's fixed app configuration and package information from the build-time
 * constants. The updater endpoint is derived from the site origin, which the test build can take
 * from the environment. app_config fills in the plain fields, leaves the window list and
 * content-security policy empty, and adds two plugin entries as JSON. package_info parses the
 * version text and stops the process if that text is not a semantic version.
 */
#include "context/app_config.hpp"

#include <utility>

#include "context/build_constants.hpp"
#include "framework/core/result.hpp"
#include "util/semver.hpp"

namespace context {

std::string updater_endpoint() {
  // The origin is joined as it is, with no slash added, so an origin ending in "/" would give a
  // double slash before "downloads".
  return std::string(site_origin()) + "/downloads/desktop/latest.json";
}

AppConfig app_config() {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kVersionText;
  config.identifier = kIdentifier;
  config.frontend_dist = kFrontendDist;
  for (std::string_view icon : kBundleIcons) config.bundle_icons.emplace_back(icon);
  // No window of its own: setup creates "main". No content-security policy.
  config.windows.clear();
  config.content_security_policy.reset();
  config.with_global_page_api = true;

  nlohmann::json schemes = nlohmann::json::array({kDeepLinkScheme});
  nlohmann::json desktop = {{"schemes", std::move(schemes)}};
  // The deep-link plugin entry takes the shape {"desktop": {"schemes": [kDeepLinkScheme]}}.
  config.plugins.emplace("deep-link", nlohmann::json{{"desktop", std::move(desktop)}});

  nlohmann::json endpoints = nlohmann::json::array({updater_endpoint()});
  nlohmann::json windows = {{"installMode", "passive"}};
  // The updater entry holds a one-element endpoint list, the public key that update packages are
  // checked against, and "passive" as the Windows install mode.
  config.plugins.emplace("updater", nlohmann::json{
                                        {"endpoints", std::move(endpoints)},
                                        {"pubkey", update_pubkey()},
                                        {"windows", std::move(windows)},
                                    });
  return config;
}

fw::PackageInfo package_info() {
  std::optional<util::Version> version = util::parse_version(kVersionText);
  // A failed parse ends the process here. The current text "0.1.173" parses to major 0, minor 1,
  // patch 173.
  if (!version) fw::panic("the app's version text is not a semantic version");
  return fw::PackageInfo{
      .name = std::string(kProductName),
      .version = std::move(*version),
      .authors = {},
      .description = {},
      .crate_name = kPackageName,
  };
}

}  // namespace context
