// Tasks, aborts, panics and sleeps of the async runtime, driven by a manual clock.
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "framework/async/runtime.hpp"

namespace fw::async {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  // The clock is declared before rt, so it is built first and can be passed in the runtime's
  // options. Members are destroyed in reverse order, so the runtime goes before the clock it uses.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime rt{RuntimeOptions{.worker_threads = 3, .max_blocking_threads = 4, .clock = clock}};
};

TEST_F(RuntimeTest, AbortOfASleepingTaskEndsItWithoutWaking) {
  std::atomic<bool> woke{false};
  AbortHandle h = rt.spawn([&]() -> asio::awaitable<void> {
    co_await sleep(6h);
    woke = true;
  });
  // Blocks until the task has registered its sleep on the manual clock. Without it, the abort
  // could land before the sleep starts, which is a different case.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_FALSE(h.is_finished());

  // Stderr is captured across the abort and the wait, so the check below sees anything the ending
  // task printed.
  testing::internal::CaptureStderr();
  h.abort();
  ASSERT_TRUE(h.wait());
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(h.is_aborted());
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock->sleepers(), 0u) << "the cancelled sleep must leave the clock";
  EXPECT_EQ(err, "") << "an abort is not a panic";

  // Aborting again, and advancing past the old deadline, change nothing.
  h.abort();
  // Seven hours passes the old six-hour deadline. A cancelled sleep still registered on the clock
  // would wake here and set woke.
  clock->advance(7h);
  EXPECT_FALSE(woke);
  EXPECT_EQ(rt.live_tasks(), 0u);
}

TEST_F(RuntimeTest, AbortWhileRunningStopsAtTheNextSuspensionPoint) {
  // started lets the test abort only once the body is really executing on a worker.
  std::latch started(1);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> before_suspend{false};
  std::atomic<bool> after_suspend{false};

  AbortHandle h = rt.spawn([&]() -> asio::awaitable<void> {
    started.count_down();
    opened.wait();  // holds this worker: the abort arrives while the task runs
    before_suspend = true;
    co_await sleep(1s);
    after_suspend = true;
  });
  started.wait();
  // The task is still blocked in opened.wait(), so it cannot have finished yet.
  h.abort();
  EXPECT_FALSE(h.is_finished());
  // Opening the gate lets the body run on to co_await sleep, where the pending abort ends it.
  gate.set_value();
  ASSERT_TRUE(h.wait());

  EXPECT_TRUE(before_suspend) << "code up to the suspension point still runs";
  EXPECT_FALSE(after_suspend);
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(RuntimeTest, AbortAfterTheEndOrOnAnEmptyHandleIsHarmless) {
  // A default-constructed handle has no task; abort does nothing and is_finished reports true.
  AbortHandle empty;
  empty.abort();
  EXPECT_TRUE(empty.is_finished());

  std::atomic<int> runs{0};
  AbortHandle h = rt.spawn([&]() -> asio::awaitable<void> {
    ++runs;
    co_return;
  });
  ASSERT_TRUE(h.wait());
  testing::internal::CaptureStderr();
  // Both aborts come after the task ended, so neither may print or rerun it; runs stays at 1.
  h.abort();
  h.abort();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(h.is_finished());
}

TEST_F(RuntimeTest, AnAbortRightAfterSpawnIsNeverLost) {
  // The abort lands before the task starts, while it starts its sleep, or while
  // it sleeps; in every case the task ends and leaves no sleeper behind.
  for (int i = 0; i < 200; ++i) {
    // Each round aborts immediately, so the abort races the task's start and its registration with
    // the clock.
    AbortHandle h = rt.spawn([]() -> asio::awaitable<void> { co_await sleep(1s); });
    h.abort();
    ASSERT_TRUE(h.wait()) << "round " << i;
  }
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(rt.live_tasks(), 0u);
}

TEST_F(RuntimeTest, APanickingTaskEndsAloneWithItsMessageOnStderr) {
  std::atomic<bool> survivor_done{false};
  AbortHandle survivor = rt.spawn([&]() -> asio::awaitable<void> {
    co_await sleep(30s);
    survivor_done = true;
  });
  // The survivor is asleep before the two failing tasks start, so their failures are seen not to
  // end it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));

  testing::internal::CaptureStderr();
  AbortHandle panicking = rt.spawn([&]() -> asio::awaitable<void> {
    // sleep(0s) makes this panic happen after a suspension, while the throwing task fails before
    // any suspension; both must yield a "task panicked:" line.
    co_await sleep(0s);
    panic("lock poisoned");
  });
  AbortHandle throwing = rt.spawn([&]() -> asio::awaitable<void> {
    // The unreachable co_return is what makes this lambda a coroutine; a body with no co_ keyword
    // could not return an awaitable that way.
    throw std::runtime_error("plain failure");
    co_return;
  });
  ASSERT_TRUE(panicking.wait());
  ASSERT_TRUE(throwing.wait());
  std::string err = testing::internal::GetCapturedStderr();

  // find is used rather than equality because the two tasks may run on different workers and print
  // in either order.
  EXPECT_NE(err.find("task panicked: lock poisoned\n"), std::string::npos) << err;
  EXPECT_NE(err.find("task panicked: plain failure\n"), std::string::npos) << err;
  EXPECT_FALSE(survivor.is_finished());

  // The runtime still runs tasks, old and new.
  clock->advance(30s);
  ASSERT_TRUE(survivor.wait());
  EXPECT_TRUE(survivor_done);
  // Working block_on after two failures shows the workers survived them.
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST_F(RuntimeTest, BlockOnAnswersTheValueOrRethrows) {
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<std::string> { co_return "done"; }()), "done");
  // A panic inside the awaited coroutine comes back out of block_on as a thrown Panic.
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
                 panic("inside");
                 co_return;
               }()),
               Panic);
}

TEST_F(RuntimeTest, SleepUsesTheRuntimesClockAndWakesDueSleepersOnly) {
  std::mutex m;
  std::set<int> woken;
  std::vector<AbortHandle> tasks;
  for (int s : {1, 2, 3}) {
    // s is captured by value so each task keeps its own duration instead of referring to the loop
    // variable.
    tasks.push_back(rt.spawn([&, s]() -> asio::awaitable<void> {
      co_await sleep(std::chrono::seconds(s));
      std::lock_guard lock(m);
      woken.insert(s);
    }));
  }
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  // The manual clock starts at the epoch, so the earliest deadline is epoch plus 1s from the
  // one-second sleeper.
  EXPECT_EQ(clock->next_deadline(), Clock::time_point{} + 1s);

  // Advancing 2s reaches the 1s and 2s deadlines but not the 3s one.
  clock->advance(2s);
  ASSERT_TRUE(tasks[0].wait());
  ASSERT_TRUE(tasks[1].wait());
  EXPECT_FALSE(tasks[2].is_finished());
  {
    std::lock_guard lock(m);
    EXPECT_EQ(woken, (std::set<int>{1, 2}));
  }
  EXPECT_EQ(clock->sleepers(), 1u);

  // advance_to_next moves now to the earliest remaining deadline (3s) and reports true. With no
  // sleeper left at the next call, it reports false and leaves now unchanged.
  EXPECT_TRUE(clock->advance_to_next());
  EXPECT_EQ(clock->now(), Clock::time_point{} + 3s);
  ASSERT_TRUE(tasks[2].wait());
  EXPECT_FALSE(clock->advance_to_next());
  EXPECT_EQ(clock->now(), Clock::time_point{} + 3s);
}

TEST_F(RuntimeTest, APeriodicTaskRunsOncePerPeriodWithoutRealWaiting) {
  std::atomic<int> runs{0};
  AbortHandle h = rt.spawn([&]() -> asio::awaitable<void> {
    for (;;) {
      ++runs;
      co_await sleep(6h);
    }
  });
  for (int period = 1; period <= 3; ++period) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(runs, period);
    // One second short of the period, the deadline is not yet due, so the sleeper stays
    // registered.
    clock->advance(6h - 1s);
    EXPECT_EQ(clock->sleepers(), 1u) << "not due a second early";
    // The last second makes the sleep due; the loop runs again and sleeps anew, which the next
    // wait_for_sleepers(1) waits for. After three periods runs is 4.
    clock->advance(1s);
  }
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(runs, 4);
  h.abort();
  ASSERT_TRUE(h.wait());
}

TEST_F(RuntimeTest, AZeroOrPastSleepCompletesAtOnce) {
  // now becomes epoch plus 1h, so the later deadline of epoch plus 1s is 59m59s in the past.
  clock->advance(1h);
  rt.block_on([&]() -> asio::awaitable<void> {
    co_await sleep(0s);
    co_await sleep_until(Clock::time_point{} + 1s);
  });
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(SystemClockTest, SleepsAreRealTimersThatAnAbortCancels) {
  Runtime rt{RuntimeOptions{.worker_threads = 2}};
  // With no clock option, the runtime uses the process-wide system_clock().
  EXPECT_EQ(&rt.clock(), system_clock().get());

  // A deadline that has passed completes without waiting.
  rt.block_on([]() -> asio::awaitable<void> {
    co_await sleep_until(std::chrono::steady_clock::now() - 1s);
  });

  std::atomic<bool> woke{false};
  AbortHandle h = rt.spawn([&]() -> asio::awaitable<void> {
    // A real 24h timer: only the abort can end this task within the test.
    co_await sleep(24h);
    woke = true;
  });
  h.abort();
  ASSERT_TRUE(h.wait());
  EXPECT_FALSE(woke);
}

TEST(RuntimeShutdownTest, ShutdownEndsSleepingTasks) {
  auto clock = std::make_shared<ManualClock>();
  // Held by unique_ptr so that reset below can run the destructor while the test still checks
  // afterwards.
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2, .clock = clock});
  std::vector<AbortHandle> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.push_back(rt->spawn([]() -> asio::awaitable<void> { co_await sleep(1h); }));
  ASSERT_TRUE(clock->wait_for_sleepers(4));
  // Shutdown ends every task asleep on the clock and empties it, with no advance needed.
  rt->shutdown();
  for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
  EXPECT_EQ(clock->sleepers(), 0u);

  bool ran = false;
  AbortHandle late = rt->spawn([&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  EXPECT_TRUE(late.is_finished()) << "a task spawned after shutdown never runs";
  EXPECT_EQ(rt->live_tasks(), 0u);
  rt.reset();  // a second shutdown from the destructor is a no-op
  EXPECT_FALSE(ran);
}

// Tasks spawned as soon as the runtime exists get every worker, and a runtime
// shut down at once joins them all.
TEST(RuntimeWorkersTest, EveryWorkerServesTasksSpawnedRightAfterConstructionAndAnEarlyShutdownJoinsThemAll) {
  constexpr std::size_t kWorkers = 4;
  Runtime rt{RuntimeOptions{.worker_threads = kWorkers}};
  EXPECT_EQ(rt.workers(), kWorkers);
  // Each task holds its worker until all of them are running at once.
  std::latch all_running(kWorkers);
  std::vector<AbortHandle> tasks;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    tasks.push_back(rt.spawn([&]() -> asio::awaitable<void> {
      // Each task blocks until all four have arrived. That happens only if four workers serve them
      // at the same time; otherwise the latch never opens.
      all_running.arrive_and_wait();
      co_return;
    }));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.wait());

  for (int round = 0; round < 20; ++round) {
    // Shutdown straight after construction, repeated 20 times, must join every worker thread that
    // was started.
    auto early = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = kWorkers});
    early->shutdown();
    EXPECT_EQ(early->workers(), kWorkers);
  }
}

TEST(ProcessRuntimeTest, InstalledRuntimeServesTheFreeFunctions) {
  auto clock = std::make_shared<ManualClock>();
  auto mine = std::make_shared<Runtime>(RuntimeOptions{.worker_threads = 2, .clock = clock});
  // install_runtime answers the runtime it replaced, which is put back at the end.
  auto previous = install_runtime(mine);
  EXPECT_EQ(&runtime(), mine.get());

  std::atomic<bool> woke{false};
  AbortHandle h = spawn([&]() -> asio::awaitable<void> {
    // Inside a task, Runtime::current() is the runtime whose worker runs it.
    EXPECT_EQ(Runtime::current(), mine.get());
    EXPECT_EQ(&current_clock(), clock.get());
    co_await sleep(30s);
    woke = true;
  });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(30s);
  ASSERT_TRUE(h.wait());
  EXPECT_TRUE(woke);
  EXPECT_EQ(Runtime::current(), nullptr) << "the test thread is no worker";

  install_runtime(previous);
}

TEST(ProcessRuntimeTest, ConfiguredOptionsTakeEffectAtFirstUseAndNotAfter) {
  auto previous = install_runtime(nullptr);  // as in a process that has not used it yet

  // Options are accepted while no runtime exists; the runtime() call below builds one from them.
  ASSERT_TRUE(configure_runtime(RuntimeOptions{.worker_threads = 3}));
  Runtime& made = runtime();
  EXPECT_EQ(made.workers(), 3u);
  EXPECT_FALSE(configure_runtime(RuntimeOptions{.worker_threads = 5})) << "it exists already";
  EXPECT_EQ(&runtime(), &made);
  EXPECT_EQ(runtime().workers(), 3u);

  // Taking the runtime back out and shutting it down leaves no process runtime for the defaults
  // below.
  auto ours = install_runtime(nullptr);
  ours->shutdown();
  EXPECT_TRUE(configure_runtime(RuntimeOptions{}));  // the defaults again for what follows
  install_runtime(previous);
}

}  // namespace
}  // namespace fw::async
