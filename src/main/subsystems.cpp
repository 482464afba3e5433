/*
 * Builds the SubsystemSeam that the app runs on, filling each field with a call into the connect,
 * executor, updates or notices subsystems. fill_machine_connection wraps the machine-connection
 * calls. Each of its command bodies turns the subsystem's optional StepError, or its failed
 * result, into the one CommandReply the page receives. connected_subsystems builds the seam on its
 * first call and returns that same instance on every later call.
 */
#include "src/main/subsystems.hpp"

#include "context/build_constants.hpp"
#include "framework/async/runtime.hpp"
#include "src/connect/connect.hpp"
#include "src/connect/login.hpp"
#include "src/connect/profiles.hpp"
#include "src/executor/fetch_ahead.hpp"
#include "src/notices/connection.hpp"
#include "src/updates/check.hpp"

namespace ostrel {

namespace asio = boost::asio;

namespace {

// With no error the reply resolves with null. With an error it rejects with the value
// step_error_value builds from the error's step and detail.
CommandReply reply_of(const std::optional<connect::StepError>& error) {
  if (!error) return CommandReply::resolve(nullptr);
  return CommandReply::reject(connect::step_error_value(error->step, error->detail));
}

void fill_machine_connection(SubsystemSeam& s) {
  s.fetch_ahead_periodically = [](fw::App app) -> asio::awaitable<void> {
    auto periodic = executor::fetch_ahead_periodically(std::move(app));
    co_await std::move(periodic);
  };
  s.cancel_running = connect::cancel_running;
  s.connect_this_machine = [](fw::App app, connect::Running& running, std::vector<std::string> known_device_ids,
                              std::uint64_t team_id, fw::Channel progress) -> asio::awaitable<CommandReply> {
    auto resources = app.resource_dir();
    // Without a resource directory nothing of the connect runs; the failure comes back as a
    // "prepare" step error.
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
  s.prevent_sleep = [](fw::App, std::optional<bool> enabled) -> asio::awaitable<CommandReply> {
    auto stored = connect::prevent_sleep(enabled);
    auto answer = co_await std::move(stored);
    // A failed prevent_sleep rejects with its error message as text; otherwise the reply resolves
    // with the value it returned.
    if (!answer) co_return CommandReply::reject(answer.error().message);
    co_return CommandReply::resolve(*answer);
  };
  s.claude_login = [](fw::App, connect::ClaudeLogin& login, std::optional<std::string> login_id,
                      std::optional<std::string> profile, std::optional<std::string> server,
                      std::optional<std::string> ticket, fw::Channel progress) -> asio::awaitable<CommandReply> {
    // The four optional page arguments go into the request unchanged, absent ones included.
    connect::LoginRequest request{std::move(login_id), std::move(profile), std::move(server), std::move(ticket)};
    auto login_run = connect::claude_login(login, std::move(request), connect::reporter_for(std::move(progress)));
    auto outcome = co_await std::move(login_run);
    co_return reply_of(outcome);
  };
}

}  // namespace

const SubsystemSeam& connected_subsystems() {
  // This is a function-local static, so the language initializes it once, even under concurrent
  // first calls, and every caller shares it.
  static const SubsystemSeam connected = [] {
    SubsystemSeam s;
    fill_machine_connection(s);
    s.check_updates_periodically = updates::check_updates_periodically;
    s.check_updates_once = updates::check_updates_once;
    s.start_notices = notices::start_notices;
    return s;
  }();
  return connected;
}

}  // namespace ostrel
