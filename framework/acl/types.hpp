// Data of the permission authority: manifests, permissions, sets and capabilities.
// Shared by the authority (framework/acl) and by the catalogue the app context builds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fw::acl {

// Key of the app's own manifest. Identifiers without ":" name a permission in it.
inline constexpr const char* kAppManifestKey = "__app-acl__";

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::string> description;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  std::optional<std::uint64_t> version;                // positive when present
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // permission or set identifiers
};

struct PermissionManifest {
  std::optional<PermissionSet> default_permission;  // named "default" where present
  // Ordered by identifier; every identifier is unique within its manifest.
  std::vector<std::pair<std::string, Permission>> permissions;
  std::vector<std::pair<std::string, PermissionSet>> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Manifests by key, in catalogue order; keys are unique.
using Catalogue = std::vector<std::pair<std::string, PermissionManifest>>;

struct Capability {
  std::string identifier;
  std::string description;
  bool local = false;                     // applies to the app's own local pages
  std::vector<std::string> windows;       // window labels (exact)
  std::vector<std::string> remote_urls;   // URL patterns such as "https://example.com/*"
  std::vector<std::string> permissions;   // permission or set identifiers
};

// What the app context hands to the authority when the app is built.
struct AuthoritySeed {
  Catalogue catalogue;
  std::vector<Capability> capabilities;  // resolved at build time
  bool app_manifest_present = false;     // subjects the app's own commands to the test
};

}  // namespace fw::acl
