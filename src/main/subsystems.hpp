// Where the application core calls into the machine connection, notices and
// self-update. `connected_subsystems()` fills every entry. The core still treats
// an empty entry as "not available" (it skips a background task, and rejects a
// page command with `not_available_text`), so that tests of the core can run it
// without a subsystem.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "framework/core/app.hpp"
#include "src/connect/running.hpp"
#include "src/main/resident.hpp"

namespace ostrel {

// The one reply of an asynchronous command: resolve with a value, or reject
// with a text or an object. The value keeps its members' order for the page.
struct CommandReply {
  bool ok = true;
  fw::PageValue value;

  static CommandReply resolve(fw::PageValue v) { return {true, std::move(v)}; }
  static CommandReply reject(fw::PageValue v) { return {false, std::move(v)}; }
};

template <class... Args>
using CommandBody = std::function<boost::asio::awaitable<CommandReply>(fw::App, Args...)>;
using BackgroundTask = std::function<boost::asio::awaitable<void>(fw::App)>;

struct Subsystems {
  // ---- self-update ----
  // The self-updater plugin, registered fifth.
  std::function<std::shared_ptr<fw::Plugin>()> updater_plugin;
  BackgroundTask check_updates_periodically;  // spawned by setup
  BackgroundTask check_updates_once;          // spawned per "Check for Updates…" click
  CommandBody<> check_for_updates;
  CommandBody<> restart_to_update;

  // ---- machine connection ----
  BackgroundTask fetch_ahead_periodically;  // spawned by setup
  // Marks the record cancelled and ends its child's process group; blocks while
  // the child is being ended.
  std::function<void(connect::Running&)> cancel_running;
  CommandBody<connect::Running&, std::vector<std::string> /*known_device_ids*/, std::uint64_t /*team_id*/,
              fw::Channel /*progress*/>
      connect_this_machine;
  CommandBody<> this_device;
  CommandBody<> this_devices;
  CommandBody<std::optional<bool> /*enabled*/> prevent_sleep;
  CommandBody<> enrollment_profiles;
  CommandBody<connect::ClaudeLogin&, std::optional<std::string> /*login_id*/,
              std::optional<std::string> /*profile*/, std::optional<std::string> /*server*/,
              std::optional<std::string> /*ticket*/, fw::Channel /*progress*/>
      claude_login;
  CommandBody<std::string /*login_id*/, std::optional<std::string> /*profile*/> claude_logout;
  CommandBody<> disconnect_this_machine;

  // ---- notices ----
  // Starts the notices task for the credential, replacing a running one.
  std::function<void(const fw::App&, resident::Credential)> start_notices;
};

// The subsystems of this build, every entry filled.
const Subsystems& connected_subsystems();

// The rejection of a command whose subsystem entry is empty.
std::string not_available_text(std::string_view command);

}  // namespace ostrel
