#include "src/main/subsystems.hpp"

#include "context/build_constants.hpp"
#include "framework/async/runtime.hpp"
#include "framework/plugins/updater_plugin.hpp"
#include "src/connect/connect.hpp"
#include "src/connect/login.hpp"
#include "src/connect/profiles.hpp"
#include "src/executor/fetch_ahead.hpp"
#include "src/notices/connection.hpp"
#include "src/updates/check.hpp"
#include "src/updates/restart.hpp"

namespace ostrel {

namespace asio = boost::asio;

namespace {

CommandReply reply_of(const std::optional<connect::StepError>& error) {
  if (!error) return CommandReply::resolve(nullptr);
  return CommandReply::reject(connect::step_error_value(error->step, error->detail));
}

CommandReply reply_of(const fw::Result<void>& result) {
  if (result) return CommandReply::resolve(nullptr);
  return CommandReply::reject(result.error().message);
}

void fill_machine_connection(Subsystems& s) {
  s.fetch_ahead_periodically = [](fw::App app) -> asio::awaitable<void> {
    auto pending31 = executor::fetch_ahead_periodically(std::move(app));
    co_await std::move(pending31);
  };
  s.cancel_running = connect::cancel_running;
  s.connect_this_machine = [](fw::App app, connect::Running& running, std::vector<std::string> known_device_ids,
                              std::uint64_t team_id, fw::Channel progress) -> asio::awaitable<CommandReply> {
    auto resources = app.resource_dir();
    if (!resources) co_return reply_of(connect::StepError{"prepare", resources.error().message});
    connect::ConnectPlaces places{*resources, std::string(context::site_origin()),
                                  std::string(context::old_daemon_plist())};
    // After a success one fetch-ahead starts on its own; its outcome never
    // reaches the connect.
    auto after_success = [app] {
      fw::async::spawn([app]() -> asio::awaitable<void> {
        auto run = executor::fetch_ahead_once(app);
        co_await std::move(run);
      });
    };
    auto run = connect::connect_this_machine(std::move(places), running, std::move(known_device_ids), team_id,
                                             connect::reporter_for(std::move(progress)), after_success);
    auto outcome = co_await std::move(run);
    co_return reply_of(outcome);
  };
  s.this_device = [](fw::App) -> asio::awaitable<CommandReply> {
    auto pending33 = connect::this_device();
    auto id = co_await std::move(pending33);
    co_return CommandReply::resolve(id ? nlohmann::json(*id) : nlohmann::json(nullptr));
  };
  s.this_devices = [](fw::App) -> asio::awaitable<CommandReply> {
    auto pending34 = connect::this_devices();
    auto ids = co_await std::move(pending34);
    co_return CommandReply::resolve(nlohmann::json(ids));
  };
  s.prevent_sleep = [](fw::App, std::optional<bool> enabled) -> asio::awaitable<CommandReply> {
    auto pending35 = connect::prevent_sleep(enabled);
    auto answer = co_await std::move(pending35);
    if (!answer) co_return CommandReply::reject(answer.error().message);
    co_return CommandReply::resolve(*answer);
  };
  s.enrollment_profiles = [](fw::App) -> asio::awaitable<CommandReply> {
    auto pending36 = connect::enrollment_profiles();
    auto by_device = co_await std::move(pending36);
    nlohmann::json out = nlohmann::json::object();
    for (auto& [id, name] : by_device) out[id] = name;
    co_return CommandReply::resolve(std::move(out));
  };
  s.claude_login = [](fw::App, connect::ClaudeLogin& login, std::optional<std::string> login_id,
                      std::optional<std::string> profile, std::optional<std::string> server,
                      std::optional<std::string> ticket, fw::Channel progress) -> asio::awaitable<CommandReply> {
    connect::LoginRequest request{std::move(login_id), std::move(profile), std::move(server), std::move(ticket)};
    auto pending37 = connect::claude_login(login, std::move(request), connect::reporter_for(std::move(progress)));
    auto outcome = co_await std::move(pending37);
    co_return reply_of(outcome);
  };
  s.claude_logout = [](fw::App, std::string login_id,
                       std::optional<std::string> profile) -> asio::awaitable<CommandReply> {
    auto pending38 = connect::claude_logout(std::move(login_id), std::move(profile));
    auto result = co_await std::move(pending38);
    co_return reply_of(result);
  };
  s.disconnect_this_machine = [](fw::App) -> asio::awaitable<CommandReply> {
    auto pending39 = connect::disconnect_this_machine();
    auto result = co_await std::move(pending39);
    co_return reply_of(result);
  };
}

void fill_self_update(Subsystems& s) {
  s.updater_plugin = [] { return std::make_shared<fw::plugins::UpdaterPlugin>(); };
  s.check_updates_periodically = updates::check_updates_periodically;
  s.check_updates_once = updates::check_updates_once;
  // The app handle stays in this coroutine's frame; the awaited calls take it
  // by reference.
  s.check_for_updates = [](fw::App app) -> asio::awaitable<CommandReply> {
    nlohmann::json status = co_await updates::check_for_updates(app);
    co_return CommandReply::resolve(std::move(status));
  };
  s.restart_to_update = [](fw::App app) -> asio::awaitable<CommandReply> {
    std::optional<std::string> error = co_await updates::restart_to_update(app);
    if (error) co_return CommandReply::reject(*error);
    co_return CommandReply::resolve(nullptr);
  };
}

}  // namespace

const Subsystems& connected_subsystems() {
  static const Subsystems connected = [] {
    Subsystems s;
    fill_machine_connection(s);
    fill_self_update(s);
    s.start_notices = notices::start_notices;
    return s;
  }();
  return connected;
}

std::string not_available_text(std::string_view command) {
  return std::string(command) + " is not available yet";
}

}  // namespace ostrel
