#include "src/main/signals.hpp"

#include <signal.h>

#include <memory>

#include <boost/asio/signal_set.hpp>

#include "framework/async/runtime.hpp"

namespace ostrel {

void ignore_broken_pipes() {
  // Ignored: the write fails with EPIPE instead, and a log line is best effort.
  // An ignored signal stays ignored across exec, so every place that starts a
  // child sets it back to the default there.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void quit_on_termination_signals(const fw::App& app) {
  // The async runtime's signal set does only async-signal-safe work in the
  // handler (a write to its own pipe) and hands the signal to a worker. Its
  // handler is a caught disposition, which exec resets, so children start with
  // both signals at their default. The set lives until the first signal. A
  // signal that cannot be taken keeps its default.
  auto signals = std::make_shared<boost::asio::signal_set>(fw::async::runtime().io_context());
  boost::system::error_code unset;
  signals->add(SIGTERM, unset);
  signals->add(SIGINT, unset);
  signals->async_wait([signals, app](const boost::system::error_code& error, int) {
    if (error) return;
    // Back to the default: a further signal ends the process at once, should
    // the loop no longer answer.
    boost::system::error_code ignored;
    signals->clear(ignored);
    app.when_setup_done([app] { app.exit(0); });
  });
}

}  // namespace ostrel
