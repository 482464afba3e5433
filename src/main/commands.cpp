#include "src/main/commands.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "framework/async/runtime.hpp"
#include "framework/core/app.hpp"
#include "src/connect/login.hpp"
#include "src/connect/profiles.hpp"
#include "src/executor/status.hpp"
#include "src/main/main_window.hpp"
#include "src/main/plugins.hpp"
#include "src/main/resident.hpp"
#include "src/notices/state.hpp"
#include "src/updates/check.hpp"
#include "src/updates/restart.hpp"
#include "src/updates/status.hpp"
#include "util/file.hpp"

namespace ostrel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The synchronous body answers at once; the task body runs as a detached task
// of the async runtime, holding its own copies of the invoke and the subsystems.
using SyncBody = CommandReply (*)(fw::Invoke& invoke, const SubsystemSeam& subsystems);
using TaskBody = asio::awaitable<CommandReply> (*)(fw::Invoke& invoke, const SubsystemSeam& subsystems);

struct Row {
  std::string_view name;
  Command command;
  std::variant<SyncBody, TaskBody> body;
};

CommandReply rejected(const fw::Error& error) { return CommandReply::reject(error.message); }

CommandReply reply_of(const fw::Result<void>& result) {
  if (result) return CommandReply::resolve(nullptr);
  return CommandReply::reject(result.error().message);
}

// ---------------------------------------------------------------- synchronous bodies

CommandReply set_theme(fw::Invoke& invoke, const SubsystemSeam&) {
  auto window = invoke.window();
  if (!window) return rejected(window.error());
  auto args = fw::read_args(invoke, fw::args::required<std::string>("preference"));
  if (!args) return rejected(args.error());
  const auto& [preference_text] = *args;

  auto preference = resident::parse_theme_preference(preference_text);
  if (!preference) return CommandReply::resolve(nullptr);
  std::optional<fw::Theme> theme;
  if (*preference == resident::ThemePreference::Light) theme = fw::Theme::Light;
  if (*preference == resident::ThemePreference::Dark) theme = fw::Theme::Dark;
  (void)window->set_theme(theme);

  auto dir = invoke.app().app_data_dir();
  if (!dir) return CommandReply::resolve(nullptr);
  if (auto file = resident::data_file_in(*dir, "theme")) {
    (void)util::replace_file(*file, preference_text);
  }
  return CommandReply::resolve(nullptr);
}

CommandReply set_badge(fw::Invoke& invoke, const SubsystemSeam&) {
  auto args = fw::read_args(invoke, fw::args::required<std::uint32_t>("count"));
  if (!args) return rejected(args.error());
  resident::set_main_badge(invoke.app(), std::get<0>(*args));
  return CommandReply::resolve(nullptr);
}

CommandReply cancel(connect::Running& running, const SubsystemSeam& subsystems) {
  subsystems.cancel_running(running);
  return CommandReply::resolve(nullptr);
}

CommandReply cancel_connect(fw::Invoke& invoke, const SubsystemSeam& subsystems) {
  return cancel(invoke.app().state<connect::Running>(), subsystems);
}

CommandReply cancel_claude_login(fw::Invoke& invoke, const SubsystemSeam& subsystems) {
  return cancel(invoke.app().state<connect::ClaudeLogin>().running, subsystems);
}

CommandReply opens_at_login(fw::Invoke& invoke, const SubsystemSeam&) {
  auto enabled = login_item_enabled(invoke.app());
  return CommandReply::resolve(enabled ? *enabled : false);
}

CommandReply set_opens_at_login(fw::Invoke& invoke, const SubsystemSeam&) {
  auto args = fw::read_args(invoke, fw::args::required<bool>("on"));
  if (!args) return rejected(args.error());
  auto done = set_login_item(invoke.app(), std::get<0>(*args));
  if (!done) return rejected(done.error());
  return CommandReply::resolve(nullptr);
}

CommandReply listen_for_notices(fw::Invoke& invoke, const SubsystemSeam& subsystems) {
  auto args =
      fw::read_args(invoke, fw::args::required<std::string>("token"), fw::args::required<std::uint64_t>("account"));
  if (!args) return rejected(args.error());
  auto& [token, account] = *args;

  resident::Credential credential{std::move(token), account};
  // The next start reads the file back only up to the data-file limit: a
  // sign-in stored beyond it would silently not resume. Refused before
  // anything is stored or started, so the sign-in and connection in place stay.
  const std::string text = resident::credential_file_text(credential);
  if (text.size() > resident::kDataFileLimit) {
    return CommandReply::reject("the sign-in is too large to store: it takes " + std::to_string(text.size()) +
                                " bytes, and at most " + std::to_string(resident::kDataFileLimit) +
                                " are read back");
  }
  auto app = invoke.app();
  if (auto file = resident::app_data_file(app, "notices")) {
    // The file holds a bearer token: readable by the user only, and replaced
    // whole so that a crash never leaves half a credential.
    (void)util::replace_file(*file, text, 0600);
  }
  // Started whether or not the file could be written; a running notices task
  // is replaced.
  subsystems.start_notices(app, std::move(credential));
  return CommandReply::resolve(nullptr);
}

CommandReply stop_notices(fw::Invoke& invoke, const SubsystemSeam&) {
  auto app = invoke.app();
  // Every copy of the token goes: the file and what interrupted writes of it
  // left beside it.
  if (auto file = resident::app_data_file(app, "notices")) resident::remove_stored_credential(file->parent_path());
  notices::abort_notices_task(app.state<notices::Notices>());
  resident::set_main_badge(app, 0);
  return CommandReply::resolve(nullptr);
}

CommandReply update_status(fw::Invoke& invoke, const SubsystemSeam&) {
  return CommandReply::resolve(updates::update_status_reply(updates::get_update_status(invoke.app())));
}

CommandReply executor_status(fw::Invoke& invoke, const SubsystemSeam&) {
  auto& state = invoke.app().state<executor::Executor>();
  executor::ExecutorStatus copy;
  {
    std::lock_guard guard(state.status_lock);
    copy = state.status;
  }
  return CommandReply::resolve(fw::PageValue::parse(executor::executor_status_json(copy)));
}

// ---------------------------------------------------------------- task bodies

// The tasks of the commands without page arguments.

asio::awaitable<CommandReply> this_device(fw::Invoke&, const SubsystemSeam&) {
  auto lookup = connect::this_device();
  auto id = co_await std::move(lookup);
  co_return CommandReply::resolve(id ? json(*id) : json(nullptr));
}

asio::awaitable<CommandReply> this_devices(fw::Invoke&, const SubsystemSeam&) {
  auto lookup = connect::this_devices();
  auto ids = co_await std::move(lookup);
  co_return CommandReply::resolve(json(ids));
}

asio::awaitable<CommandReply> enrollment_profiles(fw::Invoke&, const SubsystemSeam&) {
  auto lookup = connect::enrollment_profiles();
  auto by_device = co_await std::move(lookup);
  json out = json::object();
  for (auto& [id, name] : by_device) out[id] = name;
  co_return CommandReply::resolve(std::move(out));
}

asio::awaitable<CommandReply> disconnect_this_machine(fw::Invoke&, const SubsystemSeam&) {
  auto disconnect = connect::disconnect_this_machine();
  auto result = co_await std::move(disconnect);
  co_return reply_of(result);
}

// The app handle stays in the invoke, which outlives the task; the awaited
// calls take it by reference.
asio::awaitable<CommandReply> check_for_updates(fw::Invoke& invoke, const SubsystemSeam&) {
  const fw::App app = invoke.app();
  json status = co_await updates::check_for_updates(app);
  co_return CommandReply::resolve(std::move(status));
}

asio::awaitable<CommandReply> restart_to_update(fw::Invoke& invoke, const SubsystemSeam&) {
  const fw::App app = invoke.app();
  std::optional<std::string> error = co_await updates::restart_to_update(app);
  if (error) co_return CommandReply::reject(*error);
  co_return CommandReply::resolve(nullptr);
}

// The tasks of the commands with page arguments.

// A page text that would be passed to a program: its arguments are C strings,
// which end at the first NUL, so a text holding one would reach the program
// cut short (another login or profile than the page named). Refused as an
// argument error, before anything runs.
fw::Result<void> refuse_nul(const fw::Invoke& invoke, std::string_view key, std::optional<std::string_view> text) {
  if (text && text->find('\0') != std::string_view::npos)
    return invoke.arg_error(key, "the text holds a NUL character, which a program's arguments cannot carry");
  return {};
}

asio::awaitable<CommandReply> connect_this_machine(fw::Invoke& invoke, const SubsystemSeam& s) {
  auto app = invoke.app();
  auto& running = app.state<connect::Running>();
  auto args = fw::read_args(invoke, fw::args::required<std::vector<std::string>>("knownDeviceIds"),
                            fw::args::required<std::uint64_t>("teamId"), fw::args::channel("progress"));
  if (!args) co_return rejected(args.error());
  auto& [ids, team, progress] = *args;
  co_return co_await s.connect_this_machine(app, running, std::move(ids), team, std::move(progress));
}

asio::awaitable<CommandReply> prevent_sleep(fw::Invoke& invoke, const SubsystemSeam& s) {
  auto args = fw::read_args(invoke, fw::args::optional<bool>("enabled"));
  if (!args) co_return rejected(args.error());
  co_return co_await s.prevent_sleep(invoke.app(), std::get<0>(*args));
}

asio::awaitable<CommandReply> claude_login(fw::Invoke& invoke, const SubsystemSeam& s) {
  auto app = invoke.app();
  auto& login = app.state<connect::ClaudeLogin>();
  auto args = fw::read_args(invoke, fw::args::optional<std::string>("loginId"),
                            fw::args::optional<std::string>("profile"), fw::args::optional<std::string>("server"),
                            fw::args::optional<std::string>("ticket"), fw::args::channel("progress"));
  if (!args) co_return rejected(args.error());
  auto& [login_id, profile, server, ticket, progress] = *args;
  for (auto [key, text] : {std::pair{"loginId", &login_id}, std::pair{"profile", &profile},
                           std::pair{"server", &server}, std::pair{"ticket", &ticket}}) {
    if (auto sound = refuse_nul(invoke, key, *text); !sound) co_return rejected(sound.error());
  }
  co_return co_await s.claude_login(app, login, std::move(login_id), std::move(profile), std::move(server),
                                    std::move(ticket), std::move(progress));
}

asio::awaitable<CommandReply> claude_logout(fw::Invoke& invoke, const SubsystemSeam&) {
  auto args =
      fw::read_args(invoke, fw::args::required<std::string>("loginId"), fw::args::optional<std::string>("profile"));
  if (!args) co_return rejected(args.error());
  auto& [login_id, profile] = *args;
  if (auto sound = refuse_nul(invoke, "loginId", login_id); !sound) co_return rejected(sound.error());
  if (auto sound = refuse_nul(invoke, "profile", profile); !sound) co_return rejected(sound.error());
  auto logout = connect::claude_logout(std::move(login_id), std::move(profile));
  auto result = co_await std::move(logout);
  co_return reply_of(result);
}

// ---------------------------------------------------------------- the table

// Ordered by name length, the order in which names are compared.
constexpr std::array<Row, 20> kCommands = {{
    {"set_theme", Command::SetTheme, set_theme},
    {"set_badge", Command::SetBadge, set_badge},
    {"this_device", Command::ThisDevice, this_device},
    {"this_devices", Command::ThisDevices, this_devices},
    {"claude_login", Command::ClaudeLogin, claude_login},
    {"stop_notices", Command::StopNotices, stop_notices},
    {"prevent_sleep", Command::PreventSleep, prevent_sleep},
    {"claude_logout", Command::ClaudeLogout, claude_logout},
    {"update_status", Command::UpdateStatus, update_status},
    {"cancel_connect", Command::CancelConnect, cancel_connect},
    {"opens_at_login", Command::OpensAtLogin, opens_at_login},
    {"executor_status", Command::ExecutorStatus, executor_status},
    {"check_for_updates", Command::CheckForUpdates, check_for_updates},
    {"restart_to_update", Command::RestartToUpdate, restart_to_update},
    {"set_opens_at_login", Command::SetOpensAtLogin, set_opens_at_login},
    {"listen_for_notices", Command::ListenForNotices, listen_for_notices},
    {"enrollment_profiles", Command::EnrollmentProfiles, enrollment_profiles},
    {"cancel_claude_login", Command::CancelClaudeLogin, cancel_claude_login},
    {"connect_this_machine", Command::ConnectThisMachine, connect_this_machine},
    {"disconnect_this_machine", Command::DisconnectThisMachine,
     disconnect_this_machine},
}};

// A name outside these bounds is declined before any comparison.
constexpr std::size_t kShortest = std::ranges::min(kCommands, {}, [](const Row& r) { return r.name.size(); }).name.size();
constexpr std::size_t kLongest = std::ranges::max(kCommands, {}, [](const Row& r) { return r.name.size(); }).name.size();

const Row* row_named(std::string_view name) {
  if (name.size() < kShortest || name.size() > kLongest) return nullptr;
  for (const auto& row : kCommands) {
    if (row.name.size() == name.size() && row.name == name) return &row;
  }
  return nullptr;
}

const Row& row_of(Command command) {
  for (const auto& row : kCommands)
    if (row.command == command) return row;
  fw::panic("a command without a row in the command table");
}

void send_reply(const fw::Invoke& invoke, CommandReply reply) {
  if (reply.ok) {
    invoke.resolver.resolve(std::move(reply.value));
  } else {
    invoke.resolver.reject(std::move(reply.value));
  }
}

// Owns the invoke and a copy of the subsystems for the whole task, so that the
// body may keep references to both across its suspensions.
asio::awaitable<void> run_task(TaskBody body, fw::Invoke invoke, SubsystemSeam subsystems) {
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  auto work = body(invoke, subsystems);
  CommandReply reply = co_await std::move(work);
  send_reply(invoke, std::move(reply));
}

}  // namespace

std::optional<Command> find_command(std::string_view name) {
  if (const Row* row = row_named(name)) return row->command;
  return std::nullopt;
}

std::string_view command_name(Command command) { return row_of(command).name; }

bool is_synchronous(Command command) { return std::holds_alternative<SyncBody>(row_of(command).body); }

bool dispatch_command(fw::Invoke& invoke, const SubsystemSeam& s) {
  const Row* row = row_named(invoke.command);
  if (!row) return false;
  if (const auto* sync = std::get_if<SyncBody>(&row->body)) {
    send_reply(invoke, (*sync)(invoke, s));
  } else {
    fw::async::spawn(run_task(std::get<TaskBody>(row->body), std::move(invoke), s));
  }
  return true;
}

}  // namespace ostrel
