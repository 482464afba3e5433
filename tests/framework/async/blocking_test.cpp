// Blocking jobs: values, panics and cancels come back from a join as values.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/async/runtime.hpp"

namespace fw::async {
namespace {

using namespace std::chrono_literals;

// A gate that blocking jobs wait at until the test opens it.
class Gate {
 public:
  // Setting the flag under the lock and notifying all waiters releases those already waiting. The
  // predicate in wait lets later callers pass at once and covers spurious wakeups.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// max_blocking_threads is 1, so blocking jobs run one at a time. The cancel test relies on this to
// keep its second job in the queue.
class BlockingTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime rt{RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 1, .clock = clock}};
};

// Each job is run and joined on the runtime. A panic or a thrown exception comes back as a panic
// error whose text is prefixed with "blocking task panicked: ", and stderr is captured to check
// that the same text is printed with a newline.
TEST_F(BlockingTest, JoinAnswersValuesAndPanicsAsValues) {
  struct Case {
    const char* name;
    std::function<int()> fn;
    bool ok;
    int value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"value", [] { return 42; }, true, 42, ""},
      {"panic", []() -> int { panic("pending lock poisoned"); }, false, 0,
       "blocking task panicked: pending lock poisoned"},
      {"exception", []() -> int { throw std::runtime_error("disk full"); }, false, 0,
       "blocking task panicked: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    Joined<int> joined = rt.block_on(rt.run_blocking(c.fn));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(joined.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(joined.value(), c.value);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(joined.error().is_panic());
      EXPECT_EQ(joined.error().text(), c.text);
      EXPECT_EQ(err, c.text + "\n") << "a panic is also reported where it happens";
    }
  }
}

TEST_F(BlockingTest, AJobCancelledBeforeItStartsJoinsAsCancelledAndNeverRuns) {
  // The pool has one thread: the first job holds it, the second waits in the queue.
  Gate gate;
  std::promise<void> first_started;
  std::atomic<bool> second_ran{false};
  // first_started is set from inside the job, so the wait on it guarantees the only thread is busy
  // before second is aborted.
  auto first = rt.spawn_blocking([&] {
    first_started.set_value();
    gate.wait();
    return std::string("first");
  });
  auto second = rt.spawn_blocking([&] { second_ran = true; });
  first_started.get_future().wait();

  // abort answers true only for the call that cancelled the job, and such a job counts as finished
  // at once.
  EXPECT_TRUE(second.abort());
  EXPECT_TRUE(second.is_finished());
  EXPECT_FALSE(second.abort()) << "a second abort finds nothing to cancel";
  EXPECT_FALSE(first.abort()) << "a job that runs goes on";
  gate.open();

  Joined<std::string> a = first.wait();
  Joined<void> b = second.wait();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), "first");
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().is_cancelled());
  EXPECT_EQ(b.error().text(), "blocking task was cancelled");

  // Flush the pool: the cancelled job must not run even after it is dequeued.
  ASSERT_TRUE(rt.spawn_blocking([] {}).wait().ok());
  EXPECT_FALSE(second_ran);
}

TEST(BlockingShutdownTest, QueuedJobsJoinAsCancelledWhenThePoolStops) {
  auto pool = std::make_unique<BlockingPool>(1);
  Gate gate;
  std::promise<void> started;
  auto running = spawn_blocking_on(*pool, [&] {
    started.set_value();
    gate.wait();
    return 1;
  });
  auto queued = spawn_blocking_on(*pool, [] { return 2; });
  started.get_future().wait();

  // Shutdown blocks until the running job ends, so it runs on its own thread while the gate holds
  // that job.
  std::thread stopper([&] { pool->shutdown(); });
  // Shutdown drops the queue at once, then waits for the running job.
  while (!queued.is_finished()) std::this_thread::yield();
  EXPECT_FALSE(running.is_finished());
  gate.open();
  stopper.join();

  Joined<int> r = running.wait();
  Joined<int> q = queued.wait();
  ASSERT_TRUE(r.ok()) << "the running job finishes before shutdown returns";
  EXPECT_EQ(r.value(), 1);
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(q.error().is_cancelled());

  // A job submitted after shutdown is never started and joins as cancelled.
  auto late = spawn_blocking_on(*pool, [] { return 3; });
  Joined<int> l = late.wait();
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().is_cancelled());
}

TEST(BlockingPoolTest, StartsThreadsOnDemandUpToItsLimit) {
  // Four jobs that can only finish together: they need four threads at once.
  BlockingPool pool(4);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<BlockingTask<bool>> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(spawn_blocking_on(pool, [&] {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      // Each job holds a thread until all four have arrived. The 30-second bound returns false
      // instead of hanging if the pool cannot start four threads.
      return cv.wait_for(lock, 30s, [&] { return arrived == 4; });
    }));
  }
  for (auto& j : jobs) {
    Joined<bool> r = j.wait();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
  }
  EXPECT_LE(pool.threads(), 4u);
}

TEST_F(BlockingTest, AbortingTheJoiningTaskStopsTheWaitButNotTheJob) {
  Gate gate;
  std::atomic<bool> job_done{false};
  auto job = rt.spawn_blocking([&] {
    gate.wait();
    job_done = true;
  });
  std::atomic<bool> joined{false};
  std::promise<void> waiting;
  // This task waits on the job's join and is aborted while suspended there, so joined must stay
  // false while the job itself keeps running behind the gate.
  AbortHandle h = rt.spawn([&]() -> asio::awaitable<void> {
    waiting.set_value();
    co_await job.join();
    joined = true;
  });
  waiting.get_future().wait();
  h.abort();
  ASSERT_TRUE(h.wait());
  EXPECT_FALSE(joined);
  EXPECT_FALSE(job.is_finished());

  gate.open();
  // The job was not stopped; its result is still there for whoever joins next.
  Joined<void> r = job.wait();
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(job_done);
}

// The job has already ended before join is called, so its stored result is handed back without
// waiting.
TEST_F(BlockingTest, JoinAfterTheJobEndedCompletesAtOnce) {
  auto job = rt.spawn_blocking([] { return 5; });
  while (!job.is_finished()) std::this_thread::yield();
  Joined<int> r = rt.block_on(job.join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 5);
}

}  // namespace
}  // namespace fw::async
