#include "src/main/commands.hpp"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "framework/async/runtime.hpp"
#include "framework/core/app.hpp"
#include "src/executor/status.hpp"
#include "src/main/main_window.hpp"
#include "src/main/plugins.hpp"
#include "src/main/resident.hpp"
#include "src/notices/state.hpp"
#include "src/updates/status.hpp"
#include "util/file.hpp"

namespace ostrel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

struct Entry {
  std::string_view name;
  Command command;
  bool synchronous;
};

// Ordered by name length, the order in which names are compared.
constexpr std::array<Entry, 20> kCommands = {{
    {"set_theme", Command::SetTheme, true},
    {"set_badge", Command::SetBadge, true},
    {"this_device", Command::ThisDevice, false},
    {"this_devices", Command::ThisDevices, false},
    {"claude_login", Command::ClaudeLogin, false},
    {"stop_notices", Command::StopNotices, true},
    {"prevent_sleep", Command::PreventSleep, false},
    {"claude_logout", Command::ClaudeLogout, false},
    {"update_status", Command::UpdateStatus, true},
    {"cancel_connect", Command::CancelConnect, true},
    {"opens_at_login", Command::OpensAtLogin, true},
    {"executor_status", Command::ExecutorStatus, true},
    {"check_for_updates", Command::CheckForUpdates, false},
    {"restart_to_update", Command::RestartToUpdate, false},
    {"set_opens_at_login", Command::SetOpensAtLogin, true},
    {"listen_for_notices", Command::ListenForNotices, true},
    {"enrollment_profiles", Command::EnrollmentProfiles, false},
    {"cancel_claude_login", Command::CancelClaudeLogin, true},
    {"connect_this_machine", Command::ConnectThisMachine, false},
    {"disconnect_this_machine", Command::DisconnectThisMachine, false},
}};

constexpr std::size_t kShortest = 9;
constexpr std::size_t kLongest = 23;

const Entry& entry(Command command) {
  for (const auto& e : kCommands)
    if (e.command == command) return e;
  fw::panic("a command without an entry in the command table");
}

CommandReply rejected(const fw::Error& error) { return CommandReply::reject(error.message); }

// ---------------------------------------------------------------- synchronous bodies

void set_theme(fw::Invoke& invoke) {
  auto window = invoke.window();
  if (!window) return invoke.resolver.reject(window.error().message);
  auto preference_text = invoke.arg<std::string>("preference");
  if (!preference_text) return invoke.resolver.reject(preference_text.error().message);

  auto preference = resident::parse_theme_preference(*preference_text);
  if (!preference) return invoke.resolver.resolve(nullptr);
  std::optional<fw::Theme> theme;
  if (*preference == resident::ThemePreference::Light) theme = fw::Theme::Light;
  if (*preference == resident::ThemePreference::Dark) theme = fw::Theme::Dark;
  (void)window->set_theme(theme);

  auto dir = invoke.app().app_data_dir();
  if (!dir) return invoke.resolver.resolve(nullptr);
  if (auto file = resident::data_file_in(*dir, "theme")) {
    (void)util::replace_file(*file, *preference_text);
  }
  invoke.resolver.resolve(nullptr);
}

void set_badge(fw::Invoke& invoke) {
  auto count = invoke.arg<std::uint32_t>("count");
  if (!count) return invoke.resolver.reject(count.error().message);
  resident::set_main_badge(invoke.app(), *count);
  invoke.resolver.resolve(nullptr);
}

void cancel(fw::Invoke& invoke, connect::Running& running, const Subsystems& subsystems) {
  if (!subsystems.cancel_running) return invoke.resolver.reject(not_available_text(invoke.command));
  subsystems.cancel_running(running);
  invoke.resolver.resolve(nullptr);
}

void opens_at_login(fw::Invoke& invoke) {
  auto enabled = login_item_enabled(invoke.app());
  invoke.resolver.resolve(enabled ? *enabled : false);
}

void set_opens_at_login(fw::Invoke& invoke) {
  auto on = invoke.arg<bool>("on");
  if (!on) return invoke.resolver.reject(on.error().message);
  auto done = set_login_item(invoke.app(), *on);
  if (!done) return invoke.resolver.reject(done.error().message);
  invoke.resolver.resolve(nullptr);
}

void listen_for_notices(fw::Invoke& invoke, const Subsystems& subsystems) {
  auto token = invoke.arg<std::string>("token");
  if (!token) return invoke.resolver.reject(token.error().message);
  auto account = invoke.arg<std::uint64_t>("account");
  if (!account) return invoke.resolver.reject(account.error().message);

  resident::Credential credential{std::move(*token), *account};
  auto app = invoke.app();
  if (auto file = resident::app_data_file(app, "notices")) {
    // The file holds a bearer token: readable by the user only, and replaced
    // whole so that a crash never leaves half a credential.
    (void)util::replace_file(*file, resident::credential_file_text(credential), 0600);
  }
  // Until notices are connected the credential is only stored; setup resumes
  // from it once they are.
  if (subsystems.start_notices) subsystems.start_notices(app, std::move(credential));
  invoke.resolver.resolve(nullptr);
}

void stop_notices(fw::Invoke& invoke) {
  auto app = invoke.app();
  if (auto file = resident::app_data_file(app, "notices")) {
    std::error_code ignored;
    std::filesystem::remove(*file, ignored);
  }
  notices::abort_notices_task(app.state<notices::Notices>());
  resident::set_main_badge(app, 0);
  invoke.resolver.resolve(nullptr);
}

void update_status(fw::Invoke& invoke) {
  invoke.resolver.resolve(updates::update_status_reply(updates::get_update_status(invoke.app())));
}

void executor_status(fw::Invoke& invoke) {
  auto& state = invoke.app().state<executor::Executor>();
  executor::ExecutorStatus copy;
  {
    std::lock_guard guard(state.status_lock);
    copy = state.status;
  }
  invoke.resolver.resolve(json::parse(executor::executor_status_json(copy)));
}

// ---------------------------------------------------------------- asynchronous commands

using Work = std::function<asio::awaitable<CommandReply>(fw::Invoke&)>;

// Moves the invoke into a detached task that runs `work` and sends its reply.
void spawn_command(fw::Invoke& invoke, Work work) {
  fw::async::spawn([invoke = std::move(invoke), work = std::move(work)]() mutable -> asio::awaitable<void> {
    CommandReply reply = co_await work(invoke);
    if (reply.ok) {
      invoke.resolver.resolve(std::move(reply.value));
    } else {
      invoke.resolver.reject(std::move(reply.value));
    }
  });
}

// The task of a command without page arguments.
template <class Body>
Work without_arguments(Body body) {
  return [body](fw::Invoke& invoke) -> asio::awaitable<CommandReply> {
    if (!body) co_return CommandReply::reject(not_available_text(invoke.command));
    co_return co_await body(invoke.app());
  };
}

Work connect_this_machine(const Subsystems& s) {
  return [body = s.connect_this_machine](fw::Invoke& invoke) -> asio::awaitable<CommandReply> {
    auto app = invoke.app();
    auto& running = app.state<connect::Running>();
    auto ids = invoke.arg<std::vector<std::string>>("knownDeviceIds");
    if (!ids) co_return rejected(ids.error());
    auto team = invoke.arg<std::uint64_t>("teamId");
    if (!team) co_return rejected(team.error());
    auto progress = invoke.channel_arg("progress");
    if (!progress) co_return rejected(progress.error());
    if (!body) co_return CommandReply::reject(not_available_text(invoke.command));
    co_return co_await body(app, running, std::move(*ids), *team, std::move(*progress));
  };
}

Work prevent_sleep(const Subsystems& s) {
  return [body = s.prevent_sleep](fw::Invoke& invoke) -> asio::awaitable<CommandReply> {
    auto enabled = invoke.optional_arg<bool>("enabled");
    if (!enabled) co_return rejected(enabled.error());
    if (!body) co_return CommandReply::reject(not_available_text(invoke.command));
    co_return co_await body(invoke.app(), *enabled);
  };
}

Work claude_login(const Subsystems& s) {
  return [body = s.claude_login](fw::Invoke& invoke) -> asio::awaitable<CommandReply> {
    auto app = invoke.app();
    auto& login = app.state<connect::ClaudeLogin>();
    auto login_id = invoke.optional_arg<std::string>("loginId");
    if (!login_id) co_return rejected(login_id.error());
    auto profile = invoke.optional_arg<std::string>("profile");
    if (!profile) co_return rejected(profile.error());
    auto server = invoke.optional_arg<std::string>("server");
    if (!server) co_return rejected(server.error());
    auto ticket = invoke.optional_arg<std::string>("ticket");
    if (!ticket) co_return rejected(ticket.error());
    auto progress = invoke.channel_arg("progress");
    if (!progress) co_return rejected(progress.error());
    if (!body) co_return CommandReply::reject(not_available_text(invoke.command));
    co_return co_await body(app, login, std::move(*login_id), std::move(*profile), std::move(*server),
                            std::move(*ticket), std::move(*progress));
  };
}

Work claude_logout(const Subsystems& s) {
  return [body = s.claude_logout](fw::Invoke& invoke) -> asio::awaitable<CommandReply> {
    auto login_id = invoke.arg<std::string>("loginId");
    if (!login_id) co_return rejected(login_id.error());
    auto profile = invoke.optional_arg<std::string>("profile");
    if (!profile) co_return rejected(profile.error());
    if (!body) co_return CommandReply::reject(not_available_text(invoke.command));
    co_return co_await body(invoke.app(), std::move(*login_id), std::move(*profile));
  };
}

}  // namespace

std::optional<Command> find_command(std::string_view name) {
  if (name.size() < kShortest || name.size() > kLongest) return std::nullopt;
  for (const auto& e : kCommands) {
    if (e.name.size() == name.size() && e.name == name) return e.command;
  }
  return std::nullopt;
}

std::string_view command_name(Command command) { return entry(command).name; }

bool is_synchronous(Command command) { return entry(command).synchronous; }

bool dispatch_command(fw::Invoke& invoke, const Subsystems& s) {
  auto command = find_command(invoke.command);
  if (!command) return false;
  switch (*command) {
    case Command::SetTheme: set_theme(invoke); break;
    case Command::SetBadge: set_badge(invoke); break;
    case Command::StopNotices: stop_notices(invoke); break;
    case Command::UpdateStatus: update_status(invoke); break;
    case Command::CancelConnect: cancel(invoke, invoke.app().state<connect::Running>(), s); break;
    case Command::OpensAtLogin: opens_at_login(invoke); break;
    case Command::ExecutorStatus: executor_status(invoke); break;
    case Command::SetOpensAtLogin: set_opens_at_login(invoke); break;
    case Command::ListenForNotices: listen_for_notices(invoke, s); break;
    case Command::CancelClaudeLogin: cancel(invoke, invoke.app().state<connect::ClaudeLogin>().running, s); break;

    case Command::ConnectThisMachine: spawn_command(invoke, connect_this_machine(s)); break;
    case Command::ThisDevice: spawn_command(invoke, without_arguments(s.this_device)); break;
    case Command::ThisDevices: spawn_command(invoke, without_arguments(s.this_devices)); break;
    case Command::PreventSleep: spawn_command(invoke, prevent_sleep(s)); break;
    case Command::EnrollmentProfiles: spawn_command(invoke, without_arguments(s.enrollment_profiles)); break;
    case Command::ClaudeLogin: spawn_command(invoke, claude_login(s)); break;
    case Command::ClaudeLogout: spawn_command(invoke, claude_logout(s)); break;
    case Command::DisconnectThisMachine: spawn_command(invoke, without_arguments(s.disconnect_this_machine)); break;
    case Command::CheckForUpdates: spawn_command(invoke, without_arguments(s.check_for_updates)); break;
    case Command::RestartToUpdate: spawn_command(invoke, without_arguments(s.restart_to_update)); break;
  }
  return true;
}

}  // namespace ostrel
