// The update check: one at a time, from the periodic task, a menu click or the
// page; a newer package is downloaded and verified at once, and every change
// of the status goes to the page as "update-status".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/core/app.hpp"
#include "framework/plugins/updater.hpp"
#include "src/updates/status.hpp"

namespace updates {

// The downloaded update: what the check found and its verified package bytes.
struct PendingUpdate {
  fw::plugins::updater::Update update;
  std::string bytes;
};

// The time between the end of one periodic check and the start of the next.
inline constexpr std::chrono::seconds kCheckPeriod{21600};

// Writes "ostrel: <what>: <error>" as one line to standard error.
void report(std::string_view what, std::string_view error);

// Replaces the status under its lock, then emits "update-status" with its JSON
// form to window "main" (every time, also when it did not change; a failed
// emit is ignored).
void set_update_status(const fw::App& app, UpdateStatus status);

// The coroutines that the app's own code awaits take the app by reference:
// g++ 12 destroys a by-value argument of a co_await expression twice. The
// caller's app outlives the await. The task entry points take it by value.

// Runs one check and answers the status it ended in. While an update is ready
// or another check runs, answers the current status at once and does nothing.
boost::asio::awaitable<UpdateStatus> run_update_check(const fw::App& app);

// Checks at once, then again kCheckPeriod after the end of each check, for the
// life of the process.
boost::asio::awaitable<void> check_updates_periodically(fw::App app);

// One check, its answer dropped.
boost::asio::awaitable<void> check_updates_once(fw::App app);

// The page command: the status the check ended in, as the reply's JSON.
boost::asio::awaitable<nlohmann::json> check_for_updates(const fw::App& app);

}  // namespace updates
