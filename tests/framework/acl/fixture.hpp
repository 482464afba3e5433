// A small catalogue of its own for the authority's tests: an app manifest with a set,
// plugin manifests whose default sets reach into each other, a manifest key with a
// colon in it, a broken set, a cycle, and scope-carrying permissions.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl/types.hpp"

namespace fw::acl::testing {

// Builds a permission whose only effect is to admit one command name of its manifest. Its
// identifier is what capabilities and sets refer to.
inline Permission allow(std::string id, std::string command) {
  Permission p;
  p.identifier = std::move(id);
  p.commands_allow = {std::move(command)};
  return p;
}

// The refusing counterpart of allow, for one command name.
inline Permission deny(std::string id, std::string command) {
  Permission p;
  p.identifier = std::move(id);
  p.commands_deny = {std::move(command)};
  return p;
}

// Builds a permission with no commands, only scope values. scope_deny is set only when deny values
// are given.
inline Permission scoped(std::string id, std::vector<nlohmann::json> allow_values,
                         std::vector<nlohmann::json> deny_values = {}) {
  Permission p;
  p.identifier = std::move(id);
  p.scope_allow = std::move(allow_values);
  if (!deny_values.empty()) p.scope_deny = std::move(deny_values);
  return p;
}

// The middle field is left empty, and members are identifiers resolved like a capability's.
inline PermissionSet set(std::string id, std::vector<std::string> members) {
  return PermissionSet{std::move(id), "", std::move(members)};
}

// Permissions and sets are stored as pairs keyed by their own identifiers. A default set is
// created when members are given, or when with_default asks for an empty one.
inline PermissionManifest manifest(std::initializer_list<Permission> permissions,
                                   std::vector<PermissionSet> sets = {},
                                   std::vector<std::string> default_members = {},
                                   bool with_default = false) {
  PermissionManifest m;
  for (const auto& p : permissions) m.permissions.emplace_back(p.identifier, p);
  for (auto& s : sets) {
    std::string id = s.identifier;
    m.permission_sets.emplace_back(std::move(id), std::move(s));
  }
  if (with_default || !default_members.empty()) {
    m.default_permission = set("default", std::move(default_members));
  }
  return m;
}

// Tests index this catalogue by position, with entry 1 as "tools" and entry 2 as "extra", so the
// order must stay. "tools" reaches "extra:default" through its default set, "broken" names a
// missing member, "loop" and "loop-b" form a cycle, and "web" and "other" carry scopes.
inline Catalogue small_catalogue() {
  Catalogue c;
  c.emplace_back(kAppManifestKey,
                 manifest({allow("allow-do-thing", "do_thing"), deny("deny-do-thing", "do_thing"),
                           allow("allow-other-thing", "other_thing")},
                          {set("bundle", {"allow-do-thing", "tools:default"})}));
  c.emplace_back("tools", manifest({allow("allow-hammer", "hammer"), deny("deny-hammer", "hammer"),
                                    allow("allow-saw", "saw")},
                                   {set("broken", {"allow-saw", "allow-missing"})},
                                   {"allow-hammer", "extra:default"}));
  c.emplace_back("extra", manifest({allow("allow-glue", "glue")}, {}, {"allow-glue"}));
  // A key with a colon: identifiers split at the last one.
  c.emplace_back("kit", manifest({}, {}, {"kit:parts:default"}));
  c.emplace_back("kit:parts", manifest({allow("allow-bolt", "bolt"), allow("allow-nut", "nut")},
                                       {}, {"allow-bolt"}));
  c.emplace_back("loop", manifest({allow("allow-spin", "spin")},
                                  {set("a", {"allow-spin", "loop-b:b"})}));
  c.emplace_back("loop-b", manifest({}, {set("b", {"loop:a"})}));
  c.emplace_back(
      "web",
      manifest({allow("allow-open", "open"), allow("allow-reveal", "reveal"),
                scoped("allow-web-urls", {{{"url", "https://*"}}, {{"url", "mailto:*"}}}),
                scoped("deny-bad-site", {}, {{{"url", "https://bad.example/*"}}})},
               {}, {"allow-open"}));
  c.emplace_back("other", manifest({allow("allow-run", "run"),
                                    scoped("allow-files", {{{"path", "/tmp/*"}}})}));
  return c;
}

// Defaults are window "main", local pages allowed, and no remote URLs, matching the defaults of
// the call helper in the tests.
inline Capability capability(std::string id, std::vector<std::string> permissions,
                             std::vector<std::string> windows = {"main"}, bool local = true,
                             std::vector<std::string> remote_urls = {}) {
  Capability c;
  c.identifier = std::move(id);
  c.local = local;
  c.windows = std::move(windows);
  c.remote_urls = std::move(remote_urls);
  c.permissions = std::move(permissions);
  return c;
}

// Builds a fresh catalogue on each call, so a test can change its copy freely.
inline AuthoritySeed seed(std::vector<Capability> capabilities = {}, bool app_manifest = true) {
  return AuthoritySeed{small_catalogue(), std::move(capabilities), app_manifest};
}

}  // namespace fw::acl::testing
