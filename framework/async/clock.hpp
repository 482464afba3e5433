// Where the async runtime's sleeps take their time from. The app's periodic work
// (checks every few hours, waiters every half minute, reconnect back-off) sleeps
// through a Clock, so that tests can drive time with a ManualClock instead of
// waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace fw::async {

namespace asio = boost::asio;

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;

  // Completes once `deadline` has come on this clock; at once when it already has.
  // A cancellation of the awaiting coroutine (an abort of its task) ends the wait
  // early with asio::error::operation_aborted, thrown at the co_await.
  virtual asio::awaitable<void> sleep_until(time_point deadline) = 0;

  asio::awaitable<void> sleep_for(duration d);
};

// Monotonic time of the machine; sleeps are Asio steady timers on the awaiting
// coroutine's executor.
class SystemClock final : public Clock {
 public:
  time_point now() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;
};

// The process-wide system clock.
std::shared_ptr<Clock> system_clock();

// Time that moves only when told to. Sleepers wait in a table until advance()
// reaches their deadline; their coroutines then resume on their own executors.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{});
  ~ManualClock() override;

  time_point now() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;

  // Moves time forward by `d` and wakes every sleeper whose deadline has come,
  // earliest deadline first.
  void advance(duration d);

  // Moves time to the earliest deadline of a sleeper and wakes the sleepers due
  // then. Answers false, leaving time alone, when nobody sleeps.
  bool advance_to_next();

  // How many sleepers wait, and the earliest of their deadlines.
  std::size_t sleepers() const;
  std::optional<time_point> next_deadline() const;

  // Blocks the calling thread until at least `count` sleepers wait. `limit` only
  // guards a test against hanging; answers whether the count was reached.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  // A sleeping coroutine's completion handler and the executor it resumes on.
  struct Sleeper {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(boost::system::error_code)> handler;
  };
  using Key = std::pair<time_point, std::uint64_t>;

  void enqueue(time_point deadline, Sleeper sleeper, asio::cancellation_slot slot);
  void cancel(Key key);
  void wake_due();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  time_point now_;
  std::uint64_t next_id_ = 0;
  std::map<Key, Sleeper> sleepers_;
};

}  // namespace fw::async
