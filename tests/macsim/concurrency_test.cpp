// Threads meeting the main run loop: wake-ups and source signals, main-queue
// work submitted with and without waiting, performs on the main thread, a
// thread's own run loop, and weak references racing a final release.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "macsim/wait.hpp"
#include "tests/macsim/fixture.hpp"

namespace {

using macsim_test::declare;
using macsim_test::Platform;
namespace driver = macsim::driver;

class Threads : public Platform {
 protected:
  void SetUp() override {
    Platform::SetUp();
    CFRunLoopSourceContext context{};
    context.info = &performed_;
    context.perform = +[](void* info) { static_cast<std::atomic<int>*>(info)->fetch_add(1); };
    source_ = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(CFRunLoopGetMain(), source_, kCFRunLoopCommonModes);
  }
  void TearDown() override {
    CFRelease(source_);
    Platform::TearDown();
  }

  // What another thread does to get the main thread's attention.
  void poke() {
    // Signalling only marks the source as ready. The wake-up is what gets a sleeping loop to
    // notice it.
    CFRunLoopSourceSignal(source_);
    CFRunLoopWakeUp(CFRunLoopGetMain());
  }

  // Spins until the main loop reports that it is sleeping, so a poke lands during the sleep rather
  // than before it.
  static void wait_until_main_sleeps() {
    while (!CFRunLoopIsWaiting(CFRunLoopGetMain())) std::this_thread::yield();
  }

  CFRunLoopSourceRef source_ = nullptr;
  std::atomic<int> performed_{0};
};

// Threads registering the same names at once get one selector per name.
TEST_F(Threads, SelectorsRegisteredFromManyThreadsAtOnceAreOnePerName) {
  constexpr int kThreads = 8;
  constexpr int kNames = 500;
  auto name = [](int i) { return "rtRace" + std::to_string(i) + ":"; };
  std::vector<std::vector<SEL>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, &name, t] {
      // Each thread visits all 500 names, in its own order, because 7 and 500 share no factor.
      // Thread 1 starts with names 1, 8, 15, and so on.
      for (int i = 0; i < kNames; ++i) seen[t].push_back(sel_registerName(name((i * 7 + t) % kNames).c_str()));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kNames; ++i) {
      const std::string expected = name((i * 7 + t) % kNames);
      // Registering a name again afterwards must return the same selector that every thread got
      // during the race.
      ASSERT_EQ(seen[t][i], sel_registerName(expected.c_str()));
      ASSERT_STREQ(sel_getName(seen[t][i]), expected.c_str());
    }
  }
}

// Methods added to a class while another thread sends it messages: the sends
// keep finding what was there, and each new method is found once added.
TEST_F(Threads, MethodsAddedWhileAnotherThreadSendsAreFoundOnceAdded) {
  Class c = declare("ThGrowing", objc::cls<"NSObject">(), [](Class cls) {
    objc::add_method(cls, "steady", +[](id, SEL) { return NSInteger{7}; });
  });
  // The sender keeps calling "steady" while the main thread adds 200 methods. Each new selector
  // must answer 1 right after its method is added.
  id o = ns::object::create(c);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done.load()) ASSERT_EQ(msg_send<NSInteger>(o, objc::sel("steady")), 7);
  });
  for (int i = 0; i < 200; ++i) {
    SEL s = sel_registerName(("thGrown" + std::to_string(i)).c_str());
    objc::add_method(c, s, +[](id, SEL) { return NSInteger{1}; });
    ASSERT_EQ(msg_send<NSInteger>(o, s), 1);
  }
  done = true;
  sender.join();
  ns::object::release(o);
}

TEST_F(Threads, AWakeUpFromAnotherThreadEndsTheMainLoopsSleep) {
  std::atomic<int> woke{0};
  CFRunLoopObserverContext context{};
  context.info = &woke;
  CFRunLoopObserverRef o = CFRunLoopObserverCreate(
      nullptr, kCFRunLoopAfterWaiting, true, 0,
      +[](CFRunLoopObserverRef, CFRunLoopActivity, void* info) { static_cast<std::atomic<int>*>(info)->fetch_add(1); },
      &context);
  CFRunLoopAddObserver(CFRunLoopGetMain(), o, kCFRunLoopCommonModes);
  std::thread other([&] {
    wait_until_main_sleeps();
    poke();
  });
  // The huge timeout means only the poke can end the sleep. With returnAfterSourceHandled set, one
  // perform of the source ends the run with kCFRunLoopRunHandledSource.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, true), kCFRunLoopRunHandledSource);
  other.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(performed_.load(), 1);
  EXPECT_GE(driver::stats().other_wakeups, 1);
  CFRelease(o);
}

TEST_F(Threads, ManyThreadsWakingWhileTheLoopTurnsLoseNothing) {
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  // The statistics are cleared first so the count below covers only this test.
  driver::reset_stats();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) CFRunLoopWakeUp(CFRunLoopGetMain());
      finished.fetch_add(1);
      // Each thread wakes the loop 500 times and then once more inside poke, so the expected count
      // is 4 × 501 = 2004.
      poke();
    });
  }
  // Both conditions are needed, because the first thread's poke can be handled while other threads
  // are still waking the loop.
  while (finished.load() < kThreads || performed_.load() == 0) {
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, true);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(driver::stats().wake_up_calls, kThreads * (kEach + 1));
}

TEST_F(Threads, WorkSubmittedAndWaitedForRunsOnTheMainThreadBeforeTheSubmitterGoesOn) {
  struct Shared {
    std::atomic<bool> ran_on_main{false};
    std::atomic<bool> returned{false};
  } shared;
  std::thread other([&] {
    // Blocks this thread until the main thread has run the work. Inside the work, returned is
    // still false.
    dispatch_sync_f(dispatch_get_main_queue(), &shared, [](void* p) {
      auto* s = static_cast<Shared*>(p);
      s->ran_on_main = pthread_main_np() == 1;
      EXPECT_FALSE(s->returned.load()) << "the submitter still waits";
    });
    shared.returned = true;
    poke();
  });
  while (performed_.load() == 0) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, true);
  other.join();
  EXPECT_TRUE(shared.ran_on_main.load());
  EXPECT_TRUE(shared.returned.load());
}

TEST_F(Threads, WorkSubmittedFromEachThreadRunsInThatThreadsOrder) {
  constexpr int kThreads = 3, kEach = 200;
  // Static because the work function below is captureless.
  static std::vector<int> ran;
  ran.clear();
  std::atomic<int> submitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each item carries t * 1000 + i as its context pointer. For example, thread 2's fifth
        // item (i = 4) carries 2004, so the thread and its order can be read back.
        dispatch_async_f(dispatch_get_main_queue(), reinterpret_cast<void*>(static_cast<std::intptr_t>(t * 1000 + i)),
                         [](void* c) { ran.push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(c))); });
      }
      submitted.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  // All submissions are finished once the threads are joined, so one drain runs every item.
  driver::run_until_idle();
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    int last = -1;
    for (int n : ran) {
      if (n / 1000 != t) continue;
      // Within one thread's items, each index must be one more than the previous.
      EXPECT_EQ(n % 1000, last + 1);
      last = n % 1000;
    }
  }
}

TEST_F(Threads, APerformOnTheMainThreadWaitsWhenAskedAndRunsThere) {
  static std::atomic<int> on_main;
  on_main = 0;
  Class c = declare("CcTarget", objc::cls<"NSObject">(), [](Class c) {
    // Adds pthread_main_np, which is 1 only on the main thread, so the counter counts only calls
    // made there.
    objc::add_method(c, "note:", +[](id, SEL, id) { on_main += pthread_main_np(); });
  });
  id target = ns::object::create(c);
  std::atomic<bool> returned{false};
  std::thread other([&] {
    objc::AutoreleasePool pool;
    ns::object::perform_selector_on_main_thread(target, objc::sel("note:"), nil, YES);
    returned = true;
    poke();
  });
  while (performed_.load() == 0) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, true);
  other.join();
  EXPECT_EQ(on_main.load(), 1);
  // From the main thread, waiting performs at once.
  ns::object::perform_selector_on_main_thread(target, objc::sel("note:"), nil, YES);
  EXPECT_EQ(on_main.load(), 2);
  ns::object::release(target);
}

TEST_F(Threads, EachThreadHasItsOwnRunLoop) {
  std::thread other([] {
    CFRunLoopRef mine = CFRunLoopGetCurrent();
    EXPECT_NE(mine, CFRunLoopGetMain());
    EXPECT_EQ(CFRunLoopGetCurrent(), mine);
    // With no source or timer in the mode, the run returns right away.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, false), kCFRunLoopRunFinished)
        << "a thread's loop with nothing in its mode finishes at once";
    static int fired;
    fired = 0;
    CFRunLoopTimerContext context{};
    // A one-shot timer one second ahead. Once it fires, the mode is empty, so the five-second run
    // ends early.
    CFRunLoopTimerRef t = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + 1, 0, 0, 0,
                                               [](CFRunLoopTimerRef, void*) { ++fired; }, &context);
    CFRunLoopAddTimer(mine, t, kCFRunLoopDefaultMode);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, false), kCFRunLoopRunFinished)
        << "after its only timer fired the mode is empty";
    EXPECT_EQ(fired, 1);
    CFRelease(t);
    EXPECT_EQ(pthread_main_np(), 0);
    EXPECT_FALSE(ns::thread::is_main_thread());
  });
  other.join();
  EXPECT_TRUE(ns::thread::is_main_thread());
}

// A waiter on a condition variable that counts its use.
class CountingWaiter : public macsim::Waiter {
 public:
  explicit CountingWaiter(std::atomic<int>& waits) : waits_(waits) {}
  void wake() override {
    std::lock_guard lock(lock_);
    woken_ = true;
    cv_.notify_all();
  }
  bool wait(std::optional<std::chrono::nanoseconds> timeout) override {
    waits_.fetch_add(1);
    std::unique_lock lock(lock_);
    bool woken = timeout ? cv_.wait_for(lock, *timeout, [&] { return woken_; }) : (cv_.wait(lock, [&] { return woken_; }), true);
    woken_ = false;
    return woken;
  }

 private:
  std::atomic<int>& waits_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool woken_ = false;
};

TEST_F(Threads, RunLoopsSleepOnTheWaiterTheFactoryMakes) {
  std::atomic<int> waits{0};
  // The thread's run loop sleeps through a CountingWaiter from this factory, so the wait counter
  // shows that the factory was used.
  macsim::set_waiter_factory([&] { return std::make_unique<CountingWaiter>(waits); });
  std::atomic<CFRunLoopRef> loop{nullptr};
  std::atomic<CFRunLoopSourceRef> signal{nullptr};
  std::atomic<bool> handled{false};
  std::thread other([&] {
    CFRunLoopSourceContext context{};
    context.perform = +[](void*) {};
    CFRunLoopSourceRef s = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), s, kCFRunLoopDefaultMode);
    signal = s;
    loop = CFRunLoopGetCurrent();
    handled = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, true) == kCFRunLoopRunHandledSource;
    CFRelease(s);
  });
  while (loop.load() == nullptr || !CFRunLoopIsWaiting(loop.load())) std::this_thread::yield();
  CFRunLoopSourceSignal(signal.load());
  CFRunLoopWakeUp(loop.load());
  other.join();
  // The factory is removed after the join, once that loop is done.
  macsim::set_waiter_factory(nullptr);
  EXPECT_TRUE(handled.load());
  EXPECT_GE(waits.load(), 1);
}

TEST_F(Threads, WeakLoadsRacingTheFinalReleaseSeeTheObjectAliveOrNil) {
  // Each round races a reader's weak loads against the final release. A load must return either a
  // retained, live object or nil.
  for (int round = 0; round < 200; ++round) {
    id object = ns::object::create(objc::cls<"NSObject">());
    id weak = nil;
    objc_initWeak(&weak, object);
    std::atomic<bool> go{false};
    std::thread reader([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        id seen = objc_loadWeakRetained(&weak);
        // Stops at nil, because once the object is released the weak load keeps returning nil.
        if (seen == nil) break;
        EXPECT_NE(ns::object::retain_count(seen), 0u);
        objc_release(seen);
      }
    });
    go = true;
    objc_release(object);
    reader.join();
    EXPECT_EQ(objc_loadWeakRetained(&weak), nil);
    // Unregisters the weak slot before the next round reuses the variable.
    objc_destroyWeak(&weak);
  }
}

TEST_F(Threads, AutoreleaseWithoutAPoolOnAThreadIsCounted) {
  long before = driver::autoreleased_without_pool();
  // A thread with no autorelease pool; the driver counts the autorelease instead.
  std::thread([] { objc_autorelease(ns::object::create(objc::cls<"NSObject">())); }).join();
  EXPECT_EQ(driver::autoreleased_without_pool(), before + 1);
}

}  // namespace
