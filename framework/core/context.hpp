// The start-up bundle the app hands to the framework's builder: configuration,
// package information, assets, default window icon, permission seed and page scripts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl/types.hpp"
#include "util/semver.hpp"

namespace fw {

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;           // bundle identifier; names the app data directory
  std::string frontend_dist;        // where the page files came from at build time
  std::vector<std::string> bundle_icons;
  std::vector<nlohmann::json> windows;          // windows the framework opens by itself
  std::optional<std::string> content_security_policy;
  bool with_global_page_api = true;
  std::map<std::string, nlohmann::json> plugins;  // plugin name -> its settings

  // The settings of one plugin, or nothing when it has no entry.
  const nlohmann::json* plugin(std::string_view name) const {
    auto it = plugins.find(std::string(name));
    return it == plugins.end() ? nullptr : &it->second;
  }
};

struct PackageInfo {
  std::string name;
  util::Version version;
  std::string authors;
  std::string description;
  std::string_view crate_name;
};

// The framework's view of the embedded page files. Keys always begin with "/".
class Assets {
 public:
  virtual ~Assets() = default;
  virtual void setup() {}
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  virtual std::vector<std::string> iter() const = 0;
  virtual std::vector<std::string> csp_hashes(std::string_view key) const = 0;
};

// An RGBA image referenced in place; never copied.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct Context {
  Config config;
  std::unique_ptr<Assets> assets;
  std::optional<Icon> default_window_icon;
  std::optional<Icon> app_icon;
  std::optional<Icon> tray_icon;
  PackageInfo package_info;
  acl::AuthoritySeed authority;
  std::vector<std::string_view> page_scripts;  // injected into every page, in order
};

}  // namespace fw
