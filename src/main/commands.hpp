// The page's twenty commands: one table whose rows carry each name and body,
// the matching of a name, and the dispatcher that runs the ten synchronous
// bodies at once and the ten asynchronous ones as detached tasks.
#pragma once

#include <optional>
#include <string_view>

#include "framework/core/invoke.hpp"
#include "src/main/subsystems.hpp"

namespace ostrel {

enum class Command {
  SetTheme,
  SetBadge,
  ThisDevice,
  ThisDevices,
  ClaudeLogin,
  StopNotices,
  PreventSleep,
  ClaudeLogout,
  UpdateStatus,
  CancelConnect,
  OpensAtLogin,
  ExecutorStatus,
  CheckForUpdates,
  RestartToUpdate,
  SetOpensAtLogin,
  ListenForNotices,
  EnrollmentProfiles,
  CancelClaudeLogin,
  ConnectThisMachine,
  DisconnectThisMachine,
};

// The command of exactly this name (byte for byte), or none. A name shorter or
// longer than every name of the table is declined without a comparison. Any
// thread.
std::optional<Command> find_command(std::string_view name);
std::string_view command_name(Command command);
// Whether the dispatcher runs the command itself and replies at once.
bool is_synchronous(Command command);

// The command hook, main thread: false when the name is not one of the twenty
// (nothing is replied); otherwise the call is taken and answered, by the
// dispatcher or by the task it spawns. A task keeps its own copy of
// `subsystems`.
bool dispatch_command(fw::Invoke& invoke, const SubsystemSeam& subsystems = connected_subsystems());

}  // namespace ostrel
