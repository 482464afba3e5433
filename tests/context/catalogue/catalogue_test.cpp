/*
 * Tests the permission catalogue from build_catalogue in two ways: by its shape (manifest keys,
 * permission counts, default sets, allow/deny naming) and by resolving grants through an
 * fw::acl::Authority seeded with it. server_capability describes the grant for the main window's
 * pages, and only wraps a list of permission identifiers in a probe capability for the main
 * window. Each resolution test creates a fresh Authority from app_seed, so capabilities added in
 * one case never reach another. Parameterised suites cover every manifest, a range of caller
 * windows and origins, and several URL schemes checked against the opener scope.
 */
#include "context/catalogue.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/acl/authority.hpp"
#include "tests/support/server_permissions.hpp"

namespace context {
namespace {

using fw::acl::Access;
using fw::acl::Authority;
using fw::acl::AuthoritySeed;
using fw::acl::Capability;
using fw::acl::Origin;
using fw::acl::Permission;
using fw::acl::PermissionManifest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Linear search by key. A missing key throws out_of_range with the key in the message, so the test
// fails with a readable error instead of dereferencing end().
const PermissionManifest& manifest(const fw::acl::Catalogue& catalogue, const std::string& key) {
  auto it = std::find_if(catalogue.begin(), catalogue.end(),
                         [&](const auto& entry) { return entry.first == key; });
  if (it == catalogue.end()) throw std::out_of_range("no manifest " + key);
  return it->second;
}

// The capability that setup grants the main window's pages.
Capability server_capability() {
  // It applies to the local page and to remote pages matching one https pattern, only in the
  // "main" window. ServerAdmission shows the host, scheme and port must match exactly for a remote
  // origin to qualify.
  Capability c;
  c.identifier = "server";
  c.local = true;
  c.windows = {"main"};
  c.remote_urls = {"https://ostrelhq.com/*"};
  c.permissions = test_support::kServerPermissions;
  return c;
}

// Seeds the same catalogue the app context uses, an empty capability list and a true flag,
// matching what the app context test reads back from ctx.authority.
AuthoritySeed app_seed() { return AuthoritySeed{build_catalogue(), {}, true}; }

// The probe has no remote URLs, so it applies only to local-origin calls from "main". It lets a
// test grant exactly the listed identifiers and see whether each one resolves.
Capability only(std::vector<std::string> permissions) {
  Capability c;
  c.identifier = "probe";
  c.local = true;
  c.windows = {"main"};
  c.permissions = std::move(permissions);
  return c;
}

// ---- Shape ----

TEST(Catalogue, SixteenManifestsInKeyOrderWith401Permissions) {
  // Each manifest is checked for strictly increasing identifiers (so no duplicates), keys equal to
  // each permission's own identifier, and no permission sets or global scope schema.
  const auto catalogue = build_catalogue();
  std::vector<std::string> keys;
  std::size_t permissions = 0;
  for (const auto& [key, m] : catalogue) {
    keys.push_back(key);
    permissions += m.permissions.size();
    EXPECT_TRUE(m.permission_sets.empty()) << key;
    EXPECT_FALSE(m.global_scope_schema.has_value()) << key;
    for (std::size_t i = 1; i < m.permissions.size(); ++i) {
      EXPECT_LT(m.permissions[i - 1].first, m.permissions[i].first) << key;
    }
    for (const auto& [id, p] : m.permissions) EXPECT_EQ(id, p.identifier) << key;
  }
  EXPECT_THAT(keys, ElementsAre("__app-acl__", "autostart", "core", "core:app", "core:event",
                                "core:image", "core:menu", "core:path", "core:resources",
                                "core:tray", "core:webview", "core:window", "deep-link", "opener",
                                "updater", "window-state"));
  // 401 is the sum of the per-manifest counts in the Manifests table below: 40 + 6 + 0 + 30 + 8 +
  // 10 + 44 + 16 + 2 + 24 + 36 + 156 + 8 + 7 + 8 + 6.
  EXPECT_EQ(permissions, 401u);
}

// commands counts distinct command names across allow and deny lists. default_size is empty when
// the manifest has no default set. default_is_every_allow requires the default set to equal all
// allow permissions, in any order.
struct ManifestCase {
  const char* key;
  std::size_t permissions;
  std::size_t commands;
  std::optional<std::size_t> default_size;  // nothing: no default set
  std::vector<std::string> exact_default;   // checked when not empty
  bool default_is_every_allow = false;
};

// Prints only the key, so a failing parameter shows as its manifest name instead of a raw byte
// dump.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.key; }

class Manifests : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(Manifests, CountsAndDefaultSet) {
  const auto& c = GetParam();
  const auto catalogue = build_catalogue();
  const auto& m = manifest(catalogue, c.key);
  EXPECT_EQ(m.permissions.size(), c.permissions);

  std::set<std::string> commands;
  std::vector<std::string> allows;
  for (const auto& [id, p] : m.permissions) {
    // Allow and deny lists feed one set, so a command named by both its permissions counts once:
    // autostart's 6 permissions give 3 commands.
    commands.insert(p.commands_allow.begin(), p.commands_allow.end());
    commands.insert(p.commands_deny.begin(), p.commands_deny.end());
    // Only permissions that allow at least one command are gathered. opener's scope-only
    // allow-default-urls has no command and is left out.
    if (!p.commands_allow.empty()) allows.push_back(id);
  }
  EXPECT_EQ(commands.size(), c.commands);

  ASSERT_EQ(m.default_permission.has_value(), c.default_size.has_value());
  // A manifest without a default set has nothing more to check.
  if (!c.default_size) return;
  const auto& set = *m.default_permission;
  EXPECT_EQ(set.identifier, "default");
  EXPECT_EQ(set.description, "");
  EXPECT_EQ(set.permissions.size(), *c.default_size);
  if (!c.exact_default.empty()) {
    EXPECT_THAT(set.permissions, ElementsAreArray(c.exact_default));
  }
  if (c.default_is_every_allow) {
    EXPECT_THAT(set.permissions, ::testing::UnorderedElementsAreArray(allows));
  }
  // Members of a plugin's default set are its own allow- permissions.
  if (std::string(c.key) != "core") {
    for (const auto& member : set.permissions) {
      // rfind with position 0 matches only at the start, which makes this a prefix test.
      EXPECT_EQ(member.rfind("allow-", 0), 0u) << member;
      EXPECT_TRUE(std::any_of(m.permissions.begin(), m.permissions.end(),
                              [&](const auto& p) { return p.first == member; }))
          << member;
    }
  }
}

// Permission counts follow from commands: core:window has 78 commands with one allow and one deny
// each, giving 156. opener has 3 commands, giving 6, plus allow-default-urls, giving 7.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, Manifests,
    ::testing::Values(
        ManifestCase{"__app-acl__", 40, 20, std::nullopt, {}},
        ManifestCase{"autostart", 6, 3, 3, {"allow-enable", "allow-disable", "allow-is-enabled"}},
        ManifestCase{"core", 0, 0, 9,
                     {"core:path:default", "core:event:default", "core:window:default",
                      "core:webview:default", "core:app:default", "core:image:default",
                      "core:resources:default", "core:menu:default", "core:tray:default"}},
        ManifestCase{"core:app", 30, 15, 8,
                     {"allow-app-name", "allow-app-version", "allow-framework-version",
                      "allow-app-identifier", "allow-bundle-type",
                      "allow-supports-multiple-windows", "allow-register-listener",
                      "allow-remove-listener"}},
        ManifestCase{"core:event", 8, 4, 4,
                     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        ManifestCase{"core:image", 10, 5, 5, {}, true},
        ManifestCase{"core:menu", 44, 22, 22, {}, true},
        ManifestCase{"core:path", 16, 8, 8, {}, true},
        ManifestCase{"core:resources", 2, 1, 1, {"allow-close"}},
        ManifestCase{"core:tray", 24, 12, 12, {}, true},
        ManifestCase{"core:webview", 36, 18, 4,
                     {"allow-webviews", "allow-webview-position", "allow-webview-size",
                      "allow-internal-toggle-devtools"}},
        ManifestCase{"core:window", 156, 78, 28, {}},
        ManifestCase{"deep-link", 8, 4, 1, {"allow-get-current"}},
        ManifestCase{"opener", 7, 3, 3,
                     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
        ManifestCase{"updater", 8, 4, 4,
                     {"allow-check", "allow-download", "allow-install",
                      "allow-download-and-install"}},
        ManifestCase{"window-state", 6, 3, 3,
                     {"allow-filename", "allow-restore-state", "allow-save-window-state"}}),
    [](const auto& info) {
      // Replaces every non-alphanumeric character with an underscore, so "core:app" names its
      // instance core_app and "__app-acl__" becomes "__app_acl__".
      std::string name = info.param.key;
      std::replace_if(name.begin(), name.end(), [](unsigned char ch) { return !std::isalnum(ch); }, '_');
      return name;
    });

TEST(Catalogue, EveryCommandPermissionFollowsTheAllowDenyRuleInIdentifierOrder) {
  const auto catalogue = build_catalogue();
  for (const auto& [key, m] : catalogue) {
    std::set<std::string> allowed;
    std::set<std::string> denied;
    std::string previous;
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(key + " " + id);
      // Resolution looks permissions up by identifier in this order.
      EXPECT_EQ(p.identifier, id);
      // previous starts empty, and the empty string sorts before any non-empty identifier. The
      // strict less-than also rejects a repeated identifier.
      EXPECT_LT(previous, id) << "permissions ordered by identifier, each once";
      previous = id;
      // This scope-only permission breaks the one-command rule and is checked in
      // DefaultUrlsIsAScopeWithoutCommands.
      if (key == "opener" && id == "allow-default-urls") continue;
      // A plain command permission carries nothing but its command lists.
      EXPECT_FALSE(p.description || p.scope_allow || p.scope_deny || p.platforms || p.version);
      const bool is_allow = id.rfind("allow-", 0) == 0;
      const auto& listed = is_allow ? p.commands_allow : p.commands_deny;
      const auto& other = is_allow ? p.commands_deny : p.commands_allow;
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_TRUE(other.empty());
      // Rebuilding the identifier from its prefix and its one command must reproduce it, so
      // identifiers and command names cannot drift apart.
      EXPECT_EQ(id, permission_identifier(is_allow ? "allow-" : "deny-", listed[0]));
      EXPECT_TRUE(is_allow || id.rfind("deny-", 0) == 0);
      (is_allow ? allowed : denied).insert(listed[0]);
    }
    // Each command has both its permissions.
    EXPECT_EQ(allowed, denied) << key;
  }
}

TEST(Catalogue, PermissionIdentifiersUseDashesWhileCommandsKeepUnderscores) {
  // The prefix is prepended and underscores become dashes; the command name stored in the
  // permission keeps its underscores.
  EXPECT_EQ(permission_identifier("allow-", "connect_this_machine"), "allow-connect-this-machine");
  EXPECT_EQ(permission_identifier("deny-", "emit_to"), "deny-emit-to");

  const auto catalogue = build_catalogue();
  const auto& app = manifest(catalogue, "__app-acl__");
  auto find = [&](const std::string& id) -> const Permission& {
    auto it = std::find_if(app.permissions.begin(), app.permissions.end(),
                           [&](const auto& p) { return p.first == id; });
    if (it == app.permissions.end()) throw std::out_of_range("no permission " + id);
    return it->second;
  };
  EXPECT_THAT(find("allow-connect-this-machine").commands_allow, ElementsAre("connect_this_machine"));
  EXPECT_THAT(find("deny-connect-this-machine").commands_deny, ElementsAre("connect_this_machine"));
}

TEST(Catalogue, AppManifestCoversExactlyThePageCommands) {
  // Exactly the commands the page may call. Both the manifest's allow lists and kAppCommands must
  // equal this set, so none of the three can gain or lose a command alone.
  const std::set<std::string> page_commands = {
      "cancel_claude_login", "cancel_connect",  "check_for_updates", "claude_login",
      "claude_logout",       "connect_this_machine", "disconnect_this_machine",
      "enrollment_profiles", "executor_status", "listen_for_notices", "opens_at_login",
      "prevent_sleep",       "restart_to_update", "set_badge",       "set_opens_at_login",
      "set_theme",           "stop_notices",    "this_device",       "this_devices",
      "update_status"};
  const auto catalogue = build_catalogue();
  std::set<std::string> listed;
  for (const auto& [id, p] : manifest(catalogue, "__app-acl__").permissions) {
    listed.insert(p.commands_allow.begin(), p.commands_allow.end());
  }
  EXPECT_EQ(listed, page_commands);
  EXPECT_EQ(std::set<std::string>(kAppCommands.begin(), kAppCommands.end()), page_commands);
}

TEST(Catalogue, DefaultUrlsIsAScopeWithoutCommands) {
  const auto catalogue = build_catalogue();
  const auto& opener = manifest(catalogue, "opener");
  auto it = std::find_if(opener.permissions.begin(), opener.permissions.end(),
                         [](const auto& p) { return p.first == "allow-default-urls"; });
  ASSERT_NE(it, opener.permissions.end());
  const Permission& p = it->second;
  EXPECT_TRUE(p.commands_allow.empty());
  EXPECT_TRUE(p.commands_deny.empty());
  EXPECT_FALSE(p.scope_deny.has_value());
  ASSERT_TRUE(p.scope_allow.has_value());
  // Four scope entries, each a JSON object with a url pattern. They are compared as a vector, so
  // their order matters too.
  const std::vector<nlohmann::json> urls = {
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  EXPECT_EQ(*p.scope_allow, urls);
}

// ---- Resolution against the authority ----

TEST(CatalogueResolution, EveryIdentifierOfTheServerCapabilityResolves) {
  // Each identifier is granted alone in a new Authority, so a failure names the one identifier
  // that does not resolve; nullopt means it was accepted.
  for (const auto& id : server_capability().permissions) {
    Authority authority(app_seed());
    EXPECT_EQ(authority.add_capability(only({id})), std::nullopt) << id;
  }
  Authority authority(app_seed());
  // A freshly seeded authority holds no capabilities before add_capability.
  EXPECT_TRUE(authority.capabilities().empty());
  EXPECT_EQ(authority.add_capability(server_capability()), std::nullopt);
  // Every default set is reachable too.
  for (const auto& [key, m] : build_catalogue()) {
    if (!m.default_permission) continue;
    Authority each(app_seed());
    // Builds names such as "core:window:default". Manifests with no default set, such as the app
    // manifest, are skipped.
    EXPECT_EQ(each.add_capability(only({key + ":default"})), std::nullopt) << key;
  }
}

TEST(CatalogueResolution, AppManifestHasNoSingleGrantForAllCommands) {
  Authority authority(app_seed());
  // The app manifest has no default set, so a bare "default" grant fails, and the error quotes the
  // identifier.
  auto error = authority.add_capability(only({"default"}));
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, ::testing::HasSubstr("\"default\""));
}

TEST(CatalogueResolution, WindowDefaultsDoNotIncludeDragging) {
  // core:default brings in core:window:default, so both grants must leave start_dragging refused
  // while still allowing internal_toggle_maximize. ServerAdmission shows the server capability
  // still admits dragging.
  for (const char* grant : {"core:window:default", "core:default"}) {
    Authority authority(app_seed());
    ASSERT_EQ(authority.add_capability(only({grant})), std::nullopt);
    EXPECT_FALSE(authority.resolve_access("core:window|start_dragging", "main", Origin::local()))
        << grant;
    EXPECT_TRUE(authority.resolve_access("core:window|internal_toggle_maximize", "main",
                                         Origin::local()))
        << grant;
  }
}

TEST(CatalogueResolution, DefaultUrlsAloneOpensNothing) {
  Authority authority(app_seed());
  // This permission adds only a URL scope and no commands, so each opener command stays refused.
  ASSERT_EQ(authority.add_capability(only({"opener:allow-default-urls"})), std::nullopt);
  for (const char* command : {"opener|open_url", "opener|open_path", "opener|reveal_item_in_dir"}) {
    EXPECT_FALSE(authority.resolve_access(command, "main", Origin::local())) << command;
  }
}

// ---- What "server" admits ----

struct CallerCase {
  const char* window;
  Origin origin;
  bool applies;
};

void PrintTo(const CallerCase& c, std::ostream* os) {
  *os << c.window << " " << (c.origin.kind == Origin::Kind::Local ? "local" : c.origin.url);
}

struct CommandCase {
  const char* command;
  bool admitted;
};

const std::vector<CommandCase>& server_commands() {
  // Built once through a static initialiser. It lists every app command as admitted, followed by
  // plugin commands in "plugin|command" form with the expected answer. The last two are an unknown
  // name and a command under "core", whose manifest has no permissions.
  static const std::vector<CommandCase> cases = [] {
    std::vector<CommandCase> v;
    for (auto name : kAppCommands) v.push_back({name.data(), true});
    const std::vector<CommandCase> rest = {
        {"core:event|listen", true},
        {"core:event|unlisten", true},
        {"core:event|emit", true},
        {"core:event|emit_to", true},
        {"core:window|start_dragging", true},
        {"core:window|internal_toggle_maximize", true},
        {"core:window|inner_size", true},
        {"core:window|scale_factor", true},
        {"core:app|app_version", true},
        {"core:app|register_listener", true},
        {"core:webview|webview_size", true},
        {"core:path|join", true},
        {"core:image|image_size", true},
        {"core:menu|popup", true},
        {"core:tray|new_tray", true},
        {"core:resources|close", true},
        {"opener|open_url", true},
        {"core:window|set_size", false},
        {"core:window|close", false},
        {"core:window|start_resize_dragging", false},
        {"core:app|show_app", false},
        {"core:webview|print", false},
        {"core:webview|create_webview_window", false},
        {"opener|open_path", false},
        {"opener|reveal_item_in_dir", false},
        {"updater|check", false},
        {"updater|download_and_install", false},
        {"autostart|enable", false},
        {"autostart|is_enabled", false},
        {"deep-link|get_current", false},
        {"deep-link|register", false},
        {"window-state|save_window_state", false},
        {"window-state|restore_state", false},
        {"not_a_command", false},
        {"core|listen", false},
    };
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  }();
  return cases;
}

class ServerAdmission : public ::testing::TestWithParam<CallerCase> {};

TEST_P(ServerAdmission, AdmitsTheGrantedCommandsForItsWindowAndOrigins) {
  const auto& caller = GetParam();
  Authority authority(app_seed());
  ASSERT_EQ(authority.add_capability(server_capability()), std::nullopt);
  for (const auto& c : server_commands()) {
    Access access = authority.resolve_access(c.command, caller.window, caller.origin);
    // A command is expected only when both the caller qualifies and the command is granted. The
    // Access error text is printed on a mismatch.
    EXPECT_EQ(access.allowed, caller.applies && c.admitted) << c.command << ": " << access.error;
  }
}

// Remote origins qualify only with https, the exact host and the default port, whatever the path,
// query or fragment. A longer host, a host in the userinfo position, another port, plain http, a
// subdomain, or the "settings" window are all refused.
INSTANTIATE_TEST_SUITE_P(
    Callers, ServerAdmission,
    ::testing::Values(
        CallerCase{"main", Origin::local(), true},
        CallerCase{"main", Origin::remote("https://ostrelhq.com/"), true},
        CallerCase{"main", Origin::remote("https://ostrelhq.com/machines/1?tab=log#top"), true},
        CallerCase{"settings", Origin::local(), false},
        CallerCase{"settings", Origin::remote("https://ostrelhq.com/"), false},
        CallerCase{"main", Origin::remote("https://evil.net/"), false},
        CallerCase{"main", Origin::remote("https://ostrelhq.com.evil.net/"), false},
        CallerCase{"main", Origin::remote("https://ostrelhq.com@evil.net/"), false},
        CallerCase{"main", Origin::remote("https://ostrelhq.com:8443/"), false},
        CallerCase{"main", Origin::remote("http://ostrelhq.com/"), false},
        CallerCase{"main", Origin::remote("https://www.ostrelhq.com/"), false}));

struct OpenCase {
  const char* url;
  bool opens;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.url; }

class ServerOpenerScope : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ServerOpenerScope, OpensOnlyTheDefaultUrlKinds) {
  Authority authority(app_seed());
  ASSERT_EQ(authority.add_capability(server_capability()), std::nullopt);
  Access access = authority.resolve_access("opener|open_url", "main",
                                           Origin::remote("https://ostrelhq.com/settings"));
  ASSERT_TRUE(access.allowed) << access.error;
  // The four url patterns from allow-default-urls arrive as the allow scope, with no deny entries.
  EXPECT_EQ(access.scope.allow.size(), 4u);
  EXPECT_TRUE(access.scope.deny.empty());
  // Only the mailto, tel, http and https patterns admit a URL; file, javascript, ftp and the app's
  // own scheme fall outside them.
  EXPECT_EQ(fw::acl::url_allowed_by_scope(access.scope, GetParam().url), GetParam().opens);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ServerOpenerScope,
    ::testing::Values(OpenCase{"mailto:help@ostrelhq.com", true}, OpenCase{"tel:+15551234", true},
                      OpenCase{"http://example.com/", true},
                      OpenCase{"https://docs.example.com/guide?x=1", true},
                      OpenCase{"file:///etc/passwd", false},
                      OpenCase{"javascript:alert(1)", false}, OpenCase{"ftp://example.com/", false},
                      OpenCase{"ostrel://open?path=/x", false}));

}  // namespace
}  // namespace context
