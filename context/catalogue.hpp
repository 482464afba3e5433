// The permission catalogue of the app: the manifest of the app's own page commands
// and those of the framework's core modules and of the plugins that offer page commands.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "framework/acl/types.hpp"

namespace context {

// The app's own page commands, in name order. Each has an "allow-" and a "deny-"
// permission in the app's manifest.
inline constexpr std::array<std::string_view, 20> kAppCommands = {
    "cancel_claude_login", "cancel_connect",          "check_for_updates",
    "claude_login",        "claude_logout",           "connect_this_machine",
    "disconnect_this_machine", "enrollment_profiles", "executor_status",
    "listen_for_notices",  "opens_at_login",          "prevent_sleep",
    "restart_to_update",   "set_badge",               "set_opens_at_login",
    "set_theme",           "stop_notices",            "this_device",
    "this_devices",        "update_status",
};

// The identifier of the permission that allows ("allow-") or denies ("deny-") a
// command: the prefix, then the command name with every "_" turned into "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

// Builds the whole catalogue: 16 manifests in a fixed key order, each with its
// permissions in identifier order and its default set.
fw::acl::Catalogue build_catalogue();

}  // namespace context
