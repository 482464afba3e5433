// The permissions of the capability that setup grants the main window's pages:
// the whole list, in its order: the page permissions first, then one "allow-"
// permission for each of the app's twenty commands. The catalogue tests check
// each resolves; the setup tests check setup grants exactly these.
#pragma once

#include <string>
#include <vector>

namespace test_support {

inline const std::vector<std::string> kServerPermissions = {
    "core:default",
    "core:window:allow-start-dragging",
    "opener:allow-open-url",
    "opener:allow-default-urls",
    "allow-connect-this-machine",
    "allow-cancel-connect",
    "allow-this-device",
    "allow-prevent-sleep",
    "allow-this-devices",
    "allow-enrollment-profiles",
    "allow-claude-login",
    "allow-cancel-claude-login",
    "allow-claude-logout",
    "allow-disconnect-this-machine",
    "allow-set-theme",
    "allow-set-badge",
    "allow-listen-for-notices",
    "allow-stop-notices",
    "allow-opens-at-login",
    "allow-set-opens-at-login",
    "allow-update-status",
    "allow-check-for-updates",
    "allow-restart-to-update",
    "allow-executor-status",
};

}  // namespace test_support
