// The main run loop on the virtual clock: the order of one turn, observer
// orders and masks, timers and their re-dating, version-0 sources, modes,
// stopping, main-queue work, the idle handler and the wake-up statistics.
#include <cfloat>
#include <cstdint>
#include <limits>

#include "tests/macsim/fixture.hpp"

namespace {

using macsim_test::Platform;
using macsim_test::trail;
namespace driver = macsim::driver;

using Trail = std::vector<std::string>;

const char* activity_name(CFRunLoopActivity a) {
  switch (a) {
    case kCFRunLoopEntry: return "entry";
    case kCFRunLoopBeforeTimers: return "timers";
    case kCFRunLoopBeforeSources: return "sources";
    case kCFRunLoopBeforeWaiting: return "waiting";
    case kCFRunLoopAfterWaiting: return "woke";
    case kCFRunLoopExit: return "exit";
    default: return "?";
  }
}

class RunLoop : public Platform {
 protected:
  // TearDown releases every object the helpers created before the base class tears the platform
  // down, so each release happens while the platform is still set up.
  void TearDown() override {
    for (CFTypeRef r : made_) CFRelease(r);
    Platform::TearDown();
  }

  // An observer of the main run loop that records "<tag>" for an entry-only
  // observer, else "<tag>:<activity>" (a tag of "" records the activity alone).
  CFRunLoopObserverRef observe(const char* tag, CFOptionFlags mask = kCFRunLoopAllActivities, CFIndex order = 0,
                               bool repeats = true, CFRunLoopMode mode = kCFRunLoopCommonModes) {
    // The zeroed context leaves every callback but the callout empty. The tag is kept only as a
    // pointer, so it must outlive the observer; every caller passes a string literal.
    CFRunLoopObserverContext context{};
    context.info = const_cast<char*>(tag);
    // The unary plus turns the captureless lambda into the plain function pointer the C callout
    // needs. An empty tag records the activity alone: tag "once" at entry records "once:entry",
    // and tag "" at BeforeWaiting records "waiting".
    auto o = CFRunLoopObserverCreate(
        nullptr, mask, repeats, order,
        +[](CFRunLoopObserverRef, CFRunLoopActivity a, void* info) {
          std::string tag = static_cast<const char*>(info);
          trail().push_back(tag.empty() ? activity_name(a) : tag + ":" + activity_name(a));
        },
        &context);
    // By default observers go into the common modes, so they run in the default mode and in any
    // mode later made common.
    CFRunLoopAddObserver(CFRunLoopGetMain(), o, mode);
    made_.push_back(o);
    return o;
  }

  // A timer of the main run loop that records "timer:<tag>".
  CFRunLoopTimerRef timer(const char* tag, CFAbsoluteTime fire, CFTimeInterval interval = 0,
                          CFRunLoopMode mode = kCFRunLoopCommonModes) {
    CFRunLoopTimerContext context{};
    context.info = const_cast<char*>(tag);
    auto t = CFRunLoopTimerCreate(
        nullptr, fire, interval, 0, 0,
        +[](CFRunLoopTimerRef, void* info) { trail().push_back(std::string("timer:") + static_cast<const char*>(info)); },
        &context);
    CFRunLoopAddTimer(CFRunLoopGetMain(), t, mode);
    made_.push_back(t);
    return t;
  }

  // A version-0 source of the main run loop that records "source:<tag>".
  CFRunLoopSourceRef source(const char* tag, CFIndex order = 0, CFRunLoopMode mode = kCFRunLoopCommonModes) {
    // The schedule and cancel callbacks record to the trail, so a test can see when adding,
    // removing or invalidating a source reaches it. Adding source("x") to the common modes of the
    // main loop records "schedule:x@main/common".
    CFRunLoopSourceContext context{};
    context.info = const_cast<char*>(tag);
    context.perform = +[](void* info) { trail().push_back(std::string("source:") + static_cast<const char*>(info)); };
    context.schedule = +[](void* info, CFRunLoopRef rl, CFRunLoopMode m) {
      trail().push_back(std::string("schedule:") + static_cast<const char*>(info) + (rl == CFRunLoopGetMain() ? "@main" : "@?") +
                        (CFEqual(m, kCFRunLoopCommonModes) ? "/common" : "/other"));
    };
    context.cancel = +[](void* info, CFRunLoopRef, CFRunLoopMode) {
      trail().push_back(std::string("cancel:") + static_cast<const char*>(info));
    };
    auto s = CFRunLoopSourceCreate(nullptr, order, &context);
    CFRunLoopAddSource(CFRunLoopGetMain(), s, mode);
    made_.push_back(s);
    return s;
  }

  // Holds every observer, timer, source and string made through the helpers, and any a test makes
  // directly and pushes here. TearDown releases each one once.
  std::vector<CFTypeRef> made_;
};

TEST_F(RunLoop, OneTurnRunsEntryTimersSourcesWaitingWokeThenWhatWokeItThenExit) {
  observe("");
  // The timer is due at once, so the wait returns immediately. Its callout comes after "woke"
  // because the loop handles what woke it only after it wakes.
  timer("due", driver::now());
  driver::run_turn();
  EXPECT_EQ(trail(), Trail({"entry", "timers", "sources", "waiting", "woke", "timer:due", "exit"}));

  trail().clear();
  // The zero-interval timer was used up by the first turn, so this run finds nothing due and ends
  // before it would sleep.
  EXPECT_EQ(driver::run_until_idle(), 1);
  EXPECT_EQ(trail(), Trail({"entry", "timers", "sources", "waiting", "exit"}))
      << "with nothing due the loop would sleep: the run ends instead";
}

TEST_F(RunLoop, ObserversRunByOrderThenByTheOrderTheyWereAdded) {
  // The two extreme orders would break an order comparison done by subtraction, which overflows
  // between the minimum and the maximum.
  constexpr CFIndex lowest = std::numeric_limits<CFIndex>::min();
  constexpr CFIndex highest = std::numeric_limits<CFIndex>::max();
  observe("late", kCFRunLoopEntry, 10);
  observe("highest", kCFRunLoopEntry, highest);
  observe("early", kCFRunLoopEntry, -5);
  observe("lowest", kCFRunLoopEntry, lowest);
  // This observer has the same order as "early" and is added later, so the expected trail puts it
  // right after "early".
  observe("early-too", kCFRunLoopEntry, -5);
  driver::run_turn();
  EXPECT_EQ(trail(), Trail({"lowest:entry", "early:entry", "early-too:entry", "late:entry", "highest:entry"}));
}

TEST_F(RunLoop, MasksSelectActivitiesAndAOneShotObserverFiresOnceThenIsInvalid) {
  // "b" sees only BeforeWaiting and Exit, and "a" only AfterWaiting. Neither one records entry,
  // timers or sources.
  observe("b", kCFRunLoopBeforeWaiting | kCFRunLoopExit);
  observe("a", kCFRunLoopAfterWaiting);
  // Because repeats is false, "once" records "once:entry" in the first turn only. The second turn
  // has no entry line, and the observer is invalid afterwards.
  CFRunLoopObserverRef once = observe("once", kCFRunLoopEntry, 0, false);
  timer("t", driver::now(), 1);
  driver::run_turn();
  // The timer's interval is 1, so moving the virtual clock one second makes it due again for the
  // second turn.
  driver::advance_clock(1);
  driver::run_turn();
  EXPECT_EQ(trail(), Trail({"once:entry", "b:waiting", "a:woke", "timer:t", "b:exit",  //
                            "b:waiting", "a:woke", "timer:t", "b:exit"}));
  EXPECT_FALSE(CFRunLoopObserverIsValid(once));
}

TEST_F(RunLoop, RunningInVirtualTimeJumpsToEachTimerInFireDateOrderUntilTheTimeout) {
  double start = driver::now();
  // The timers are added out of date order. The run fires them by date, jumping the clock to
  // start+1 and then start+2, and finally jumps to the timeout at start+5.
  timer("second", start + 2);
  timer("first", start + 1);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, false), kCFRunLoopRunTimedOut);
  EXPECT_EQ(trail(), Trail({"timer:first", "timer:second"}));
  EXPECT_DOUBLE_EQ(driver::now(), start + 5);
}

TEST_F(RunLoop, TheTickCounterRunsOnATimebaseThatConvertsItToTheUptimeClock) {
  struct mach_timebase_info timebase{};
  ASSERT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  // The division in to_nanos below relies on this denominator not being zero.
  ASSERT_NE(timebase.denom, 0u);
  // A tick that is not a nanosecond: code that reads ticks as nanoseconds is
  // wrong here as it would be on the machines this stands in for.
  EXPECT_NE(timebase.numer, timebase.denom);
  // Multiplying before dividing keeps the fraction numer/denom from being cut down to a whole
  // number first.
  const auto to_nanos = [&](std::uint64_t ticks) { return ticks * timebase.numer / timebase.denom; };

  struct Case {
    double advance;
    std::uint64_t nanos;
  };
  // Each case is a clock advance in seconds and the uptime nanoseconds it should add: 1.0 adds
  // 1000000000, 0.25 adds 250000000 and 3600.0 adds 3600000000000.
  const Case cases[] = {{1.0, 1000000000}, {0.25, 250000000}, {3600.0, 3600000000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advance);
    const std::uint64_t ticks = mach_absolute_time();
    const std::uint64_t nanos = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
    driver::advance_clock(c.advance);
    const std::uint64_t elapsed_nanos = clock_gettime_nsec_np(CLOCK_UPTIME_RAW) - nanos;
    EXPECT_EQ(elapsed_nanos, c.nanos);
    // Within two ticks of the uptime clock, whatever the truncation.
    const std::uint64_t converted = to_nanos(mach_absolute_time() - ticks);
    const std::uint64_t two_ticks = to_nanos(2);
    EXPECT_LE(converted, elapsed_nanos + two_ticks);
    EXPECT_GE(converted + two_ticks, elapsed_nanos);
    // Because numer differs from denom, the raw tick count must differ from the elapsed
    // nanoseconds.
    EXPECT_NE(mach_absolute_time() - ticks, elapsed_nanos);
  }
}

TEST_F(RunLoop, ATimerIsReDatedInPlace) {
  double start = driver::now();
  CFRunLoopTimerRef t = timer("t", start + 100, 1e-7);
  CFRunLoopTimerSetNextFireDate(t, start + 1);
  EXPECT_EQ(CFRunLoopTimerGetNextFireDate(t), start + 1);
  // The one-second run ends at start+1, so only the firing at the new date fits. The next one, at
  // start+1+1e-7, falls past the timeout.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, false), kCFRunLoopRunTimedOut);
  EXPECT_EQ(trail(), Trail({"timer:t"})) << "fired at the new date";
  ASSERT_TRUE(CFRunLoopTimerIsValid(t));

  // Dated to the most negative double it is due at once and, through its tiny
  // interval, on every turn; dated to the largest it never fires.
  trail().clear();
  CFRunLoopTimerSetNextFireDate(t, -DBL_MAX);
  // Each turn records a single firing, not a burst of catch-up firings for every missed 1e-7 step,
  // just as the missed-fire skipping in the next test expects.
  for (int i = 0; i < 3; ++i) driver::run_turn();
  EXPECT_EQ(trail(), Trail({"timer:t", "timer:t", "timer:t"}));
  trail().clear();
  CFRunLoopTimerSetNextFireDate(t, DBL_MAX);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 3600, false), kCFRunLoopRunTimedOut);
  EXPECT_TRUE(trail().empty());
  // The date reads back exactly unchanged after an hour of virtual time, with nothing fired.
  EXPECT_EQ(CFRunLoopTimerGetNextFireDate(t), DBL_MAX);
}

TEST_F(RunLoop, ARepeatingTimerKeepsItsPhaseAndSkipsFiresItMissed) {
  double start = driver::now();
  CFRunLoopTimerRef t = timer("tick", start + 1, 1);
  // Firings at start+1, +2 and +3 fit within the 3.5-second run, which leaves the next date at
  // start+4.
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 3.5, false);
  EXPECT_EQ(trail().size(), 3u);
  EXPECT_EQ(CFRunLoopTimerGetNextFireDate(t), start + 4);
  trail().clear();
  driver::advance_clock(10);  // now start + 13.5: fires 4 .. 13 were missed
  driver::run_until_idle();
  EXPECT_EQ(trail(), Trail({"timer:tick"}));
  // Firing once at start+13.5 moves the next date to start+14, a whole second on from start, and
  // not to start+14.5. The timer keeps its phase.
  EXPECT_EQ(CFRunLoopTimerGetNextFireDate(t), start + 14);
}

TEST_F(RunLoop, AOneShotTimerIsInvalidatedAfterFiringEvenIfItsCalloutReDatesIt) {
  CFRunLoopTimerRef plain = timer("plain", driver::now());
  CFRunLoopTimerContext context{};
  auto again = CFRunLoopTimerCreate(
      /*allocator=*/nullptr, /*fire_date=*/driver::now(), /*interval=*/0, /*flags=*/0, /*order=*/0,
      +[](CFRunLoopTimerRef self, void*) {
        trail().push_back("again");
        // The callout moves its own date one second on. The advance_clock(1) and second run below
        // check that this does not bring the timer back.
        CFRunLoopTimerSetNextFireDate(self, CFAbsoluteTimeGetCurrent() + 1);
      },
      &context);
  // This timer goes into the default mode only. The run_until_idle calls are expected to serve it,
  // since the trail shows "again".
  CFRunLoopAddTimer(CFRunLoopGetMain(), again, kCFRunLoopDefaultMode);
  made_.push_back(again);
  driver::run_until_idle();
  EXPECT_FALSE(CFRunLoopTimerIsValid(plain));
  EXPECT_FALSE(CFRunLoopTimerIsValid(again)) << "an interval of 0 makes it one-shot whatever its callout does";
  driver::advance_clock(1);
  driver::run_until_idle();
  EXPECT_EQ(trail(), Trail({"timer:plain", "again"}));
}

TEST_F(RunLoop, SignalledSourcesPerformOnceEachByOrderAndTheTurnDoesNotWait) {
  // The sources are added in the order second, first, dropped. Each schedule callback records at
  // the moment its source is added, in that same order.
  CFRunLoopSourceRef second = source("second", 2);
  CFRunLoopSourceRef first = source("first", 1);
  CFRunLoopSourceRef dropped = source("dropped", 0);
  EXPECT_EQ(trail(), Trail({"schedule:second@main/common", "schedule:first@main/common",
                            "schedule:dropped@main/common"}));
  trail().clear();
  observe("", kCFRunLoopBeforeWaiting | kCFRunLoopAfterWaiting | kCFRunLoopBeforeSources);
  CFRunLoopSourceSignal(second);
  CFRunLoopSourceSignal(first);
  CFRunLoopSourceSignal(dropped);
  // Invalidating a signalled source calls its cancel callback at once, before any turn. Afterwards
  // the source never performs, so "source:dropped" is absent.
  CFRunLoopSourceInvalidate(dropped);
  driver::run_turn();
  // The sources perform by order, 1 before 2, whatever order they were signalled in. No "waiting"
  // follows because a turn that performed a source does not sleep.
  EXPECT_EQ(trail(), Trail({"cancel:dropped", "sources", "source:first", "source:second"}))
      << "a turn that performed a source polls instead of waiting";
  trail().clear();
  driver::run_turn();
  EXPECT_EQ(trail(), Trail({"sources", "waiting"})) << "a signal is used up by one perform";

  trail().clear();
  // Removing the source from the common modes calls its cancel callback.
  CFRunLoopRemoveSource(CFRunLoopGetMain(), first, kCFRunLoopCommonModes);
  EXPECT_EQ(trail(), Trail({"cancel:first"}));
  // The argument true ends the run after one handled source. Only "second" is left, and it is not
  // signalled, so all 10 virtual seconds pass. After the signal on the next line the run returns
  // HandledSource.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunTimedOut);
  CFRunLoopSourceSignal(second);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
}

TEST_F(RunLoop, AWakeUpWhileTheLoopHandlesWhatWokeItIsIgnoredButOneBeforeWaitingIsKept) {
  observe("", kCFRunLoopBeforeWaiting | kCFRunLoopAfterWaiting);
  CFRunLoopTimerContext context{};
  auto waking = CFRunLoopTimerCreate(
      nullptr, driver::now(), 0, 0, 0,
      +[](CFRunLoopTimerRef, void*) {
        // This wake-up comes while the loop is handling the timer that woke it. The expected trail
        // shows the next turn sleeping again with no extra "woke", so the wake-up was dropped.
        trail().push_back("timer wakes the loop");
        CFRunLoopWakeUp(CFRunLoopGetMain());
      },
      &context);
  CFRunLoopAddTimer(CFRunLoopGetMain(), waking, kCFRunLoopDefaultMode);
  made_.push_back(waking);
  driver::run_until_idle();
  EXPECT_EQ(trail(), Trail({"waiting", "woke", "timer wakes the loop", "waiting"}));

  trail().clear();
  CFRunLoopObserverContext waker_context{};
  // This is a one-shot observer of order 1. It runs after the order-0 recording observer and wakes
  // the loop just before it sleeps. That wait returns at once ("woke"), and the wake-up is counted
  // as one other wake-up.
  auto waker = CFRunLoopObserverCreate(
      nullptr, kCFRunLoopBeforeWaiting, false, 1,
      +[](CFRunLoopObserverRef, CFRunLoopActivity, void*) { CFRunLoopWakeUp(CFRunLoopGetMain()); }, &waker_context);
  CFRunLoopAddObserver(CFRunLoopGetMain(), waker, kCFRunLoopCommonModes);
  made_.push_back(waker);
  driver::run_until_idle();
  EXPECT_EQ(trail(), Trail({"waiting", "woke", "waiting"}));
  EXPECT_EQ(driver::stats().other_wakeups, 1);
}

TEST_F(RunLoop, ItemsRunInTheirModesAndCommonItemsInEveryCommonMode) {
  const CFStringRef custom = CFStringCreateWithCString(nullptr, "Custom", kCFStringEncodingUTF8);
  const CFStringRef tracking = CFStringCreateWithCString(nullptr, "Tracking", kCFStringEncodingUTF8);
  made_.push_back(custom);
  made_.push_back(tracking);
  struct Case {
    const char* name;
    CFStringRef run_in;
    bool make_tracking_common;
    Trail fired;
  };
  // Common timers run in the default mode and in any mode made common. Mode-specific timers run
  // only in their own mode. A mode holding no items returns Finished at once.
  const Case cases[] = {
      {"default mode", kCFRunLoopDefaultMode, false, {"timer:common", "timer:default"}},
      {"own mode", custom, false, {"timer:custom"}},
      {"a mode with nothing in it finishes at once", tracking, false, {}},
      {"a mode made common", tracking, true, {"timer:common"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset driver with the virtual clock at 1000 and an empty trail.
    driver::reset();
    driver::use_virtual_clock(1000);
    trail().clear();
    auto t1 = timer("common", driver::now(), 0, kCFRunLoopCommonModes);
    auto t2 = timer("default", driver::now(), 0, kCFRunLoopDefaultMode);
    auto t3 = timer("custom", driver::now(), 0, custom);
    // The common timer was added before the mode became common. Case four expects it to run in
    // tracking all the same.
    if (c.make_tracking_common) CFRunLoopAddCommonMode(CFRunLoopGetMain(), tracking);
    // A timeout of 0 gives one pass, which fires whatever is already due.
    CFRunLoopRunResult r = CFRunLoopRunInMode(c.run_in, 0, false);
    EXPECT_EQ(trail(), c.fired);
    if (c.fired.empty()) {
      EXPECT_EQ(r, kCFRunLoopRunFinished);
    }
    // Invalidating every timer keeps one case's timers from firing in a later case.
    for (auto t : {t1, t2, t3}) CFRunLoopTimerInvalidate(t);
  }
}

TEST_F(RunLoop, AStopEndsTheCurrentRunOrTheNextOneBeforeItStarts) {
  // Stopping before any run has started makes the next run return Stopped before entry, so the
  // entry observer records nothing.
  CFRunLoopStop(CFRunLoopGetMain());
  observe("", kCFRunLoopEntry);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 100, false), kCFRunLoopRunStopped);
  EXPECT_TRUE(trail().empty()) << "a stop made before the run ends it before entry";

  double start = driver::now();
  CFRunLoopTimerContext context{};
  // The stop comes from a timer callout at start+3. The 100-second run ends there, with the clock
  // at start+3 rather than at the timeout.
  auto stopper = CFRunLoopTimerCreate(
      nullptr, start + 3, 0, 0, 0, +[](CFRunLoopTimerRef, void*) { CFRunLoopStop(CFRunLoopGetMain()); }, &context);
  CFRunLoopAddTimer(CFRunLoopGetMain(), stopper, kCFRunLoopDefaultMode);
  made_.push_back(stopper);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 100, false), kCFRunLoopRunStopped);
  EXPECT_DOUBLE_EQ(driver::now(), start + 3);
}

TEST_F(RunLoop, MainQueueWorkRunsInLaterTurnsInOrderAndOnlyInCommonModes) {
  // The vector is static because the work functions are captureless function pointers and can
  // reach it only that way.
  static std::vector<int> ran;
  ran.clear();
  auto work = +[](void* context) {
    int n = static_cast<int>(reinterpret_cast<std::intptr_t>(context));
    ran.push_back(n);
    // Work 1 queues work 3 while it runs. The integer travels as the context pointer and is turned
    // back into an int.
    if (n == 1) dispatch_async_f(dispatch_get_main_queue(), reinterpret_cast<void*>(3), [](void* c) {
      ran.push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(c)));
    });
  };
  dispatch_async_f(dispatch_get_main_queue(), reinterpret_cast<void*>(1), work);
  dispatch_async_f(dispatch_get_main_queue(), reinterpret_cast<void*>(2), work);
  EXPECT_TRUE(ran.empty()) << "submitting never runs the work";
  EXPECT_EQ(driver::pending_main_queue_items(), 2u);

  const CFStringRef custom = CFStringCreateWithCString(nullptr, "Custom", kCFStringEncodingUTF8);
  made_.push_back(custom);
  // A timer that never fires keeps the custom mode from being empty. That way the run below does
  // not end as Finished and is left only to show that the main queue is not served there.
  timer("keeps-custom-busy", DBL_MAX, 0, custom);
  CFRunLoopRunInMode(custom, 0, false);
  EXPECT_TRUE(ran.empty()) << "a mode that is not common does not serve the main queue";

  // One turn runs the two items queued before it. Item 3, queued during that turn, waits for the
  // next one.
  driver::run_turn();
  EXPECT_EQ(ran, std::vector<int>({1, 2})) << "work queued by work waits for a later turn";
  driver::run_until_idle();
  EXPECT_EQ(ran, std::vector<int>({1, 2, 3}));
  EXPECT_EQ(driver::pending_main_queue_items(), 0u);

  // A synchronous dispatch onto the main queue from the main thread is expected to stop the
  // process with this message.
  EXPECT_DEATH(dispatch_sync_f(dispatch_get_main_queue(), nullptr, [](void*) {}),
               "dispatch_sync_f onto the main queue from the main thread");
}

TEST_F(RunLoop, StatisticsTellTimerWakeUpsFromIdleSleep) {
  // Dated to the largest double, the timer never fires. The 60-second run therefore sleeps once,
  // with no timer wake-ups or firings.
  CFRunLoopTimerRef t = timer("never", DBL_MAX, 1e-7);
  driver::reset_stats();
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 60, false);
  auto idle = driver::stats();
  EXPECT_EQ(idle.timer_wakeups, 0);
  EXPECT_EQ(idle.timer_fires, 0);
  EXPECT_EQ(idle.sleeps, 1);

  CFRunLoopTimerInvalidate(t);
  timer("second", driver::now() + 1, 1);
  driver::reset_stats();
  // The timer fires at now+1 through now+10. The eleventh firing, at now+11, falls past the
  // 10.5-second timeout, giving 10 wake-ups and 10 firings.
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.5, false);
  auto ticking = driver::stats();
  EXPECT_EQ(ticking.timer_wakeups, 10);
  EXPECT_EQ(ticking.timer_fires, 10);
  EXPECT_EQ(ticking.other_wakeups, 0);
}

TEST_F(RunLoop, TheIdleHandlerActsWhileTheLoopSleepsInVirtualTime) {
  CFRunLoopSourceRef s = source("poked");
  trail().clear();
  // The pointer is static so the captureless idle step can reach the source.
  static CFRunLoopSourceRef poked;
  poked = s;
  // The script's steps run in turn while the loop sleeps. "idle-1" only records, so the loop
  // sleeps on until "idle-2" signals the source and wakes it. Then "woke" comes, then the perform,
  // and the run returns HandledSource.
  driver::set_idle_script({
      [] { trail().push_back("idle-1"); },
      [] {
        trail().push_back("idle-2");
        CFRunLoopSourceSignal(poked);
        CFRunLoopWakeUp(CFRunLoopGetMain());
      },
  });
  observe("", kCFRunLoopAfterWaiting);
  // The timeout of 1e10 is far beyond the script, so only the source can end this run.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(trail(), Trail({"idle-1", "idle-2", "woke", "source:poked"}));

  // With the script used up and no timer ahead, nothing can wake the loop.
  driver::set_stall_limit(0);
  // The script is used up and there is no timer, so the second run has nothing that could wake it.
  // It is expected to stop with this message.
  EXPECT_DEATH(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, true),
               "main run loop sleeps in virtual time .* with no timer ahead");
}

}  // namespace
