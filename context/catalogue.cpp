/*
 * Builds the permission catalogue that the framework's Authority indexes and resolves capabilities
 * against. Each module's command names are fixed arrays whose sizes are pinned by static_assert.
 * make_manifest turns a module into a manifest holding an "allow-" and a "deny-" permission for
 * each command, kept in identifier order, plus a "default" set built from the module's default
 * list. build_catalogue puts sixteen manifests together in a fixed key order: the app's own
 * manifest, one per plugin, and a "core" manifest that only gathers the core modules' default
 * sets.
 */
#include "context/catalogue.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace context {
namespace {

using fw::acl::Catalogue;
using fw::acl::Permission;
using fw::acl::PermissionManifest;
using fw::acl::PermissionSet;
using Names = std::span<const std::string_view>;

// Commands of the framework's core modules and of the plugins. The first list of each
// module is the part its default set allows; the second is the rest.

constexpr std::string_view kAppDefault[] = {
    "app_name",         "app_version",  "framework_version",
    "app_identifier",   "bundle_type",  "supports_multiple_windows",
    "register_listener", "remove_listener",
};
// These commands still get allow- and deny- permissions, but the "default" set leaves them out, so
// a capability must name them one by one.
constexpr std::string_view kAppOther[] = {
    "show_app",          "hide_app",           "default_window_icon", "set_app_theme",
    "set_dock_visibility", "data_store_identifiers", "remove_data_store",
};
// The size checks make a build fail when a name is added to or dropped from a list without the
// count being updated.
static_assert(std::size(kAppDefault) == 8 && std::size(kAppOther) == 7);

// The event module has no second list: Module's other_commands defaults to empty.
constexpr std::string_view kEventDefault[] = {"listen", "unlisten", "emit", "emit_to"};

constexpr std::string_view kImageDefault[] = {
    "new_image", "image_from_bytes", "image_from_path", "image_rgba", "image_size",
};
static_assert(std::size(kImageDefault) == 5);

constexpr std::string_view kMenuDefault[] = {
    "new_menu",          "append_item",      "prepend_item",         "insert_item",
    "remove_item",       "remove_item_at",   "get_item",             "items",
    "popup",             "create_default_menu", "set_as_app_menu",   "set_as_window_menu",
    "item_text",         "set_item_text",    "is_item_enabled",      "set_item_enabled",
    "set_item_accelerator", "set_as_window_list_menu", "set_as_help_menu", "is_item_checked",
    "set_item_checked",  "set_item_icon",
};
static_assert(std::size(kMenuDefault) == 22);

constexpr std::string_view kPathDefault[] = {
    "resolve_directory", "resolve", "normalize", "join",
    "dirname",           "extname", "basename",  "is_absolute",
};
static_assert(std::size(kPathDefault) == 8);

constexpr std::string_view kResourcesDefault[] = {"close"};

constexpr std::string_view kTrayDefault[] = {
    "new_tray",          "get_tray_by_id",   "remove_tray_by_id",   "set_icon",
    "set_menu",          "set_tooltip",      "set_title",           "set_visible",
    "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click", "tray_rect",
};
static_assert(std::size(kTrayDefault) == 12);

constexpr std::string_view kWebviewDefault[] = {
    "webviews", "webview_position", "webview_size", "internal_toggle_devtools",
};
constexpr std::string_view kWebviewOther[] = {
    "create_webview",   "create_webview_window", "set_webview_size",
    "set_webview_position", "set_webview_focus", "set_webview_zoom",
    "set_webview_background_color", "hide_webview", "show_webview",
    "close_webview",    "reparent",              "clear_browsing_data",
    "set_webview_auto_resize", "print",
};
static_assert(std::size(kWebviewOther) == 14);

// Read-only window and monitor queries, and the maximize toggle of the drag region.
constexpr std::string_view kWindowDefault[] = {
    "windows",          "scale_factor",      "inner_position",    "outer_position",
    "inner_size",       "outer_size",        "is_fullscreen",     "is_minimized",
    "is_maximized",     "is_focused",        "is_decorated",      "is_resizable",
    "is_maximizable",   "is_minimizable",    "is_closable",       "is_visible",
    "is_enabled",       "is_always_on_top",  "is_content_protected",
    "is_visible_on_all_workspaces", "title", "theme",             "current_monitor",
    "primary_monitor",  "monitor_from_point", "available_monitors", "cursor_position",
    "internal_toggle_maximize",
};
constexpr std::string_view kWindowOther[] = {
    "create",           "center",            "request_user_attention", "set_enabled",
    "set_resizable",    "set_maximizable",   "set_minimizable",   "set_closable",
    "set_title",        "maximize",          "unmaximize",        "toggle_maximize",
    "minimize",         "unminimize",        "show",              "hide",
    "close",            "destroy",           "set_decorations",   "set_shadow",
    "set_effects",      "set_always_on_top", "set_always_on_bottom", "set_content_protected",
    "set_size",         "set_min_size",      "set_max_size",      "set_size_constraints",
    "set_position",     "set_fullscreen",    "set_simple_fullscreen", "set_focus",
    "set_focusable",    "set_skip_taskbar",  "set_cursor_grab",   "set_cursor_visible",
    "set_cursor_icon",  "set_cursor_position", "set_ignore_cursor_events", "start_dragging",
    "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_badge_label",
    "set_overlay_icon", "set_icon",          "set_visible_on_all_workspaces",
    "set_title_bar_style", "set_theme",      "set_background_color",
};
static_assert(std::size(kWindowDefault) == 28 && std::size(kWindowOther) == 50);

// The lists from here on belong to plugins, not core modules. Their manifest keys carry no "core:"
// prefix.
constexpr std::string_view kAutostartDefault[] = {"enable", "disable", "is_enabled"};

constexpr std::string_view kDeepLinkDefault[] = {"get_current"};
constexpr std::string_view kDeepLinkOther[] = {"register", "unregister", "is_registered"};

constexpr std::string_view kOpenerDefault[] = {"open_url", "reveal_item_in_dir"};
constexpr std::string_view kOpenerOther[] = {"open_path"};

constexpr std::string_view kUpdaterDefault[] = {"check", "download", "install",
                                                "download_and_install"};

constexpr std::string_view kWindowStateDefault[] = {"filename", "restore_state",
                                                    "save_window_state"};

// The core manifest holds no permissions: its default set gathers the default sets
// of the core modules.
constexpr std::string_view kCoreDefaultSets[] = {
    "core:path:default",   "core:event:default",     "core:window:default",
    "core:webview:default", "core:app:default",      "core:image:default",
    "core:resources:default", "core:menu:default",   "core:tray:default",
};

// The opener's scope-only permission: it grants no command, only the URLs that
// opening a URL may reach.
constexpr std::string_view kDefaultUrlsPermission = "allow-default-urls";
// Each pattern becomes one scope entry {"url": pattern}. The Authority glob-matches the "url"
// field of such entries against a URL.
constexpr std::string_view kDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// The generated permissions depend on "allow-" sorting before "deny-", so every allow- permission
// comes before every deny- one.
constexpr std::string_view kAllow = "allow-";
constexpr std::string_view kDeny = "deny-";

// Whether the permission identifier of `a` comes before that of `b` under the
// same prefix, without making either: "_" counts as the "-" it becomes.
bool identifier_less(std::string_view a, std::string_view b) {
  // '_' and '-' both sort below every lowercase letter. Example: "item_text" against "items"
  // differs at index 4, where '-' (45) is less than 's' (115), so allow-item-text comes before
  // allow-items, just as it does in plain string order. The unsigned char cast matches how
  // std::string compares characters.
  auto dashed = [](char c) { return static_cast<unsigned char>(c == '_' ? '-' : c); };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (dashed(a[i]) != dashed(b[i])) return dashed(a[i]) < dashed(b[i]);
  }
  // When one name is a prefix of the other, the shorter comes first. So "set_icon" sorts before
  // "set_icon_as_template".
  return a.size() < b.size();
}

// has_default is false only for the app's own manifest. Every other module gets a "default" set.
struct Module {
  std::string_view key;
  Names default_commands;  // their allow- permissions form the default set
  Names other_commands = {};
  bool has_default = true;
};

// The extra permissions are merged in with std::string's ordering on their identifiers. That
// ordering agrees with identifier_less on the generated identifiers, which keeps the merged list
// sorted.
PermissionManifest make_manifest(const Module& module, std::vector<Permission> extra = {},
                                 std::vector<std::string> extra_defaults = {}) {
  // Every "allow-" identifier comes before every "deny-" one, and under one
  // prefix the identifiers go in the order of their commands: the commands are
  // sorted once, and the few extra permissions are merged in.
  std::vector<std::string_view> commands;
  commands.reserve(module.default_commands.size() + module.other_commands.size());
  commands.insert(commands.end(), module.default_commands.begin(), module.default_commands.end());
  commands.insert(commands.end(), module.other_commands.begin(), module.other_commands.end());
  // Sorting the raw command names gives the generated identifiers in string order without building
  // any of them first.
  std::sort(commands.begin(), commands.end(), identifier_less);
  std::sort(extra.begin(), extra.end(),
            [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });

  PermissionManifest manifest;
  // Each command yields two permissions, one allow- and one deny-.
  manifest.permissions.reserve(extra.size() + 2 * commands.size());
  auto add = [&manifest](Permission&& p) {
    // The key is copied out first, so it is not read from p after p has been moved into the entry.
    std::string id = p.identifier;
    manifest.permissions.emplace_back(std::move(id), std::move(p));
  };
  auto next_extra = extra.begin();
  // The outer loop runs over the prefixes, so all allow- identifiers are produced before any deny-
  // identifier, which is also their string order.
  for (std::string_view prefix : {kAllow, kDeny}) {
    for (std::string_view command : commands) {
      Permission p;
      p.identifier = permission_identifier(prefix, command);
      // Example for the opener: the sorted commands are open_path, open_url and
      // reveal_item_in_dir. The extra "allow-default-urls" sorts before "allow-open-path" ('d'
      // before 'o'), so it is added first, followed by the three allow- permissions and then the
      // three deny- permissions.
      for (; next_extra != extra.end() && next_extra->identifier < p.identifier; ++next_extra) add(std::move(*next_extra));
      (prefix == kAllow ? p.commands_allow : p.commands_deny).emplace_back(command);
      add(std::move(p));
    }
  }
  // Any extra permission that sorts after every generated identifier is appended at the end.
  for (; next_extra != extra.end(); ++next_extra) add(std::move(*next_extra));
  if (module.has_default) {
    // The set lists the allow- identifiers of the default commands in list order, not sorted,
    // followed by the extra defaults. For the opener this gives allow-open-url,
    // allow-reveal-item-in-dir, then allow-default-urls.
    PermissionSet set{"default", "", {}};
    set.permissions.reserve(module.default_commands.size() + extra_defaults.size());
    for (std::string_view command : module.default_commands) {
      set.permissions.push_back(permission_identifier(kAllow, command));
    }
    for (auto& id : extra_defaults) set.permissions.push_back(std::move(id));
    manifest.default_permission = std::move(set);
  }
  return manifest;
}

}  // namespace

std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string id;
  id.reserve(prefix.size() + command.size());
  id.append(prefix).append(command);
  // Only the characters after the prefix are replaced, so the prefix stays as given. Example:
  // ("allow-", "set_badge_count") gives "allow-set-badge-count".
  std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), '_', '-');
  return id;
}

Catalogue build_catalogue() {
  Catalogue catalogue;
  // Space is reserved for the sixteen manifests added below.
  catalogue.reserve(16);
  auto add = [&catalogue](std::string_view key, PermissionManifest manifest) {
    catalogue.emplace_back(std::string(key), std::move(manifest));
  };

  // The app's own commands: no default set, so each command is granted on its own.
  add(fw::acl::kAppManifestKey,
      make_manifest(Module{fw::acl::kAppManifestKey, kAppCommands, {}, false}));
  add("autostart", make_manifest(Module{"autostart", kAutostartDefault}));

  // The core manifest holds no permissions of its own. Its set members are fully qualified:
  // "core:path:default" splits at its last ':' into manifest "core:path" and name "default".
  PermissionManifest core;
  core.default_permission =
      PermissionSet{"default", "", std::vector<std::string>(std::begin(kCoreDefaultSets),
                                                            std::end(kCoreDefaultSets))};
  add("core", std::move(core));

  add("core:app", make_manifest(Module{"core:app", kAppDefault, kAppOther}));
  add("core:event", make_manifest(Module{"core:event", kEventDefault}));
  add("core:image", make_manifest(Module{"core:image", kImageDefault}));
  add("core:menu", make_manifest(Module{"core:menu", kMenuDefault}));
  add("core:path", make_manifest(Module{"core:path", kPathDefault}));
  add("core:resources", make_manifest(Module{"core:resources", kResourcesDefault}));
  add("core:tray", make_manifest(Module{"core:tray", kTrayDefault}));
  add("core:webview", make_manifest(Module{"core:webview", kWebviewDefault, kWebviewOther}));
  add("core:window", make_manifest(Module{"core:window", kWindowDefault, kWindowOther}));
  add("deep-link", make_manifest(Module{"deep-link", kDeepLinkDefault, kDeepLinkOther}));

  // scope_allow is engaged before it is filled, and it ends up with one entry for each of the four
  // default URL patterns.
  Permission default_urls;
  default_urls.identifier = std::string(kDefaultUrlsPermission);
  default_urls.scope_allow.emplace();
  for (std::string_view url : kDefaultUrls) {
    default_urls.scope_allow->push_back(nlohmann::json{{"url", std::string(url)}});
  }
  std::vector<Permission> opener_extra;
  opener_extra.push_back(std::move(default_urls));
  // Putting "allow-default-urls" into the opener's default set means that granting the opener
  // default also grants the URL scope used by open_url.
  add("opener", make_manifest(Module{"opener", kOpenerDefault, kOpenerOther},
                              std::move(opener_extra), {std::string(kDefaultUrlsPermission)}));

  add("updater", make_manifest(Module{"updater", kUpdaterDefault}));
  add("window-state", make_manifest(Module{"window-state", kWindowStateDefault}));
  return catalogue;
}

}  // namespace context
