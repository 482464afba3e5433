/*
 * Runs detached coroutine tasks on an io_context served by worker threads, each task on a strand
 * of its own. spawn records the task's shared state in tasks_ and starts it with co_spawn. The
 * completion handler, task_ended, reports failures, unregisters the task and marks it finished. An
 * AbortHandle reaches a live task through its weak TaskControl and posts a terminal cancellation
 * to the task's strand. shutdown aborts the live tasks, waits briefly, then stops the workers and
 * the blocking pool.
 */
#include "framework/async/runtime.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace fw::async {

namespace {

// Set by each worker while it runs io_; current() and current_clock() rely on it.
thread_local Runtime* current_runtime = nullptr;

std::mutex global_mutex;
// Never destroyed: the process ends with its tasks, and no static destructor
// has to wait for a worker.
std::shared_ptr<Runtime>& global_runtime = *new std::shared_ptr<Runtime>();
RuntimeOptions& global_options = *new RuntimeOptions();  // what runtime() creates it with

bool is_abort_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Holds back the body of a task aborted before it first ran, and keeps the
// task's control alive while the task runs.
asio::awaitable<void> run_task(std::shared_ptr<detail::TaskState> state,
                               std::shared_ptr<detail::TaskControl> control, asio::awaitable<void> task) {
  (void)control;
  // An abort that arrived before the task first ran ends it here without running its body.
  if (state->abort_requested.load(std::memory_order_acquire)) co_return;
  co_await std::move(task);
}

}  // namespace

// ---- AbortHandle ----

void AbortHandle::abort() const {
  if (!state_) return;
  if (state_->abort_requested.exchange(true, std::memory_order_acq_rel)) return;
  std::shared_ptr<detail::TaskControl> control;
  {
    std::lock_guard lock(state_->mutex);
    // The weak control is read under the state's mutex because mark_finished resets it under the
    // same lock.
    control = state_->control.lock();
  }
  if (!control) return;  // ended
  // The signal may only be emitted where the task runs: on its strand, between
  // two of its steps, which is exactly at a suspension point.
  auto strand = control->strand;
  asio::post(strand, [st = state_, control = std::move(control)] {
    if (!st->finished.load(std::memory_order_acquire)) control->signal.emit(asio::cancellation_type::terminal);
  });
}

bool AbortHandle::is_finished() const {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

bool AbortHandle::is_aborted() const {
  return state_ && state_->abort_requested.load(std::memory_order_acquire);
}

bool AbortHandle::wait(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  // The predicate runs under the mutex that mark_finished holds while it sets finished and
  // notifies, so no wakeup is lost.
  return state_->ended.wait_for(lock, limit,
                                [&] { return state_->finished.load(std::memory_order_acquire); });
}

// ---- Runtime ----

std::size_t Runtime::worker_count(const RuntimeOptions& options) {
  if (options.worker_threads) return options.worker_threads;
  // hardware_concurrency may answer 0 when unknown; max turns that, or a single processor, into
  // two workers, while eight processors give eight.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Runtime::Runtime(RuntimeOptions options)
    : clock_(options.clock ? std::move(options.clock) : system_clock()),
      io_(static_cast<int>(worker_count(options))),
      blocking_(std::make_unique<BlockingPool>(options.max_blocking_threads)) {
  std::size_t n = worker_count(options);
  // The work guard keeps io_.run() from returning while no handler is queued.
  work_.emplace(io_.get_executor());
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back(&Runtime::worker, this);
}

Runtime::~Runtime() { shutdown(); }

Runtime* Runtime::current() { return current_runtime; }

void Runtime::worker() {
  current_runtime = this;
  for (;;) {
    try {
      // run() returns normally only once io_ is stopped or out of work, which ends the worker;
      // after a throw it is called again.
      io_.run();
      break;
    } catch (...) {
      // A handler outside any task threw; that handler is lost, the worker is not.
      report_panic("runtime handler", panic_message(std::current_exception()));
    }
  }
  current_runtime = nullptr;
}

AbortHandle Runtime::spawn(asio::awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>();
  if (stopped_.load(std::memory_order_acquire)) {
    mark_finished(*state);
    return AbortHandle(state);
  }
  auto control = std::make_shared<detail::TaskControl>(asio::make_strand(io_));
  state->control = control;
  {
    std::lock_guard lock(tasks_mutex_);
    state->id = next_task_++;
    tasks_.emplace(state->id, state);
  }
  auto strand = control->strand;
  auto slot = control->signal.slot();
  // The completion handler is bound to the task's own cancellation slot, so an emit on the strand
  // reaches whatever the task awaits. Its capture of control keeps the control alive until the
  // task ends.
  asio::co_spawn(strand, run_task(state, control, std::move(task)),
                 asio::bind_cancellation_slot(slot, [this, state, control](std::exception_ptr error) {
                   task_ended(state, std::move(error));
                 }));
  return AbortHandle(state);
}

void Runtime::task_ended(const std::shared_ptr<detail::TaskState>& state, std::exception_ptr error) {
  if (error) {
    // operation_aborted counts as quiet only when an abort was asked for; the same error without
    // one is reported like any other throw.
    bool aborted = state->abort_requested.load(std::memory_order_acquire) && is_abort_error(error);
    if (!aborted) report_panic("task", panic_message(error));
  }
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.erase(state->id);
    tasks_changed_.notify_all();
  }
  mark_finished(*state);
}

void Runtime::mark_finished(detail::TaskState& state) {
  std::lock_guard lock(state.mutex);
  state.finished.store(true, std::memory_order_release);
  // Dropping the weak control lets a later abort() find nothing to signal.
  state.control.reset();
  state.ended.notify_all();
}

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.size();
}

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    stopped_.store(true, std::memory_order_release);
    std::vector<std::shared_ptr<detail::TaskState>> live;
    {
      std::lock_guard lock(tasks_mutex_);
      for (auto& [id, weak] : tasks_)
        if (auto st = weak.lock()) live.push_back(std::move(st));
    }
    for (auto& st : live) AbortHandle(st).abort();
    {
      // Aborted tasks end at their next suspension point; one stuck in an
      // operation that cannot be cancelled is destroyed with the io_context.
      std::unique_lock lock(tasks_mutex_);
      // Waits up to five seconds for the aborted tasks to end by themselves.
      tasks_changed_.wait_for(lock, std::chrono::seconds(5), [&] { return tasks_.empty(); });
    }
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
      // A thread cannot join itself, so a shutdown reached on one of its own workers detaches that
      // worker instead.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
    blocking_->shutdown();
    // Without this, tasks whose completion handler never ran before io_ stopped would stay
    // unfinished and leave wait() blocking until its limit.
    for (auto& st : live) mark_finished(*st);
  });
}

// ---- process-wide ----

Runtime& runtime() {
  std::lock_guard lock(global_mutex);
  if (!global_runtime) global_runtime = std::make_shared<Runtime>(global_options);
  return *global_runtime;
}

bool configure_runtime(RuntimeOptions options) {
  std::lock_guard lock(global_mutex);
  if (global_runtime) return false;
  global_options = std::move(options);
  return true;
}

std::shared_ptr<Runtime> install_runtime(std::shared_ptr<Runtime> rt) {
  std::lock_guard lock(global_mutex);
  // The replaced runtime is handed back rather than destroyed here; releasing the last reference
  // to it runs its shutdown.
  std::swap(global_runtime, rt);
  return rt;
}

AbortHandle spawn(asio::awaitable<void> task) { return runtime().spawn(std::move(task)); }

Clock& current_clock() {
  if (Runtime* rt = Runtime::current()) return rt->clock();
  return *system_clock();
}

asio::awaitable<void> sleep(Clock::duration d) { return current_clock().sleep_for(d); }

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  return current_clock().sleep_until(deadline);
}

}  // namespace fw::async
