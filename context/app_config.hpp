// The fixed description of the app that the framework and its plugins read when
// the app is built, and the app's name and version as the framework reports them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "framework/core/context.hpp"

namespace context {

using AppConfig = fw::Config;

inline constexpr std::string_view kProductName = "Ostrel";
inline constexpr std::string_view kVersionText = "0.1.173";
inline constexpr std::string_view kIdentifier = "com.ostrelhq.desktop";
inline constexpr std::string_view kPackageName = "ostrel-desktop";
inline constexpr std::string_view kFrontendDist = "../shell";
inline constexpr std::string_view kDeepLinkScheme = "ostrel";

inline constexpr std::array<std::string_view, 6> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
    "icons/icon.icns", "icons/icon.png",    "icons/icon.ico",
};

// Where the self-updater reads the update manifest: one fixed URL on the site.
std::string updater_endpoint();

// The configuration with every value fixed at build time. The plugin map holds
// exactly "deep-link" and "updater".
AppConfig app_config();

// Name "Ostrel", version 0.1.173 parsed from kVersionText, empty authors and
// description, package name "ostrel-desktop".
fw::PackageInfo package_info();

}  // namespace context
