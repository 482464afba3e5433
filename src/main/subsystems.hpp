// The calls of the application core into the machine connection, notices and
// self-update that tests of the core replace: the background tasks that setup
// and the menu start, the notices start, and the commands whose page arguments
// the core's tests check against a body of their own. The app runs on
// `connected_subsystems()`; every other command calls its subsystem directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

struct SubsystemSeam {
  // ---- self-update ----
  BackgroundTask check_updates_periodically;  // spawned by setup
  BackgroundTask check_updates_once;          // spawned per "Check for Updates…" click

  // ---- machine connection ----
  BackgroundTask fetch_ahead_periodically;  // spawned by setup
  // Marks the record cancelled and ends its child's process group; blocks while
  // the child is being ended.
  std::function<void(connect::Running&)> cancel_running;
  CommandBody<connect::Running&, std::vector<std::string> /*known_device_ids*/, std::uint64_t /*team_id*/,
              fw::Channel /*progress*/>
      connect_this_machine;
  CommandBody<std::optional<bool> /*enabled*/> prevent_sleep;
  CommandBody<connect::ClaudeLogin&, std::optional<std::string> /*login_id*/,
              std::optional<std::string> /*profile*/, std::optional<std::string> /*server*/,
              std::optional<std::string> /*ticket*/, fw::Channel /*progress*/>
      claude_login;

  // ---- notices ----
  // Starts the notices task for the credential, replacing a running one.
  std::function<void(const fw::App&, resident::Credential)> start_notices;
};

// The subsystems of this build.
const SubsystemSeam& connected_subsystems();

}  // namespace ostrel
