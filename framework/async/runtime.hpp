// The async runtime: an Asio io_context run by a few worker threads, where
// detached tasks (C++20 coroutines) run, and a separate pool for blocking work.
//
// A task is aborted through its AbortHandle: the abort is a terminal
// cancellation delivered on the task's own strand, so the task stops at its next
// suspension point (a sleep or any other Asio operation ends with
// operation_aborted, and every later co_await throws it). A task that throws,
// a panic included, ends alone: its message goes to standard error and the
// runtime keeps running.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "framework/async/blocking.hpp"
#include "framework/async/clock.hpp"
#include "framework/async/panic.hpp"

namespace fw::async {

namespace asio = boost::asio;

struct RuntimeOptions {
  std::size_t worker_threads = 0;        // 0: one per processor, at least 2
  std::size_t max_blocking_threads = 64;
  std::shared_ptr<Clock> clock = nullptr;  // null: the system clock
};

namespace detail {

// What a running task needs to be cancelled: its strand and its cancellation
// signal. Owned by the task itself (its frame and its completion handler), so
// that it goes away with the task and a handle kept after its runtime is gone
// holds nothing of that runtime.
struct TaskControl {
  explicit TaskControl(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // emitted only on `strand`
};

// What a task's handles share.
struct TaskState {
  std::uint64_t id = 0;
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  std::mutex mutex;
  std::condition_variable ended;
  std::weak_ptr<TaskControl> control;  // under `mutex`
};

// Keeps a coroutine lambda's closure alive for as long as its coroutine runs:
// the closure's captures live in the closure, not in the coroutine frame.
template <class F>
auto call_keeping(F f) -> std::invoke_result_t<F&> {
  co_return co_await f();
}

template <class F>
concept TaskFactory = std::is_invocable_v<F&>;

}  // namespace detail

// The handle of one detached task. Copies share the task.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Asks the task to stop at its next suspension point. Does not wait. Harmless
  // when repeated, after the task ended, or on an empty handle.
  void abort() const;

  // Whether the task has ended, by itself, by a throw or by an abort. An empty
  // handle counts as ended.
  bool is_finished() const;

  // Whether abort() was called on this task.
  bool is_aborted() const;

  // Blocks the calling thread until the task has ended; `limit` only guards
  // against a hang. Answers is_finished(). Never call it on a worker thread.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shutdown()

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `task` on a strand of its own; it runs detached. After shutdown()
  // the task is dropped unrun and the handle reports it ended.
  AbortHandle spawn(asio::awaitable<void> task);

  // The same for a callable that makes the task, such as a coroutine lambda with
  // captures; the callable lives as long as the task.
  template <detail::TaskFactory F>
  AbortHandle spawn(F fn) {
    return spawn(detail::call_keeping(std::move(fn)));
  }

  // Runs `fn` on the blocking pool; join its result through the returned handle.
  template <class F>
  auto spawn_blocking(F&& fn) {
    return spawn_blocking_on(*blocking_, std::forward<F>(fn));
  }

  // Runs `fn` on the blocking pool and awaits its end: a panic or a cancel comes
  // back as a JoinError, never as a throw.
  template <class F>
  auto run_blocking(F fn) {
    return run_blocking_on(*blocking_, std::move(fn));
  }

  // Runs `task` on the runtime and blocks the calling thread until it ends,
  // answering its value or rethrowing what it threw. For code outside the
  // runtime (a main thread, a test); never call it on a worker thread.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
  }

  template <detail::TaskFactory F>
  auto block_on(F fn) {
    return block_on(detail::call_keeping(std::move(fn)));
  }

  // For I/O objects of other parts (pipes of child processes, sockets).
  asio::io_context& io_context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  Clock& clock() { return *clock_; }
  const std::shared_ptr<Clock>& shared_clock() const { return clock_; }
  BlockingPool& blocking_pool() { return *blocking_; }

  std::size_t workers() const { return workers_.size(); }
  // Tasks spawned and not yet ended.
  std::size_t live_tasks() const;

  // Aborts every task and lets them end, stops the workers and the blocking
  // pool. Idempotent. Never call it on a thread of this runtime.
  void shutdown();

  // The runtime whose worker is running the calling thread, or null.
  static Runtime* current();

 private:
  static std::size_t worker_count(const RuntimeOptions& options);
  void worker();
  void task_ended(const std::shared_ptr<detail::TaskState>& state, std::exception_ptr error);
  static void mark_finished(detail::TaskState& state);

  std::shared_ptr<Clock> clock_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::unique_ptr<BlockingPool> blocking_;

  mutable std::mutex tasks_mutex_;
  std::condition_variable tasks_changed_;
  std::uint64_t next_task_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::TaskState>> tasks_;
  std::once_flag shutdown_once_;
  std::atomic<bool> stopped_{false};
};

// The process-wide runtime, created on first use with the options of
// configure_runtime (the defaults without it) and never destroyed (the process
// ends with its tasks).
Runtime& runtime();

// The options the process-wide runtime will be created with, so that start-up
// code can choose them without starting its threads before they are needed.
// False, and nothing changes, once it exists.
bool configure_runtime(RuntimeOptions options);

// Makes `rt` the process-wide runtime for what follows and answers the one it
// replaces (null when none had been created). For tests and for start-up code
// that wants other options; call it while nothing uses the old one.
std::shared_ptr<Runtime> install_runtime(std::shared_ptr<Runtime> rt);

// The same operations on the process-wide runtime.
AbortHandle spawn(asio::awaitable<void> task);

template <detail::TaskFactory F>
AbortHandle spawn(F fn) {
  return runtime().spawn(std::move(fn));
}

template <class F>
auto spawn_blocking(F&& fn) {
  return runtime().spawn_blocking(std::forward<F>(fn));
}

template <class F>
auto run_blocking(F fn) {
  return runtime().run_blocking(std::move(fn));
}

// The clock of the runtime running the calling thread; the system clock elsewhere.
Clock& current_clock();

// Sleeps on current_clock(). An abort of the sleeping task ends the sleep with
// operation_aborted, which ends the task.
asio::awaitable<void> sleep(Clock::duration d);
asio::awaitable<void> sleep_until(Clock::time_point deadline);

}  // namespace fw::async
