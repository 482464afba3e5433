/*
 * Keeps the coding tool installed by running "claude install --progress" under the smallest-named
 * enrolled profile and recording the outcome in the Executor record. Every status change goes
 * through set_executor_status. The fw::App overloads only build an announcer for window "main" and
 * forward to the Executor overloads. The busy flag turns away a run started while another holds
 * the record.
 */
#include "src/executor/fetch_ahead.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/async/runtime.hpp"
#include "framework/core/page_value.hpp"
#include "src/connect/child_process.hpp"
#include "src/connect/profiles.hpp"

namespace executor {

namespace asio = boost::asio;
namespace connect = ostrel::connect;

namespace {

StatusAnnouncer announcer_for(const fw::App& app) {
  // The app handle is copied into the announcer, and the emit's outcome is dropped.
  return [app](const std::string& status_json) {
    (void)app.emit_to("main", "executor-status", fw::PageValue::parse(status_json));
  };
}

// One line on standard error, in one write.
void report_failure(const std::string& text) {
  // The line is built whole first; a short write continues with the rest, and an error or a
  // zero-byte write gives up silently.
  std::string line = "ostrel: fetching Claude Code ahead failed: " + text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void set_executor_status(Executor& executor, ExecutorStatus status, const StatusAnnouncer& announce) {
  {
    std::lock_guard lock(executor.status_lock);
    executor.status = status;
  }
  // The inner scope has already released status_lock, so the announcer never runs with the lock
  // held.
  if (announce) announce(executor_status_json(status));
}

void emit_executor_status(const fw::App& app, ExecutorStatus status) {
  set_executor_status(app.state<Executor>(), std::move(status), announcer_for(app));
}

void ignore_output_line(std::string_view) {}

asio::awaitable<void> fetch_ahead(Executor& executor, StatusAnnouncer announce) {
  auto enrolled = connect::profiles_by_device();
  auto by_device = co_await std::move(enrolled);
  // With no enrolled profile, the status stays as it was and nothing is announced.
  if (by_device.empty()) co_return;
  // Names compare byte by byte, a prefix first.
  std::string profile = std::min_element(by_device.begin(), by_device.end(), [](const auto& a, const auto& b) {
                          // For example, the names "work" and "home" pick "home"; among equal
                          // names the first one found wins.
                          return a.second < b.second;
                        })->second;

  connect::Running& running = executor.running;
  // A true previous value means another run holds the record, so this one leaves the status and
  // cancel flag untouched. Otherwise the record is now claimed and a leftover cancel is cleared.
  if (running.busy.exchange(true, std::memory_order_relaxed)) co_return;
  running.cancelled.store(false, std::memory_order_relaxed);
  // There is no percent yet, so the page sees "percent":null until the first figure arrives.
  set_executor_status(executor, {ExecutorStatus::Fetching{}}, announce);

  connect::Command command = connect::host_command_for_profile(profile);
  command.arg("claude").arg("install").arg("--progress");
  auto report_fetch_percent = [&executor, announce](std::uint8_t percent) {
    set_executor_status(executor, {ExecutorStatus::Fetching{percent}}, announce);
  };
  connect::RunResult<void> ran;
  try {
    auto install_run = connect::run_streaming(std::move(command), running, report_fetch_percent, ignore_output_line);
    ran = co_await std::move(install_run);
  } catch (...) {
    // The record is finished on the throwing path too, before the exception goes on.
    connect::finish_running(running);
    throw;
  }
  connect::finish_running(running);
  if (ran) {
    set_executor_status(executor, {ExecutorStatus::Ready{}}, announce);
  } else {
    set_executor_status(executor, {ExecutorStatus::Failed{}}, announce);
    report_failure(ran.error().message);
  }
}

asio::awaitable<void> fetch_ahead(fw::App app) {
  auto run = fetch_ahead(app.state<Executor>(), announcer_for(app));
  co_await std::move(run);
}

asio::awaitable<void> fetch_ahead_periodically(Executor& executor, StatusAnnouncer announce) {
  for (;;) {
    auto one_run = fetch_ahead(executor, announce);
    co_await std::move(one_run);
    // The period counts from the end of a run, so a slow install pushes the later runs back.
    co_await fw::async::sleep(kFetchAheadPeriod);
  }
}

asio::awaitable<void> fetch_ahead_periodically(fw::App app) {
  auto periodic = fetch_ahead_periodically(app.state<Executor>(), announcer_for(app));
  co_await std::move(periodic);
}

asio::awaitable<void> fetch_ahead_once(fw::App app) {
  auto run = fetch_ahead(std::move(app));
  co_await std::move(run);
}

}  // namespace executor
