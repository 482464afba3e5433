#include "src/notices/connection.hpp"

#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "framework/async/panic.hpp"
#include "src/main/main_window.hpp"
#include "src/notices/cursor.hpp"
#include "src/notices/frame.hpp"
#include "src/notices/websocket.hpp"

namespace notices {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using fw::async::Clock;

void report(const NoticesSettings& settings, TaskState state) {
  if (settings.observer) settings.observer(state);
}

ConnectionOutcome outcome_of_close(std::optional<std::uint16_t> code) {
  return code == 4401 ? ConnectionOutcome::Stop : ConnectionOutcome::Reset;
}

// Runs `op` until `deadline`, closing the connection when the deadline comes
// first (or the task is aborted meanwhile), so that `op` ends promptly whatever
// it waits in. None when the deadline won.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Clock& clock, Clock::time_point deadline,
                                         WebSocket& socket) {
  bool done = false;
  auto run = [&]() -> asio::awaitable<T> {
    T value = co_await std::move(op);
    done = true;
    co_return value;
  };
  auto limit = [&]() -> asio::awaitable<void> {
    std::exception_ptr stopped;
    try {
      co_await clock.sleep_until(deadline);
    } catch (...) {
      stopped = std::current_exception();
    }
    if (!done) socket.close_now();
    if (stopped) std::rethrow_exception(stopped);
  };
  std::variant<T, std::monostate> result;
  try {
    result = co_await (run() || limit());
  } catch (const asio::multiple_exceptions& both) {
    // An abort ends both halves; let it end the task as the abort it is.
    std::rethrow_exception(both.first_exception());
  }
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

}  // namespace

std::string notices_url(std::string_view service_host) {
  return "wss://" + std::string(service_host) + "/api/notifications/live";
}

bool header_value_allowed(std::string_view token) {
  for (unsigned char c : token)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

double jitter_factor(std::optional<std::uint32_t> wall_nanoseconds) {
  if (!wall_nanoseconds) return 0.0;
  return static_cast<double>(*wall_nanoseconds % 1000) / 4000.0;
}

Clock::duration backoff_wait(Clock::duration backoff, double factor) {
  const double seconds = std::chrono::duration<double>(backoff).count();
  const auto extra = std::chrono::nanoseconds(std::llround(seconds * factor * 1e9));
  return backoff + std::chrono::duration_cast<Clock::duration>(extra);
}

Clock::duration next_backoff(Clock::duration backoff) {
  constexpr Clock::duration kMax = std::chrono::seconds(60);
  return backoff * 2 > kMax ? kMax : backoff * 2;
}

asio::awaitable<ConnectionOutcome> run_attempt(const fw::App& app, const Credential& credential,
                                               const NoticesSettings& settings) {
  report(settings, TaskState::Connecting);
  auto target = websocket_target(notices_url(settings.service_host));
  if (!target) co_return ConnectionOutcome::Stop;
  // Checked before anything goes out, and never put into any text of ours.
  if (!header_value_allowed(credential.token)) co_return ConnectionOutcome::Stop;
  std::string authorization = "Bearer " + credential.token;

  auto executor = co_await asio::this_coro::executor;
  Clock& clock = fw::async::current_clock();
  auto socket = make_websocket(executor, settings.max_message_size);

  std::optional<std::filesystem::path> cursor_path;
  auto greet = [&]() -> asio::awaitable<std::optional<ConnectionOutcome>> {
    auto connected = co_await socket->connect(std::move(*target), std::move(authorization));
    if (!connected.connected) {
      const auto status = connected.refused_status.value_or(0);
      co_return status >= 400 && status <= 499 ? ConnectionOutcome::Stop : ConnectionOutcome::Retry;
    }
    report(settings, TaskState::Greeting);
    cursor_path = resident::app_data_file(app, cursor_file_name(credential.account));
    std::optional<std::uint64_t> cursor = cursor_path ? read_cursor(*cursor_path) : std::nullopt;
    if (!co_await socket->send_text(first_message(cursor))) co_return ConnectionOutcome::Retry;
    co_return std::nullopt;
  };
  // One limit from connecting to the first message sent: a peer that stalls
  // anywhere in between must not hold the task forever.
  auto greeted = co_await within(greet(), clock, clock.now() + settings.greeting_limit, *socket);
  if (!greeted) co_return ConnectionOutcome::Retry;
  if (*greeted) co_return **greeted;

  // The silence limit restarts with every message, pings and pongs included.
  // One watchdog per connection keeps it, so a message costs a time stamp and
  // no timer of its own.
  auto last_message = clock.now();
  socket->on_control([&] { last_message = clock.now(); });
  bool first_frame = true;
  bool reading_ended = false;
  // A close message decides the outcome as it arrives. The client then answers
  // it and ends TLS and TCP; whatever the peer does meanwhile (drop, reset,
  // linger) changes nothing, and the closing limit bounds it.
  std::optional<ConnectionOutcome> decided;
  asio::steady_timer close_arrived(executor, asio::steady_timer::time_point::max());
  socket->on_close([&](std::optional<std::uint16_t> code) {
    decided = outcome_of_close(code);
    close_arrived.cancel();
  });
  auto read = [&]() -> asio::awaitable<ConnectionOutcome> {
    for (;;) {
      WebSocketMessage message = co_await socket->receive();
      std::optional<ConnectionOutcome> outcome;
      switch (message.kind) {
        case WebSocketMessage::Kind::Text:
          handle_frame(app, message.text, first_frame, cursor_path);
          break;
        case WebSocketMessage::Kind::Binary:
        case WebSocketMessage::Kind::Oversized:  // an invalid frame, dropped
          break;
        case WebSocketMessage::Kind::Close:
          outcome = outcome_of_close(message.close_code);
          break;
        case WebSocketMessage::Kind::End:
        case WebSocketMessage::Kind::Failure:
          outcome = ConnectionOutcome::Reset;
          break;
      }
      if (outcome) {
        reading_ended = true;
        co_return *outcome;
      }
      // The next wait gets the whole limit, however long handling took.
      last_message = clock.now();
      report(settings, TaskState::Reading);
    }
  };
  auto watchdog = [&]() -> asio::awaitable<void> {
    std::exception_ptr stopped;
    try {
      for (auto deadline = last_message + settings.read_limit; clock.now() < deadline;
           deadline = last_message + settings.read_limit) {
        co_await clock.sleep_until(deadline);
      }
    } catch (...) {
      stopped = std::current_exception();
    }
    // Silence (or an abort): end the read in progress.
    if (!reading_ended) socket->close_now();
    if (stopped) std::rethrow_exception(stopped);
  };
  auto closing = [&]() -> asio::awaitable<void> {
    if (!decided) co_await close_arrived.async_wait(asio::as_tuple(asio::use_awaitable));
    // Woken without a close message: the task is being aborted.
    if (!decided) throw boost::system::system_error(asio::error::operation_aborted);
    co_await clock.sleep_until(clock.now() + settings.closing_limit);
    if (!reading_ended) socket->close_now();
  };
  report(settings, TaskState::Reading);
  std::optional<ConnectionOutcome> read_outcome;
  try {
    auto ended = co_await (read() || watchdog() || closing());
    if (ended.index() == 0) read_outcome = std::get<0>(ended);
  } catch (const asio::multiple_exceptions& all) {
    std::rethrow_exception(all.first_exception());
  }
  if (decided) co_return *decided;
  co_return read_outcome.value_or(ConnectionOutcome::Reset);
}

asio::awaitable<void> run_notices(fw::App app, Credential credential, NoticesSettings settings) {
  Clock::duration backoff = std::chrono::seconds(1);
  for (;;) {
    auto outcome = co_await run_attempt(app, credential, settings);
    if (outcome == ConnectionOutcome::Stop) co_return;
    if (outcome == ConnectionOutcome::Reset) backoff = std::chrono::seconds(1);
    const double factor = jitter_factor(settings.wall_nanoseconds ? settings.wall_nanoseconds() : std::nullopt);
    report(settings, TaskState::BackingOff);
    co_await fw::async::sleep(backoff_wait(backoff, factor));
    backoff = next_backoff(backoff);
  }
}

void start_notices(const fw::App& app, Credential credential) {
  auto& notices = app.state<Notices>();
  NoticesSettings settings;
  {
    std::lock_guard guard(notices.lock);
    settings = notices.settings;
  }
  auto task = fw::async::spawn(
      [app, credential = std::move(credential), settings = std::move(settings)]() mutable {
        return run_notices(app, std::move(credential), std::move(settings));
      });
  std::optional<fw::async::AbortHandle> previous;
  {
    std::lock_guard guard(notices.lock);
    previous = std::exchange(notices.task, std::move(task));
    if (previous) previous->abort();
  }
}

void stop_notices(const fw::App& app) { (void)abort_notices_task(app.state<Notices>()); }

}  // namespace notices
