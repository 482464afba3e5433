// Setup, run once when the event loop is ready: the pages' permissions, the
// start-hidden decision, the app menu, background tasks, the notices resume,
// links, the theme, the init script and window "main". Also the handler of the
// two menu items it adds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/acl/types.hpp"
#include "framework/core/app.hpp"
#include "src/main/subsystems.hpp"

namespace ostrel {

// Which commands the main window's pages may call: the boot page and every page
// of the site origin.
fw::acl::Capability server_capability();

// Whether the app starts hidden: a fresh start-hidden marker in `data_dir`
// decides, "--at-login" otherwise. The marker is removed whatever it held.
bool decide_start_hidden(const std::vector<std::string>& launch_args,
                         const std::optional<std::filesystem::path>& data_dir, std::uint64_t now);

// Replaces the first item of the menu's first submenu with "About Ostrel" and
// adds "Check for Updates…" after it. A menu without a first submenu stays as it is.
fw::Result<void> add_app_menu_items(const fw::Menu& menu);

// The saved theme text ("light", "dark" or "system"), "system" when there is
// none or it is anything else.
std::string read_theme_text(const std::optional<std::filesystem::path>& data_dir);

// The text that defines window.__OSTREL_APP__ for the boot page and the site.
std::string init_script(std::string_view theme, std::string_view version, const std::optional<std::string>& start);

fw::Result<void> setup(fw::App& app, const SubsystemSeam& subsystems = connected_subsystems());

// Both items bring the window forward and emit "show-about"; "check-for-updates"
// also starts one update check.
void handle_menu_event(const fw::App& app, const std::string& id,
                       const SubsystemSeam& subsystems = connected_subsystems());

}  // namespace ostrel
