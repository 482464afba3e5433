// Installing the downloaded update and relaunching the app: on the page's
// request, or by itself once the main window is hidden and no connect runs.
// A start-hidden marker tells the relaunched app whether to come back hidden.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/core/app.hpp"

namespace updates {

// How often the restart waiter looks again while it may not restart.
inline constexpr std::chrono::seconds kRestartRetry{30};

// The marker written for one restart. Dropped with `keep` false (the install
// failed), it removes the file; with `keep` true the file stays for the
// relaunched app.
struct RestartIntent {
  std::filesystem::path path;
  bool hidden = false;
  bool keep = false;

  RestartIntent(std::filesystem::path p, bool h) : path(std::move(p)), hidden(h) {}
  RestartIntent(const RestartIntent&) = delete;
  RestartIntent& operator=(const RestartIntent&) = delete;
  ~RestartIntent();
};

// The page command: "connecting" while a connect runs; otherwise installs and
// restarts visible. Answers none on success, or "no-update", "install-failed"
// or "restart-failed".
boost::asio::awaitable<std::optional<std::string>> restart_to_update(const fw::App& app);

// While the status is ready: installs and restarts hidden as soon as window
// "main" is not visible and no connect runs, looking again every
// kRestartRetry meanwhile and after a failed attempt.
boost::asio::awaitable<void> wait_to_restart(fw::App app);

// Runs install_and_restart on a blocking worker; a lost worker is
// "restart-failed".
boost::asio::awaitable<std::optional<std::string>> restart_for_update(const fw::App& app, bool hidden);

// Takes the pending update, writes the marker, installs, and asks the
// framework to restart. Blocks.
std::optional<std::string> install_and_restart(const fw::App& app, bool hidden);

}  // namespace updates
