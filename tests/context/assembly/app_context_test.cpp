/*
 * Checks what build_app_context assembles from an AssetTable: configuration and package data, the
 * default window icon, the page scripts, the seeded permission authority, and the asset table
 * itself. Several checks compare data pointers instead of contents, which pins down that icon
 * pixels and script texts refer to embedded storage rather than to copies. Each test builds its
 * own context, so no state carries from one test to the next.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "context/catalogue.hpp"
#include "context/embedded.hpp"
#include "framework/js/page_scripts.hpp"

namespace context {
namespace {

TEST(AppContext, CarriesConfigurationAndPackageInfo) {
  AppContext ctx = build_app_context(AssetTable());
  EXPECT_EQ(ctx.config.product_name, "Ostrel");
  EXPECT_EQ(ctx.config.identifier, "com.ostrelhq.desktop");
  EXPECT_EQ(ctx.config.plugins.size(), 2u);
  // The package name is expected to equal the configured product name, not to be set separately.
  EXPECT_EQ(ctx.package_info.name, ctx.config.product_name);
  EXPECT_EQ(util::to_string(ctx.package_info.version), "0.1.173");
  // Only the default window icon is filled in; the app and tray icons stay empty, and the next
  // test checks the window icon.
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
}

// Reads one RGBA pixel from a row-major buffer with width * 4 bytes per row. For example, (16, 1)
// in the 32-wide icon starts at byte (1 * 32 + 16) * 4 = 192. There is no bounds check, so callers
// keep x and y below the icon size.
std::array<std::uint8_t, 4> pixel(const fw::Icon& icon, std::uint32_t x, std::uint32_t y) {
  std::size_t at = (static_cast<std::size_t>(y) * icon.width + x) * 4;
  return {icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
}

TEST(AppContext, DefaultWindowIconIsThe32PixelImageInPlace) {
  AppContext ctx = build_app_context(AssetTable());
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  const fw::Icon& icon = *ctx.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 * 32 pixels * 4 bytes = 4096; asserting it first keeps every pixel() call below inside the
  // buffer.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Referenced in place, not copied.
  EXPECT_EQ(icon.rgba.data(), embedded::default_icon_rgba().data());

  // The decoded artwork, RGBA in row order: transparent outside the rounded
  // corner, the orange tile along the top edge, the dark disc in the middle.
  using Px = std::array<std::uint8_t, 4>;
  EXPECT_EQ(pixel(icon, 0, 0)[3], 0);
  EXPECT_EQ(pixel(icon, 31, 31)[3], 0);
  EXPECT_EQ(pixel(icon, 16, 1), (Px{0xff, 0xa2, 0x0f, 0xff}));
  EXPECT_EQ(pixel(icon, 1, 16), (Px{0xff, 0xa2, 0x0f, 0xff}));
  EXPECT_EQ(pixel(icon, 16, 16), (Px{0x23, 0x24, 0x2a, 0xff}));

  // Every pixel of the tile is the orange, the dark, or a blend of the two at
  // an edge, and the tile's outline is mirror-symmetric: a decoding slip in any
  // row or channel breaks one or the other.
  int dark = 0;
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      Px p = pixel(icon, x, y);
      // Alpha may differ by at most 1 from the pixel mirrored across the vertical axis (x = 0
      // pairs with x = 31), and the next line does the same across the horizontal axis.
      EXPECT_LE(std::abs(p[3] - pixel(icon, 31 - x, y)[3]), 1) << x << "," << y;
      EXPECT_LE(std::abs(p[3] - pixel(icon, x, 31 - y)[3]), 1) << x << "," << y;
      // A fully transparent pixel's colour channels carry nothing to check, so only its alpha is
      // compared.
      if (p[3] == 0) continue;
      // The red channel sets the blend: red 0xff gives 0 and red 0x23 gives 1. Red 0x91 gives (255
      // - 145) / (255 - 35) = 110 / 220 = 0.5, so green is expected near 162 + (36 - 162) * 0.5 =
      // 99.
      double mix = (0xff - p[0]) / double(0xff - 0x23);  // 0: orange, 1: dark
      ASSERT_GE(mix, 0.0) << x << "," << y;
      ASSERT_LE(mix, 1.0) << x << "," << y;
      // A tolerance of 1.5 admits rounding to whole bytes at edge pixels, which would fail an
      // exact comparison.
      EXPECT_NEAR(p[1], 0xa2 + (0x24 - 0xa2) * mix, 1.5) << x << "," << y;
      EXPECT_NEAR(p[2], 0x0f + (0x2a - 0x0f) * mix, 1.5) << x << "," << y;
      // Only pixels exactly at the dark end count, so edge blends do not inflate the count checked
      // below.
      if (mix == 1.0) ++dark;
    }
  }
  EXPECT_GT(dark, 200);  // the disc covers about a third of the tile
}

TEST(AppContext, HasTheSixPageScriptsApiFirstInPlace) {
  AppContext ctx = build_app_context(AssetTable());
  // The order is part of the contract: the api script must come first, followed by the others in
  // this order.
  const std::array<std::string_view, 6> expected{
      fw::page_scripts::api,    fw::page_scripts::autostart, fw::page_scripts::deep_link,
      fw::page_scripts::opener, fw::page_scripts::updater,   fw::page_scripts::window_state,
  };
  ASSERT_EQ(ctx.page_scripts.size(), 6u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_FALSE(ctx.page_scripts[i].empty()) << i;
    // Equal data pointers and sizes show that each entry views the same storage as the
    // fw::page_scripts constant rather than a copy of it.
    EXPECT_EQ(ctx.page_scripts[i].data(), expected[i].data()) << i;
    EXPECT_EQ(ctx.page_scripts[i].size(), expected[i].size()) << i;
  }
}

TEST(AppContext, SeedsTheAuthorityWithoutCapabilities) {
  AppContext ctx = build_app_context(AssetTable());
  // Only the catalogue and the manifest flag are seeded; capabilities are left empty here.
  EXPECT_TRUE(ctx.authority.capabilities.empty());
  EXPECT_TRUE(ctx.authority.app_manifest_present);

  fw::acl::Catalogue expected = build_catalogue();
  // The catalogue is compared entry by entry for key order and permission counts, not for full
  // equality of every permission.
  ASSERT_EQ(ctx.authority.catalogue.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ctx.authority.catalogue[i].first, expected[i].first) << i;
    EXPECT_EQ(ctx.authority.catalogue[i].second.permissions.size(),
              expected[i].second.permissions.size())
        << expected[i].first;
  }
  ASSERT_FALSE(ctx.authority.catalogue.empty());
  // The app manifest's entry sorts first in the catalogue.
  EXPECT_EQ(ctx.authority.catalogue.front().first, fw::acl::kAppManifestKey);
}

TEST(AppContext, TakesTheCallersAssetTableUnchanged) {
  // A Brotli stream that decodes to zero bytes, so get on its path yields an empty vector rather
  // than nothing.
  static const std::uint8_t kEmptyStream[] = {0x06};  // a Brotli stream of no bytes
  static const std::array<StoredAsset, 1> kFiles{{{"/other.html", kEmptyStream}}};

  AppContext ctx = build_app_context(AssetTable(kFiles));
  ASSERT_NE(ctx.assets, nullptr);
  // The caller's table replaces the default one completely: only its own path is listed, and the
  // boot page is absent.
  EXPECT_EQ(ctx.assets->iter(), std::vector<std::string>{"/other.html"});
  EXPECT_EQ(ctx.assets->get("/other.html"), std::vector<std::uint8_t>{});
  EXPECT_FALSE(ctx.assets->get("/index.html").has_value());

  // A default-constructed table holds exactly one path, the boot page.
  AppContext app = build_app_context(AssetTable());
  ASSERT_NE(app.assets, nullptr);
  EXPECT_EQ(app.assets->iter(), std::vector<std::string>{"/index.html"});
  EXPECT_TRUE(app.assets->get("/index.html").has_value());
}

}  // namespace
}  // namespace context
