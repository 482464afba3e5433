// Work that blocks a thread (waiting for a child process, installing files,
// a synchronous system call) runs on the blocking pool, never on the runtime's
// workers. Its result is joined as a value: a panic or a cancel comes back as a
// JoinError, never as a throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "framework/async/panic.hpp"

namespace fw::async {

namespace asio = boost::asio;

// Why a blocking job gave no value.
struct JoinError {
  enum class Kind { Panicked, Cancelled };
  Kind kind = Kind::Cancelled;
  std::string message;  // the panic's message; empty for a cancel

  bool is_panic() const { return kind == Kind::Panicked; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
  // "blocking task panicked: <message>" or "blocking task was cancelled".
  std::string text() const;
};

// The outcome of joining a blocking job: its value, or a JoinError.
template <class T>
class Joined {
 public:
  using value_type = T;
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // A cancel, until assigned.
  Joined() : v_(std::in_place_index<1>, JoinError{}) {}

  static Joined success(Stored value) { return Joined(std::in_place_index<0>, std::move(value)); }
  static Joined failure(JoinError error) { return Joined(std::in_place_index<1>, std::move(error)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  Stored& value() & { return std::get<0>(v_); }
  const Stored& value() const& { return std::get<0>(v_); }
  Stored&& value() && { return std::get<0>(std::move(v_)); }
  // Only when !ok().
  const JoinError& error() const { return std::get<1>(v_); }

 private:
  template <std::size_t I, class V>
  Joined(std::in_place_index_t<I> i, V&& v) : v_(i, std::forward<V>(v)) {}
  std::variant<Stored, JoinError> v_;
};

// Threads for blocking work, started on demand up to a limit; a thread that has
// been idle for a while ends. Jobs queue when every thread is busy.
class BlockingPool {
 public:
  using Job = std::function<void()>;

  explicit BlockingPool(std::size_t max_threads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();  // shutdown()

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. After shutdown the job is dropped without running.
  void submit(Job job);

  // Refuses new jobs, drops the queued ones without running them, and waits for
  // the running ones to end.
  void shutdown();

  std::size_t threads() const;

 private:
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // ended threads waiting to be joined
  std::size_t max_threads_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  std::chrono::milliseconds keep_alive_;
  bool stopping_ = false;
};

namespace detail {

template <class T>
class BlockingState {
 public:
  // The joining coroutine's completion handler and the executor it resumes on.
  // Moved only by construction: Asio's type-erased handler recurses on move
  // assignment in this Boost release.
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(boost::system::error_code)> handler;
  };

  // Called by the job before it runs: false when it was cancelled meanwhile.
  bool start() {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Pending) return false;
    phase_ = Phase::Running;
    return true;
  }

  // Cancels a job that has not started; answers whether it did.
  bool cancel() {
    {
      std::lock_guard lock(mutex_);
      if (phase_ != Phase::Pending) return false;
      phase_ = Phase::Running;
    }
    finish(Joined<T>::failure({JoinError::Kind::Cancelled, {}}));
    return true;
  }

  void finish(Joined<T> result) {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (phase_ == Phase::Done) return;
      phase_ = Phase::Done;
      result_.emplace(std::move(result));
      take_waiter(waiter);
      done_.notify_all();
    }
    if (waiter) resume(std::move(*waiter), {});
  }

  bool finished() const {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::Done;
  }

  Joined<T> wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return phase_ == Phase::Done; });
    return take();
  }

  asio::awaitable<Joined<T>> join(std::shared_ptr<BlockingState> self) {
    // Named, not a temporary of the co_await expression (see spawn_blocking_on).
    auto initiation = [self](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      asio::any_io_executor ex = asio::get_associated_executor(handler);
      Waiter waiter{std::move(ex), std::move(handler)};
      std::unique_lock lock(self->mutex_);
      if (self->phase_ == Phase::Done) {
        lock.unlock();
        resume(std::move(waiter), {});
        return;
      }
      if (slot.is_connected()) {
        // The joining task was aborted: stop waiting; the job itself goes on.
        std::weak_ptr<BlockingState> weak = self;
        slot.assign([weak](asio::cancellation_type) {
          if (auto st = weak.lock()) {
            std::optional<Waiter> waiter;
            {
              std::lock_guard l(st->mutex_);
              st->take_waiter(waiter);
            }
            if (waiter) resume(std::move(*waiter), asio::error::operation_aborted);
          }
        });
      }
      self->waiter_.emplace(std::move(waiter));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
    std::lock_guard lock(mutex_);
    co_return take();
  }

 private:
  enum class Phase { Pending, Running, Done };

  static void resume(Waiter waiter, boost::system::error_code ec) {
    auto ex = waiter.executor;
    asio::post(ex, [h = std::move(waiter.handler), ec]() mutable { std::move(h)(ec); });
  }

  // Under the lock.
  void take_waiter(std::optional<Waiter>& out) {
    if (waiter_) {
      out.emplace(std::move(*waiter_));
      waiter_.reset();
    }
  }

  // Under the lock, once Done. A second join of the same job is a broken invariant.
  Joined<T> take() {
    if (!result_) panic("blocking task joined twice");
    Joined<T> out = std::move(*result_);
    result_.reset();
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable done_;
  Phase phase_ = Phase::Pending;
  std::optional<Joined<T>> result_;
  std::optional<Waiter> waiter_;
};

// Owns the function until it has run; a job dropped unrun (pool shut down)
// reports a cancel.
template <class T, class F>
class BlockingJob {
 public:
  BlockingJob(std::shared_ptr<BlockingState<T>> state, F fn)
      : state_(std::move(state)), fn_(std::move(fn)) {}
  BlockingJob(BlockingJob&& other) noexcept
      : state_(std::move(other.state_)), fn_(std::move(other.fn_)) {}
  BlockingJob(const BlockingJob& other) = delete;
  ~BlockingJob() {
    if (state_) state_->finish(Joined<T>::failure({JoinError::Kind::Cancelled, {}}));
  }

  void operator()() {
    auto state = std::move(state_);
    if (!state || !state->start()) return;
    try {
      if constexpr (std::is_void_v<T>) {
        (*fn_)();
        state->finish(Joined<T>::success({}));
      } else {
        state->finish(Joined<T>::success((*fn_)()));
      }
    } catch (...) {
      std::string message = panic_message(std::current_exception());
      report_panic("blocking task", message);
      state->finish(Joined<T>::failure({JoinError::Kind::Panicked, std::move(message)}));
    }
  }

 private:
  std::shared_ptr<BlockingState<T>> state_;
  std::optional<F> fn_;
};

}  // namespace detail

// The handle of one blocking job.
template <class T>
class BlockingTask {
 public:
  BlockingTask() = default;
  explicit BlockingTask(std::shared_ptr<detail::BlockingState<T>> state) : state_(std::move(state)) {}

  // Waits on the awaiting coroutine's executor until the job has ended. Aborting
  // the awaiting task stops the wait (the job is not stopped). Join once.
  asio::awaitable<Joined<T>> join() const { return state_->join(state_); }

  // Blocks the calling thread until the job has ended. Never call it on a worker
  // of the runtime. Join once.
  Joined<T> wait() const { return state_->wait(); }

  // A job that has not started yet will not run, and joins as cancelled; one
  // that runs already goes on to its end.
  bool abort() const { return state_->cancel(); }

  bool is_finished() const { return state_->finished(); }

 private:
  std::shared_ptr<detail::BlockingState<T>> state_;
};

// Runs `fn` on `pool`. With g++ 12, keep the returned handle out of a co_await
// expression (name it first, or use run_blocking_on): that compiler destroys
// such temporaries twice.
template <class F>
auto spawn_blocking_on(BlockingPool& pool, F&& fn) -> BlockingTask<std::invoke_result_t<std::decay_t<F>&>> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  auto state = std::make_shared<detail::BlockingState<T>>();
  // std::function needs a copyable target; the job is shared, and runs at most once.
  auto job = std::make_shared<detail::BlockingJob<T, std::decay_t<F>>>(state, std::forward<F>(fn));
  pool.submit([job] { (*job)(); });
  return BlockingTask<T>(std::move(state));
}

// Runs `fn` on `pool` and waits for it on the awaiting coroutine's executor.
template <class F>
auto run_blocking_on(BlockingPool& pool, F fn) -> asio::awaitable<Joined<std::invoke_result_t<F&>>> {
  auto task = spawn_blocking_on(pool, std::move(fn));
  co_return co_await task.join();
}

}  // namespace fw::async
