/*
 * Runs the host program for account work. claude_login claims login's Running record the same way
 * a connect does, then builds "claude" "login" with its optional profile, server-and-ticket pair
 * and login id. It streams the run through LoginOutputClassifier and frees the record on every
 * path. claude_logout and disconnect_this_machine use short collected runs, through run_host when
 * the exit status matters.
 */
#include "src/connect/login.hpp"

#include "src/connect/child_process.hpp"
#include "src/connect/text.hpp"

namespace ostrel::connect {

namespace asio = boost::asio;

void LoginOutputClassifier::operator()(std::string_view line) const {
  // "preparing" is tested first, so a line matching both texts reports only that step.
  if (line.find("Downloading Claude Code") != std::string::npos) {
    reporter_.report_step("preparing");
  } else if (line.find("Opening browser") != std::string::npos || line.find("visit:") != std::string::npos) {
    reporter_.report_step("browser");
  }
}

void ignore_percent(std::uint8_t) {}

asio::awaitable<std::optional<StepError>> claude_login(ClaudeLogin& login, LoginRequest request,
                                                       Reporter reporter) {
  Running& running = login.running;
  if (running.busy.exchange(true, std::memory_order_relaxed)) co_return StepError{"busy", ""};
  running.cancelled.store(false, std::memory_order_relaxed);

  Command command = host_command_for_profile(request.profile);
  command.arg("claude").arg("login");
  // The server and ticket are passed only as a pair; one given without the other is dropped.
  if (request.server && request.ticket) command.arg("--server").arg(*request.server).arg("--ticket").arg(*request.ticket);
  if (request.login_id) command.arg("--login").arg(*request.login_id);

  RunResult<void> ran;
  try {
    auto login_run = run_streaming(std::move(command), running, ignore_percent, LoginOutputClassifier(reporter));
    ran = co_await std::move(login_run);
  } catch (...) {
    finish_running(running);
    throw;
  }
  // Read while the record is still claimed, before finish_running frees it.
  bool cancelled = running.cancelled.load(std::memory_order_relaxed);
  finish_running(running);
  // Success wins, even when a cancel was asked for late.
  if (ran) co_return std::nullopt;
  if (cancelled) co_return StepError{"cancelled", ""};
  co_return StepError{"login", ran.error().message};
}

namespace {

// A short host-program run: fails with the operating-system error when it
// cannot run, or with its trimmed standard error when it exits otherwise than
// with code 0.
asio::awaitable<fw::Result<void>> run_host(Command command) {
  auto collecting = run_collected(std::move(command));
  auto ran = co_await std::move(collecting);
  if (!ran) co_return ran.error();
  // The status is the raw wait status, so a child ended by a signal also fails here.
  if (ran->status != 0) co_return fw::make_error(trim_white_space(decode_utf8_lossy(ran->err)));
  co_return fw::Result<void>{};
}

}  // namespace

asio::awaitable<fw::Result<void>> claude_logout(std::string login_id, std::optional<std::string> profile) {
  Command command = host_command_for_profile(profile);
  command.arg("claude").arg("logout").arg(std::move(login_id));
  auto logout_run = run_host(std::move(command));
  co_return co_await std::move(logout_run);
}

asio::awaitable<fw::Result<void>> disconnect_this_machine() {
  Command unlink = host_command();
  unlink.arg("link").arg("disconnect").arg("--force");
  auto unlink_run = run_host(std::move(unlink));
  auto unlinked = co_await std::move(unlink_run);
  // A failed unlink stops the sequence before auto-connect or sign-out is touched.
  if (!unlinked) co_return unlinked;

  // Best effort: only a failure to run at all stops the sequence.
  Command no_auto = host_command();
  no_auto.arg("link").arg("no-auto-connect");
  auto no_auto_run = run_collected(std::move(no_auto));
  auto collected = co_await std::move(no_auto_run);
  // Here an exit status is ignored; only a failure to run at all is returned.
  if (!collected) co_return collected.error();

  Command logout = host_command();
  logout.arg("auth").arg("logout");
  auto sign_out_run = run_collected(std::move(logout));
  auto signed_out = co_await std::move(sign_out_run);
  if (!signed_out) co_return signed_out.error();
  co_return fw::Result<void>{};
}

}  // namespace ostrel::connect
