/*
 * Installs the downloaded update and relaunches the app. install_and_restart takes the pending
 * update out of the shared record under its lock, writes the start-hidden marker, builds a fresh
 * updater to install the bytes, and then asks the framework to restart. restart_for_update runs
 * that blocking work on a worker and turns a lost worker into "restart-failed". restart_to_update
 * serves the page, and wait_to_restart retries by itself while the status stays ready.
 */
#include "src/updates/restart.hpp"

#include <memory>
#include <mutex>
#include <system_error>

#include "framework/async/runtime.hpp"
#include "framework/plugins/updater_plugin.hpp"
#include "src/connect/running.hpp"
#include "src/main/main_window.hpp"
#include "src/main/resident.hpp"
#include "src/updates/check.hpp"

namespace updates {

namespace {

constexpr std::string_view kMarkerFile = "start-hidden";

// A missing window, or a failed is_visible call, counts as not visible, which lets the waiter
// restart.
bool main_window_visible(const fw::App& app) {
  auto window = app.get_window(resident::kMainWindow);
  if (!window) return false;
  auto visible = window->is_visible();
  return visible && *visible;
}

bool update_ready(const fw::App& app) {
  return std::holds_alternative<UpdateStatus::Ready>(get_update_status(app).value);
}

fw::Result<void> install(const fw::App& app, const PendingUpdate& pending) {
  auto plugin = app.plugin<fw::plugins::UpdaterPlugin>();
  if (!plugin) return fw::make_error("the self-updater is not registered");
  // The updater is built anew here rather than kept from the check, so the plugin must still be
  // registered at install time.
  auto updater = plugin->build(app);
  if (!updater) return updater.error();
  return updater->install(pending.update, pending.bytes);
}

}  // namespace

RestartIntent::~RestartIntent() {
  if (keep) return;
  // Removal errors are ignored, so a destructor never throws and a missing file is no problem.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::optional<std::string> install_and_restart(const fw::App& app, bool hidden) {
  auto& record = app.state<Updates>();
  std::shared_ptr<PendingUpdate> pending;
  {
    std::lock_guard lock(record.pending_lock);
    // Taking the pending update out under the lock means a second caller finds none and answers
    // "no-update", even if this install then fails.
    pending = std::move(record.pending);
    record.pending.reset();
  }
  if (!pending) return "no-update";

  std::optional<RestartIntent> intent;
  // A marker that cannot be written is only reported: the install still goes ahead, just without
  // an intent.
  if (auto dir = app.app_data_dir(); !dir) {
    report("could not find the update restart directory", dir.error().message);
  } else {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
      report("could not save the update restart intent", ec.message());
    } else if (auto written = resident::write_start_hidden_marker(*dir / kMarkerFile, hidden); !written) {
      report("could not save the update restart intent", written.error().message());
    } else {
      intent.emplace(*dir / kMarkerFile, hidden);
    }
  }

  auto installed = install(app, *pending);
  pending.reset();  // the package bytes are not needed any more, whatever happened
  if (!installed) {
    report("installing the update failed", installed.error().message);
    // With the status no longer ready, wait_to_restart ends on its next look instead of retrying.
    set_update_status(app, {UpdateStatus::InstallFailed{}});
    intent.reset();  // removes the marker
    return "install-failed";
  }
  if (intent) {
    // The marker carries the time at which the install ended.
    if (auto rewritten = resident::write_start_hidden_marker(intent->path, intent->hidden); !rewritten) {
      report("could not refresh the update restart intent", rewritten.error().message());
    }
    // Set before the reset, so the destructor leaves the file in place.
    intent->keep = true;
    intent.reset();
  }
  app.restart();
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> restart_for_update(const fw::App& app, bool hidden) {
  // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
  auto job = fw::async::spawn_blocking([app, hidden] { return install_and_restart(app, hidden); });
  auto joined = co_await job.join();
  // The join fails when the worker's job did not return normally.
  if (!joined) {
    report("updating the app failed", joined.error().text());
    co_return std::string("restart-failed");
  }
  co_return std::move(joined).value();
}

boost::asio::awaitable<std::optional<std::string>> restart_to_update(const fw::App& app) {
  if (ostrel::connect::connect_in_progress(app)) co_return std::string("connecting");
  co_return co_await restart_for_update(app, false);
}

boost::asio::awaitable<void> wait_to_restart(fw::App app) {
  for (;;) {
    const bool visible = main_window_visible(app);
    if (!update_ready(app)) co_return;
    if (!visible && !ostrel::connect::connect_in_progress(app)) {
      auto failed = co_await restart_for_update(app, true);
      // No answer means the install ended and a restart was asked for. Any answer is a failed
      // attempt, and the loop sleeps and looks again.
      if (!failed) co_return;
    }
    co_await fw::async::sleep(kRestartRetry);
  }
}

}  // namespace updates
