/*
 * Checks the fixed application description returned by app_config() and package_info(): names,
 * version, bundle icons, plugin entries, and the updater's endpoint and key. A local strict Base64
 * decoder unpacks the configured updater public key twice, first the file and then its key line.
 * This lets the test check the layout and confirm that the key id written in the comment matches
 * the id inside the key bytes.
 */
#include "context/app_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/build_constants.hpp"
#include "util/semver.hpp"

namespace context {
namespace {

TEST(AppConfig, HoldsTheFixedDescription) {
  AppConfig config = app_config();
  EXPECT_EQ(config.product_name, "Ostrel");
  EXPECT_EQ(config.version, "0.1.173");
  EXPECT_EQ(config.identifier, "com.ostrelhq.desktop");
  EXPECT_EQ(config.frontend_dist, "../shell");
  EXPECT_EQ(config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.png", "icons/icon.ico"}));
  // The framework opens no window by itself; setup creates "main".
  EXPECT_TRUE(config.windows.empty());
  EXPECT_FALSE(config.content_security_policy.has_value());
  EXPECT_TRUE(config.with_global_page_api);
}

TEST(PackageInfo, VersionTextRoundTrips) {
  fw::PackageInfo info = package_info();
  EXPECT_EQ(info.name, "Ostrel");
  EXPECT_EQ(info.version.major, 0u);
  EXPECT_EQ(info.version.minor, 1u);
  EXPECT_EQ(info.version.patch, 173u);
  EXPECT_EQ(info.version.pre, "");
  EXPECT_EQ(info.version.build, "");
  EXPECT_EQ(util::to_string(info.version), "0.1.173");
  // The text the init script and the updater show is the configuration's version.
  EXPECT_EQ(util::to_string(info.version), app_config().version);
  EXPECT_EQ(info.authors, "");
  EXPECT_EQ(info.description, "");
  EXPECT_EQ(info.crate_name, "ostrel-desktop");
}

TEST(PluginConfig, AnswersOnlyDeepLinkAndUpdater) {
  AppConfig config = app_config();
  // Exactly two plugin entries. Lookup is by exact name, so "Updater" and the empty name find
  // nothing.
  EXPECT_EQ(config.plugins.size(), 2u);
  struct Case {
    std::string_view name;
    bool present;
  };
  for (const Case& c : {Case{"deep-link", true}, Case{"updater", true}, Case{"autostart", false},
                        Case{"opener", false}, Case{"single-instance", false},
                        Case{"window-state", false}, Case{"Updater", false}, Case{"", false}}) {
    EXPECT_EQ(config.plugin(c.name) != nullptr, c.present) << c.name;
  }
}

TEST(PluginConfig, DeepLinkHasTheOneLowerCaseScheme) {
  AppConfig config = app_config();
  const nlohmann::json* deep_link = config.plugin("deep-link");
  ASSERT_NE(deep_link, nullptr);
  EXPECT_EQ(*deep_link, nlohmann::json::parse(R"({"desktop":{"schemes":["ostrel"]}})"));
}

TEST(PluginConfig, UpdaterHasOneFixedEndpoint) {
  AppConfig config = app_config();
  const nlohmann::json* updater = config.plugin("updater");
  ASSERT_NE(updater, nullptr);
  ASSERT_TRUE(updater->is_object());
  // Three keys: "windows", "endpoints" and "pubkey".
  EXPECT_EQ(updater->size(), 3u);
  EXPECT_EQ(updater->at("windows"), nlohmann::json::parse(R"({"installMode":"passive"})"));

  const nlohmann::json& endpoints = updater->at("endpoints");
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u);
  std::string endpoint = endpoints[0].get<std::string>();
  EXPECT_EQ(endpoint, std::string(site_origin()) + "/downloads/desktop/latest.json");
  // Nothing left for the updater to substitute (target, arch, current version).
  EXPECT_EQ(endpoint.find('{'), std::string::npos);
  EXPECT_EQ(endpoint.find('}'), std::string::npos);
  EXPECT_EQ(endpoint.find('%'), std::string::npos);
  EXPECT_EQ(updater->at("pubkey"), nlohmann::json(update_pubkey()));
}

// Strict standard Base64 (padding required); nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text) {
  // Each four characters make a 24-bit group of 6-bit values, and each group gives three bytes.
  // '=' is accepted only at positions 2 or 3 of the last group, and each '=' drops one trailing
  // byte: one '=' gives two bytes, two give one. A '=' anywhere else fails the alphabet lookup,
  // and a letter after a '=' is rejected.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Lengths that are not a multiple of four are rejected; empty text decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      std::uint32_t value = 0;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        std::size_t at = kAlphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        value = static_cast<std::uint32_t>(at);
      }
      group = group << 6 | value;
    }
    out.push_back(static_cast<char>(group >> 16 & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

TEST(UpdaterPubkey, IsTheBase64OfAMinisignPublicKeyFile) {
  // 152 characters are 38 groups of three bytes, so exactly 114 bytes, with no padding.
  ASSERT_EQ(configured::kUpdatePubkey.size(), 152u);
  std::optional<std::string> file = base64_decode(configured::kUpdatePubkey);
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->size(), 114u);

  // Two lines of 56 characters, each ended by a line feed.
  ASSERT_EQ((*file)[56], '\n');
  // 56 + 1 + 56 + 1 = 114: two lines, each ended by a line feed.
  ASSERT_EQ((*file)[113], '\n');
  std::string comment = file->substr(0, 56);
  std::string key_line = file->substr(57, 56);
  EXPECT_EQ(comment.find('\n'), std::string::npos);
  EXPECT_EQ(key_line.find('\n'), std::string::npos);

  // The comment names the key id in 16 hexadecimal digits at its end.
  ASSERT_EQ(comment.rfind("untrusted comment: ", 0), 0u);
  // The id is the last 16 characters of the 56-character comment, which start at offset 40.
  std::string id_text = comment.substr(40);
  ASSERT_EQ(id_text.size(), 16u);
  ASSERT_EQ(id_text.find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos) << id_text;
  std::uint64_t comment_id = std::stoull(id_text, nullptr, 16);

  // The key line: algorithm "Ed", the key id (little-endian) and 32 key bytes.
  std::optional<std::string> key = base64_decode(key_line);
  ASSERT_TRUE(key.has_value());
  // 56 characters decode to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  std::uint64_t key_id = 0;
  // Bytes 2 to 9 are read from the highest index down, so byte 2 ends up least significant, giving
  // a little-endian 64-bit id.
  for (int i = 9; i >= 2; --i) key_id = key_id << 8 | static_cast<std::uint8_t>((*key)[i]);
  EXPECT_EQ(key_id, comment_id);
}

}  // namespace
}  // namespace context
