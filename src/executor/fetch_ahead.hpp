// The fetch-ahead: the app keeps the coding tool installed ahead of use by
// asking the host program to install it, shortly after start, every six hours
// after that, and after each successful connect. The status of the last run is
// kept in the `Executor` record and announced to window "main".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/core/app.hpp"
#include "src/executor/status.hpp"

namespace executor {

// Between the end of one periodic run and the start of the next.
inline constexpr std::chrono::seconds kFetchAheadPeriod{21600};

// Hands a status's JSON text to the page ("executor-status" to window "main").
using StatusAnnouncer = std::function<void(const std::string& status_json)>;

// Stores `status` under the record's lock, releases the lock, then announces it.
void set_executor_status(Executor& executor, ExecutorStatus status, const StatusAnnouncer& announce);

// The same for the app's record, announced as the event "executor-status" to
// window "main" (a failure to emit is ignored).
void emit_executor_status(const fw::App& app, ExecutorStatus status);

// One fetch-ahead with the smallest-named enrolled profile; nothing happens
// when no profile holds a device id or another run is under way.
boost::asio::awaitable<void> fetch_ahead(Executor& executor, StatusAnnouncer announce);
boost::asio::awaitable<void> fetch_ahead(fw::App app);

// Forever: a fetch-ahead, then a sleep of kFetchAheadPeriod on the runtime's clock.
boost::asio::awaitable<void> fetch_ahead_periodically(Executor& executor, StatusAnnouncer announce);
boost::asio::awaitable<void> fetch_ahead_periodically(fw::App app);

// One fetch-ahead (after a successful connect).
boost::asio::awaitable<void> fetch_ahead_once(fw::App app);

// The line handler of a run: lines only go to the run's own log.
void ignore_output_line(std::string_view line);

}  // namespace executor
