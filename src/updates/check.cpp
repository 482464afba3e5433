#include "src/updates/check.hpp"

#include <cstdio>
#include <memory>
#include <optional>

#include "framework/async/runtime.hpp"
#include "framework/plugins/updater_plugin.hpp"
#include "src/main/main_window.hpp"
#include "src/updates/restart.hpp"

namespace updates {

namespace updater = fw::plugins::updater;

namespace {


// The outcome of the work between "checking" and the final status.
struct Outcome {
  UpdateStatus status;
  std::optional<std::string> error;
};

template <class T>
fw::Result<T> joined_result(fw::async::Joined<fw::Result<T>>&& joined) {
  if (!joined) return fw::make_error(joined.error().text());
  return std::move(joined).value();
}

#pragma GCC diagnostic push
// g++ 12 at -O1 takes the coroutine frame's own sized operator delete here for
// a mismatched one (a false positive of the sanitizer build).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Outcome> check_and_download(const fw::App& app) {
  auto plugin = app.plugin<fw::plugins::UpdaterPlugin>();
  if (!plugin) co_return Outcome{{UpdateStatus::Failed{}}, "the self-updater is not registered"};
  auto built = plugin->build(app);
  if (!built) co_return Outcome{{UpdateStatus::Failed{}}, built.error().message};
  auto updater_ptr = std::make_shared<const updater::Updater>(std::move(*built));

  // The blocking jobs are named, never temporaries of the co_await expression:
  // g++ 12 destroys such temporaries twice.
  auto check_job = fw::async::spawn_blocking([updater_ptr] { return updater_ptr->check(); });
  auto found_joined = co_await check_job.join();
  auto found = joined_result(std::move(found_joined));
  if (!found) co_return Outcome{{UpdateStatus::Failed{}}, found.error().message};
  if (!*found) co_return Outcome{{UpdateStatus::Latest{}}, std::nullopt};

  auto update = std::make_shared<const updater::Update>(std::move(**found));
  set_update_status(app, {UpdateStatus::Downloading{update->version}});
  // No progress goes to the page: the chunk and finish callbacks do nothing.
  auto download_job = fw::async::spawn_blocking([updater_ptr, update] {
    return updater_ptr->download(*update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  });
  auto bytes_joined = co_await download_job.join();
  auto bytes = joined_result(std::move(bytes_joined));
  if (!bytes) co_return Outcome{{UpdateStatus::Failed{}}, bytes.error().message};

  auto pending = std::make_shared<PendingUpdate>(PendingUpdate{*update, std::move(*bytes)});
  auto& record = app.state<Updates>();
  {
    std::lock_guard lock(record.pending_lock);
    record.pending = std::move(pending);
  }
  co_return Outcome{{UpdateStatus::Ready{update->version}}, std::nullopt};
}
#pragma GCC diagnostic pop

}  // namespace

void report(std::string_view what, std::string_view error) {
  std::string line = "ostrel: " + std::string(what) + ": " + std::string(error) + "\n";
  std::fputs(line.c_str(), stderr);
}

void set_update_status(const fw::App& app, UpdateStatus status) {
  auto& record = app.state<Updates>();
  const std::string payload = serialize_update_status(status);
  {
    std::lock_guard lock(record.status_lock);
    record.status = std::move(status);
  }
  (void)app.emit_to(resident::kMainWindow, "update-status", fw::PageValue::parse(payload));
}

boost::asio::awaitable<UpdateStatus> run_update_check(const fw::App& app) {
  UpdateStatus current = get_update_status(app);
  if (std::holds_alternative<UpdateStatus::Ready>(current.value)) co_return current;

  auto& record = app.state<Updates>();
  if (record.check_running.exchange(true, std::memory_order_acq_rel)) co_return get_update_status(app);

  set_update_status(app, {UpdateStatus::Checking{}});
  std::optional<Outcome> finished;
  try {
    Outcome result = co_await check_and_download(app);
    finished.emplace(std::move(result));
  } catch (...) {
    // An abort of the task (or a panic) must not leave the flag set forever.
    record.check_running.store(false, std::memory_order_release);
    throw;
  }
  // The updater has been dropped with the work above.
  Outcome& outcome = *finished;
  if (outcome.error) {
    report("update failed", *outcome.error);
  }
  // The final status is in place before the flag is released: a check that
  // started in between would find the flag clear and overwrite the outcome
  // (a ready one included) with "checking".
  set_update_status(app, outcome.status);
  record.check_running.store(false, std::memory_order_release);
  if (std::holds_alternative<UpdateStatus::Ready>(outcome.status.value)) {
    fw::async::spawn([app]() { return wait_to_restart(app); });
  }
  co_return outcome.status;
}

boost::asio::awaitable<void> check_updates_periodically(fw::App app) {
  for (;;) {
    (void)co_await run_update_check(app);
    co_await fw::async::sleep(kCheckPeriod);
  }
}

boost::asio::awaitable<void> check_updates_once(fw::App app) { (void)co_await run_update_check(app); }

boost::asio::awaitable<nlohmann::json> check_for_updates(const fw::App& app) {
  UpdateStatus status = co_await run_update_check(app);
  co_return update_status_reply(status);
}

}  // namespace updates
