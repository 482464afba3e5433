// Assembly of the start-up bundle that the app hands to the framework's builder.
#pragma once

#include "context/asset_table.hpp"
#include "framework/core/context.hpp"

namespace context {

using AppContext = fw::Context;

// The default window icon: 32 x 32 RGBA pixels of icons/32x32.png, static data
// referenced in place.
fw::Icon default_window_icon();

// Builds the context once per process. The asset table is made by the caller
// (the app's main function, which moves it onto the thread that runs this) and
// placed in the context unchanged. Every other value is fixed at build time:
// configuration, package information, the permission catalogue with no
// capability resolved yet, the default window icon and the six global page
// scripts, the page API first.
AppContext build_app_context(AssetTable assets);

}  // namespace context
