// The event loop on the main thread: batches, their fixed order, the control
// flows and the wake-up timer, exit and panic. Each scenario runs the real
// loop in a child process (the loop ends its process) on macsim's virtual
// clock, and the parent checks what the child's callback saw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "macsim/driver.hpp"
#include "tests/zorv/child.hpp"
#include "tests/zorv/loop_support.hpp"
#include "zorv/bridge/bridge.hpp"

namespace zorv::testing {
namespace {

namespace driver = macsim::driver;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Two window events, each paired with the exact text describe gives for it, so reported lines can
// be matched against them.
const StaticEvent kFocusedA = StaticEvent::WindowEvent{WindowId{0xa}, WindowEvent::Focused{true}};
const StaticEvent kFocusedB = StaticEvent::WindowEvent{WindowId{0xb}, WindowEvent::Focused{false}};
const std::string kFocusedAText = "WindowEvent { window_id: WindowId(0xa), event: Focused(true) }";
const std::string kFocusedBText = "WindowEvent { window_id: WindowId(0xb), event: Focused(false) }";

// Matches only when describe's whole text is equal, not a prefix.
bool is(const AppEvent& event, const char* text) { return describe(event) == text; }

// The launch batch is ordered as follows: the proxy's user event comes before both window events,
// although one of them was queued before it, then MainEventsCleared, the redraws and
// RedrawEventsCleared.
TEST(EventLoop, FirstBatchIsInitThenAFullBeforeWaitingPassInOrder) {
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    auto proxy = loop.create_proxy();
    // Everything waiting before launch lands in the first batch.
    AppState::request_redraw(WindowId{0xc});
    AppState::queue_event(kFocusedA);
    // A turn of the main run loop before launch runs no pass: nothing is
    // delivered, nothing is lost.
    driver::run_turn();
    proxy.send_event("U");
    AppState::queue_event(kFocusedB);
    // Every delivered event is reported. Exiting at the first RedrawEventsCleared leaves the
    // launch batch and LoopDestroyed as the only output.
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      report.line(describe(event));
      if (is(event, "RedrawEventsCleared")) flow = ControlFlow::ExitWithCode{0};
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_EQ(child.status, 0) << child.text();
  ASSERT_FALSE(child.lines.empty());
  EXPECT_THAT(batch_from(child.lines, "NewEvents(Init)"),
              ElementsAre("NewEvents(Init)", "UserEvent(U)", kFocusedAText, kFocusedBText, "MainEventsCleared",
                          "RedrawRequested(WindowId(0xc))", "RedrawEventsCleared"));
  EXPECT_EQ(child.lines.front(), "NewEvents(Init)");
  // LoopDestroyed is the last delivery, after the exit that was asked for.
  EXPECT_EQ(child.lines.back(), "LoopDestroyed");
}

TEST(EventLoop, LaunchActivatesRegularAppAndFrontsVisibleWindows) {
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    // An 800 by 600 screen in later tests and this 1440 by 900 one give the windows somewhere to
    // appear.
    driver::add_screen(screen_of(NSMakeRect(0, 0, 1440, 900)));
    Loop loop;
    objc::AutoreleasePool pool;
    // Both windows get the same titled style and rect; only the visible one is ordered front
    // before launch, so only it can become key.
    auto make_window = [](bool visible) {
      id w = ns::window::init_with_content_rect(ns::object::alloc(objc::cls<"NSWindow">()),
                                                NSMakeRect(10, 10, 200, 100), NSWindowStyleMaskTitled,
                                                NSBackingStoreBuffered, NO);
      if (visible) ns::window::order_front(w, nil);
      return w;
    };
    id hidden = make_window(false);
    id shown = make_window(true);
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      // Only the Init batch is inspected, and it ends the loop at once.
      if (!is(event, "NewEvents(Init)")) return;
      // Reads what the simulated application recorded about its launch, then reports it as a
      // single line so that the parent can compare whole strings.
      const auto app = driver::application_record();
      report.line("finished " + std::to_string(app.finished_launching) + " policy " +
                  std::to_string(app.activation_policy) + " activations " + std::to_string(app.activations));
      report.line("shown key " + std::to_string(ns::window::is_key_window(shown)) + " hidden visible " +
                  std::to_string(ns::window::is_visible(hidden)));
      // The dock icon stays: launching transforms nothing.
      report.line("process transforms " + std::to_string(driver::process_transforms().size()));
      flow = ControlFlow::ExitWithCode{0};
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  // IsSupersetOf ignores the order of the lines and any extra lines, such as LoopDestroyed; the
  // values compared are 1 finished launch, activation policy 0 and 1 activation.
  EXPECT_THAT(child.lines, ::testing::IsSupersetOf({std::string("finished 1 policy 0 activations 1"),
                                                    std::string("shown key 1 hidden visible 0"),
                                                    std::string("process transforms 0")}))
      << child.text();
}

TEST(EventLoop, WaitWakesWithWaitCancelledAndNoResumeTimeWithoutTimerWakeups) {
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    int batches = 0;
    // The idle step runs when the loop sleeps after asking for Wait. It checks that Wait left the
    // wake-up timer at DBL_MAX with no timer wake-ups, moves the virtual clock 5 seconds and wakes
    // the main run loop by hand.
    driver::set_idle_script({[&] {
      report.line("timer date " + std::string(CFRunLoopTimerGetNextFireDate(AppState::wakeup_timer_for_inspection()) ==
                                                       DBL_MAX
                                                   ? "never"
                                                   : "set"));
      report.line("timer wakeups " + std::to_string(driver::stats().timer_wakeups));
      driver::advance_clock(5);
      CFRunLoopWakeUp(CFRunLoopGetMain());
    }});
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      if (auto* e = std::get_if<AppEvent::NewEvents>(&event.value)) {
        report.line(describe(event));
        if (auto* c = std::get_if<StartCause::WaitCancelled>(&e->cause.value)) {
          // The virtual clock moves only in the idle step, so now minus start is exactly 5 seconds
          // only when start was taken at the end of the previous pass.
          report.line(Instant::now() - c->start == std::chrono::seconds(5) ? "start is end of last pass"
                                                                           : "start is wrong");
        }
      }
      if (is(event, "RedrawEventsCleared")) {
        if (++batches == 1) {
          flow = ControlFlow::Wait{};
          // Clears the counters after the first batch, so timer wake-ups counted in the idle step
          // come from the wait alone.
          driver::reset_stats();
        } else {
          flow = ControlFlow::ExitWithCode{0};
        }
      }
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_EQ(child.status, 0);
  // Only the first five lines are fixed; later ones, such as LoopDestroyed, are not checked.
  ASSERT_GE(child.lines.size(), 5u) << child.text();
  EXPECT_THAT(std::vector<std::string>(child.lines.begin(), child.lines.begin() + 5),
              ElementsAre("NewEvents(Init)", "timer date never", "timer wakeups 0",
                          "NewEvents(WaitCancelled(no resume))", "start is end of last pass"))
      << child.text();
}

TEST(EventLoop, WaitUntilFiresAtItsInstantAndStartsWithResumeTimeReached) {
  // A past instant fires at once; a future one when the clock reaches it.
  for (const double delay : {-1.0, 0.0, 2.5}) {
    SCOPED_TRACE(delay);
    const auto child = run_in_child([delay](const Report& report) {
      driver::use_virtual_clock();
      Loop loop;
      Instant until;
      bool requested = false;
      loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
        // Only the first NewEvents after the request is checked. Clearing requested keeps the
        // following batches from checking or asking again.
        if (auto* e = std::get_if<AppEvent::NewEvents>(&event.value); e != nullptr && requested) {
          // The resume instant in the cause must equal the requested until, in nanoseconds, even
          // when until was already in the past.
          report.line(describe(event) == "NewEvents(ResumeTimeReached(resume " + std::to_string(until.as_nanos()) + "))"
                          ? "resumed at the requested instant"
                          : "unexpected " + describe(event));
          report.line(Instant::now() >= until ? "not early" : "early");
          flow = ControlFlow::ExitWithCode{0};
          requested = false;
          return;
        }
        // is_exit keeps an exit that was already set from being replaced, and requested ensures
        // that only one WaitUntil is asked for.
        if (is(event, "RedrawEventsCleared") && !flow.is_exit() && !requested) {
          const Instant now = Instant::now();
          // For example, delay 2.5 gives now plus 2,500,000,000 ns, and delay -1 gives now minus
          // 1,000,000,000 ns.
          until = delay < 0 ? Instant::from_nanos(now.as_nanos() - 1'000'000'000)
                            : now + std::chrono::nanoseconds(static_cast<long>(delay * 1e9));
          flow = ControlFlow::WaitUntil{until};
          requested = true;
        }
      });
    });
    ASSERT_TRUE(child.exited) << child.text();
    EXPECT_THAT(child.lines, ::testing::Contains("resumed at the requested instant")) << child.text();
    EXPECT_THAT(child.lines, ::testing::Contains("not early")) << child.text();
  }
}

TEST(EventLoop, WaitUntilWokenBeforeItsInstantStartsWithWaitCancelledCarryingIt) {
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    Instant until;
    // Sleeping after the WaitUntil, the loop is woken 5 seconds in, long before the hour is up, so
    // the timer cannot be what woke it.
    driver::set_idle_script({[] {
      driver::advance_clock(5);  // well before the instant
      CFRunLoopWakeUp(CFRunLoopGetMain());
    }});
    int batch = 0;
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      // batch is 1 only in the batch that follows the first RedrawEventsCleared, the one started
      // by the early wake-up.
      if (std::holds_alternative<AppEvent::NewEvents>(event.value) && batch == 1) {
        report.line(describe(event) == "NewEvents(WaitCancelled(resume " + std::to_string(until.as_nanos()) + "))"
                        ? "cancelled before the requested instant"
                        : "unexpected " + describe(event));
      }
      // Only a RedrawEventsCleared that is not already exiting decides the next flow.
      if (!is(event, "RedrawEventsCleared") || flow.is_exit()) return;
      if (++batch == 1) {
        until = Instant::now() + std::chrono::hours(1);
        flow = ControlFlow::WaitUntil{until};
      } else {
        flow = ControlFlow::ExitWithCode{0};
      }
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_EQ(child.status, 0) << child.text();
  // Exactly one line is expected, so no other NewEvents may reach batch 1, and nothing else is
  // reported.
  EXPECT_THAT(child.lines, ElementsAre("cancelled before the requested instant")) << child.text();
}

TEST(EventLoop, SameWaitUntilTwiceLeavesTheTimerAlone) {
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    auto proxy = loop.create_proxy();
    const CFRunLoopTimerRef timer = AppState::wakeup_timer_for_inspection();
    // Every batch asks for `until`; the idle steps move it once.
    Instant until = Instant::now() + std::chrono::hours(1);
    // Virtual clock dates are in seconds. mark is two hours ahead, a date the loop would never set
    // here, so still finding it later shows the loop left the timer alone.
    const double mark = driver::now() + 7200;
    driver::set_idle_script({
        [&] {
          // After the first WaitUntil: dated an hour ahead. Mark it, then wake.
          report.line(CFRunLoopTimerGetNextFireDate(timer) == driver::now() + 3600 ? "dated" : "not dated");
          // Changes the timer's date from outside the loop, then wakes the loop; that batch asks
          // for the same until again.
          CFRunLoopTimerSetNextFireDate(timer, mark);
          CFRunLoopWakeUp(CFRunLoopGetMain());
        },
        [&] {
          // After the same WaitUntil again: nobody touched the timer.
          report.line(CFRunLoopTimerGetNextFireDate(timer) == mark ? "untouched" : "re-dated");
          // The next batch asks for an instant one second later, which must re-date the timer to
          // now plus 3601.
          until = until + std::chrono::seconds(1);
          CFRunLoopWakeUp(CFRunLoopGetMain());
        },
        [&] {
          // After a different instant: re-dated.
          report.line(CFRunLoopTimerGetNextFireDate(timer) == driver::now() + 3601 ? "re-dated" : "untouched");
          // The user event wakes the loop, and its pass sets the exit.
          proxy.send_event("exit");
        },
    });
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      // The exit is set on the user event itself, and the is_exit check on the next line keeps
      // RedrawEventsCleared from overwriting it with WaitUntil.
      if (is(event, "UserEvent(exit)")) flow = ControlFlow::ExitWithCode{0};
      if (is(event, "RedrawEventsCleared") && !flow.is_exit()) flow = ControlFlow::WaitUntil{until};
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_THAT(child.lines, ElementsAre("dated", "untouched", "re-dated")) << child.text();
}

TEST(EventLoop, WakeupTimerFollowsTheControlFlowAndIsLeftAloneOnceExiting) {
  // Each case sets one control flow per batch, at its end. The loop reports
  // every time it really sleeps, and at the end whether the timer would ever
  // fire again. Waking up from Wait needs a nudge; Poll must not sleep; an
  // exit must not touch the timer whatever came before.
  struct Case {
    const char* name;
    std::vector<ControlFlow> flows;
    std::vector<std::string> lines;
  };
  // In the expected lines, each Wait is followed by slept and Poll by nothing. The final timer
  // line reflects the last flow before the exit: never after Wait, fires after Poll.
  const ControlFlow wait = ControlFlow::Wait{};
  const ControlFlow poll = ControlFlow::Poll{};
  const ControlFlow exit = ControlFlow::ExitWithCode{0};
  const Case cases[] = {
      {"wait then exit", {wait, exit}, {"batch 1", "slept", "batch 2", "timer never fires"}},
      {"wait, poll, exit", {wait, poll, exit}, {"batch 1", "slept", "batch 2", "batch 3", "timer fires"}},
      {"wait twice", {wait, wait, exit}, {"batch 1", "slept", "batch 2", "slept", "batch 3", "timer never fires"}},
      {"poll then wait", {poll, wait, exit}, {"batch 1", "batch 2", "slept", "batch 3", "timer never fires"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child = run_in_child([&c](const Report& report) {
      driver::use_virtual_clock();
      Loop loop;
      // Reports the sleep and wakes the main run loop; without this a Wait would sleep until the
      // child's alarm kills it.
      const auto slept = [&report] {
        report.line("slept");
        CFRunLoopWakeUp(CFRunLoopGetMain());
      };
      // Four steps are more than any case sleeps; the most is two.
      driver::set_idle_script({slept, slept, slept, slept});
      std::size_t batch = 0;
      loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
        // Checked before the guard below, which returns for every event except
        // RedrawEventsCleared, so LoopDestroyed's timer state is still seen.
        if (is(event, "LoopDestroyed")) {
          const double date = CFRunLoopTimerGetNextFireDate(AppState::wakeup_timer_for_inspection());
          report.line(date == DBL_MAX ? "timer never fires" : "timer fires");
        }
        if (!is(event, "RedrawEventsCleared") || flow.is_exit()) return;
        report.line("batch " + std::to_string(++batch));
        // A batch beyond the case's list exits with code 9, which the status check would catch.
        flow = batch <= c.flows.size() ? c.flows[batch - 1] : ControlFlow(ControlFlow::ExitWithCode{9});
      });
    });
    ASSERT_TRUE(child.exited) << child.text();
    EXPECT_EQ(child.status, 0) << child.text();
    EXPECT_EQ(child.lines, c.lines) << child.text();
  }
}

TEST(EventLoop, PassesRunOutsideEveryOtherObserverOfTheMainRunLoop) {
  // Another observer as close to the extremes as it can get still sees the
  // after-waiting pass before it and the before-waiting pass after it.
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    // info for each foreign observer: where it reports and what it writes.
    struct Foreign {
      const Report* report;
      const char* text;
    };
    Foreign after{&report, "other after-waiting observer"};
    Foreign before{&report, "other before-waiting observer"};
    // repeats is true, so the observer runs on every turn. The reference from creating it is kept,
    // so the run loop never frees it during the child.
    const auto add = [](CFRunLoopActivity activity, CFIndex order, Foreign* foreign) {
      CFRunLoopObserverContext context{};
      context.info = foreign;
      CFRunLoopObserverRef observer = CFRunLoopObserverCreate(
          nullptr, activity, true, order,
          [](CFRunLoopObserverRef, CFRunLoopActivity, void* info) {
            const auto* f = static_cast<const Foreign*>(info);
            f->report->line(f->text);
          },
          &context);
      CFRunLoopAddObserver(CFRunLoopGetMain(), observer, kCFRunLoopCommonModes);
    };
    // LONG_MIN + 1 and LONG_MAX - 1 are the nearest orders to the loop's own observers, which sit
    // at LONG_MIN and LONG_MAX.
    add(kCFRunLoopAfterWaiting, LONG_MIN + 1, &after);
    add(kCFRunLoopBeforeWaiting, LONG_MAX - 1, &before);
    // A single wake-up ends the Wait set by the first batch; the second batch is the one that is
    // checked.
    driver::set_idle_script({[] { CFRunLoopWakeUp(CFRunLoopGetMain()); }});
    int batch = 0;
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      report.line(describe(event));
      if (is(event, "RedrawEventsCleared")) {
        flow = ++batch == 1 ? ControlFlow(ControlFlow::Wait{}) : ControlFlow(ControlFlow::ExitWithCode{0});
      }
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  // NewEvents is delivered before the foreign after-waiting observer runs, while MainEventsCleared
  // and RedrawEventsCleared come after the foreign before-waiting observer.
  EXPECT_THAT(batch_from(child.lines, "NewEvents(WaitCancelled(no resume))"),
              ElementsAre("NewEvents(WaitCancelled(no resume))", "other after-waiting observer",
                          "other before-waiting observer", "MainEventsCleared", "RedrawEventsCleared"))
      << child.text();
}

TEST(EventLoop, TheMainRunLoopHoldsTheOnlyReferenceToEachPassObserver) {
  // The references from creation are given back: removing an observer from
  // the run loop frees it.
  const auto child = run_in_child([](const Report& report) {
    // The loop is never run here; building it is enough to register its observers with the main
    // run loop.
    Loop loop;
    for (const auto& record : driver::main_run_loop_observers()) {
      // Orders other than LONG_MIN and LONG_MAX belong to other observers and are skipped.
      if (record.order != LONG_MIN && record.order != LONG_MAX) continue;  // AppKit's own
      report.line(std::to_string(record.order) + " held " + std::to_string(CFGetRetainCount(record.observer)));
    }
  });
  ASSERT_TRUE(child.exited) << child.text();
  // A retain count of 1 for each means the run loop's reference is the only one left.
  EXPECT_THAT(child.lines, ElementsAre(std::to_string(LONG_MIN) + " held 1", std::to_string(LONG_MAX) + " held 1"))
      << child.text();
}

TEST(EventLoop, BrokenInvariantsOfTheLoopPanicWithTheirTexts) {
  // A callout whose loop (and with it the panic slot) is gone, and a handler
  // whose loop dropped the callback: both are developer errors with fixed texts.
  const std::string no_slot = "The panic info must exist here. This failure indicates a developer error.";
  const std::string no_loop =
      "Tried to dispatch an event, but the event loop that owned the event handler callback seems to be destroyed";
  auto target = std::make_shared<EventLoopWindowTarget<std::string>>();
  // An empty weak_ptr to the callback cell, so the handler has no callback to dispatch to.
  EventLoopHandler<std::string> orphan(std::weak_ptr<CallbackCell<std::string>>(), target);
  std::weak_ptr<PanicSlot> gone_slot;
  {
    // The slot is destroyed at the end of this scope, so gone_slot has expired when the callouts
    // receive it as their info pointer.
    auto slot = std::make_shared<PanicSlot>();
    gone_slot = slot;
  }
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"after-waiting callout",
       [&] { AppState::on_run_loop_after_waiting(nullptr, kCFRunLoopAfterWaiting, &gone_slot); }, no_slot},
      {"before-waiting callout",
       [&] { AppState::on_run_loop_before_waiting(nullptr, kCFRunLoopBeforeWaiting, &gone_slot); }, no_slot},
      {"non-user event",
       [&] {
         ControlFlow flow;
         orphan.handle_nonuser_event(StaticEvent::MainEventsCleared{}, flow);
       },
       no_loop},
      {"user events",
       [&] {
         ControlFlow flow;
         orphan.handle_user_events(flow);
       },
       no_loop},
  };
  // Each call must throw Panic carrying its exact text; a call that returns fails the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no panic";
    } catch (const Panic& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(EventLoop, ExitRequestedDuringAPassIsFinalAndEndsTheProcessWithItsCode) {
  // Static because the atexit function captures nothing and runs after the child's body has
  // returned.
  static const Report* late_report = nullptr;
  static std::optional<EventLoopProxy<std::string>> late_proxy;
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    late_report = &report;
    late_proxy.emplace(loop.create_proxy());
    // Runs when the process ends, after the loop is gone.
    std::atexit([] {
      auto back = late_proxy->send_event("late");
      // A value handed back by send_event means it was not accepted; its text is the value that
      // was sent.
      late_report->line(back ? "late send failed with " + *back : "late send accepted");
    });
    AppState::queue_event(kFocusedA);
    AppState::queue_event(kFocusedB);
    AppState::request_redraw(WindowId{0xc});
    int deliveries = 0;
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      const std::string text = describe(event);
      // Asks to exit on the first window event, in the middle of the pass.
      if (text == kFocusedAText) {
        flow = ControlFlow::ExitWithCode{3};
        report.line("exit requested");
        return;
      }
      report.line(text + " sees " + debug_string(flow));
      // Overwriting flow with Poll must not cancel the exit; every later delivery still reports
      // ExitWithCode(3).
      flow = ControlFlow::Poll{};  // has no effect once the exit is requested
      // Should the exit ever be lost, end anyway rather than turn for ever.
      if (++deliveries > 50) flow = ControlFlow::ExitWithCode{99};
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  // The process's exit status is the 3 from ExitWithCode.
  EXPECT_EQ(child.status, 3) << child.text();
  std::vector<std::string> after = batch_from(child.lines, "exit requested");
  // The rest of the exiting pass is still delivered, kFocusedB, MainEventsCleared, the redraw and
  // RedrawEventsCleared, and each sees the exit.
  EXPECT_THAT(after, ElementsAre("exit requested", kFocusedBText + " sees ExitWithCode(3)",
                                 "MainEventsCleared sees ExitWithCode(3)",
                                 "RedrawRequested(WindowId(0xc)) sees ExitWithCode(3)",
                                 "RedrawEventsCleared sees ExitWithCode(3)"))
      << child.text();
  // Anything between the exiting pass and the end is a batch start that sees
  // the exit as Poll; LoopDestroyed comes last.
  const auto end = std::find(child.lines.begin(), child.lines.end(), "RedrawEventsCleared sees ExitWithCode(3)");
  ASSERT_NE(end, child.lines.end());
  // After the exiting pass, only batch starts reported as Poll, LoopDestroyed and the atexit line
  // may appear.
  for (auto it = end + 1; it != child.lines.end(); ++it) {
    EXPECT_TRUE(*it == "NewEvents(Poll) sees ExitWithCode(3)" || *it == "LoopDestroyed sees ExitWithCode(3)" ||
                *it == "late send failed with late")
        << *it;
  }
  EXPECT_THAT(child.lines, ::testing::Contains("LoopDestroyed sees ExitWithCode(3)"));
  // The atexit line comes last, with LoopDestroyed just before it, so the loop is gone before the
  // process-exit handlers run.
  EXPECT_EQ(child.lines.back(), "late send failed with late") << child.text();
  EXPECT_EQ(child.lines[child.lines.size() - 2], "LoopDestroyed sees ExitWithCode(3)") << child.text();
}

TEST(EventLoop, RedrawRequestsAreMergedPerWindowInOrderOfFirstRequest) {
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    driver::reset_stats();
    // Three requests, one of them repeated for window a, yield three wake-ups but only two
    // redraws.
    AppState::request_redraw(WindowId{0xa});
    AppState::request_redraw(WindowId{0xb});
    AppState::request_redraw(WindowId{0xa});
    // Every request wakes the loop, a repeated one too.
    report.line("wake-ups " + std::to_string(driver::stats().wake_up_calls));
    int batch = 0;
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      const std::string text = describe(event);
      // rfind with position 0 tests whether the text begins with RedrawRequested.
      if (text.rfind("RedrawRequested", 0) == 0) report.line(std::to_string(batch) + " " + text);
      // MainEventsCleared comes before the redraws, so b (already pending) and the new d join this
      // pass's redraws after a and b.
      if (text == "MainEventsCleared" && batch == 0) {
        // Asked while the pass runs, before the redraws are taken: still this pass.
        AppState::request_redraw(WindowId{0xb});
        AppState::request_redraw(WindowId{0xd});
      }
      if (text == "RedrawEventsCleared" && ++batch == 2) flow = ControlFlow::ExitWithCode{0};
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  // No redraw is reported in batch 1: every request was served, once each, in batch 0.
  EXPECT_THAT(child.lines, ElementsAre("wake-ups 3", "0 RedrawRequested(WindowId(0xa))",
                                       "0 RedrawRequested(WindowId(0xb))", "0 RedrawRequested(WindowId(0xd))"))
      << child.text();
}

TEST(EventLoop, EventQueuedDuringAPassIsDeliveredInTheNextPass) {
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    bool queued = false;
    int batch = 0;
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      report.line(describe(event));
      // Queued once, after this pass has already delivered its queued events.
      if (is(event, "MainEventsCleared") && !queued) {
        AppState::queue_event(kFocusedA);
        queued = true;
      }
      if (is(event, "RedrawEventsCleared") && ++batch == 2) flow = ControlFlow::ExitWithCode{0};
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  // The first batch does not contain the event; the next batch, started as Poll, delivers it
  // before MainEventsCleared.
  EXPECT_THAT(batch_from(child.lines, "NewEvents(Init)"),
              ElementsAre("NewEvents(Init)", "MainEventsCleared", "RedrawEventsCleared"));
  EXPECT_THAT(batch_from(child.lines, "NewEvents(Poll)"),
              ElementsAre("NewEvents(Poll)", kFocusedAText, "MainEventsCleared", "RedrawEventsCleared"))
      << child.text();
}

TEST(EventLoop, ImmediateDeliveryFromInsideTheCallbackWaitsForTheNextPass) {
  // AppKit may call back into the shell while the callback runs (here: a
  // dock click handled inside it). Handing that event over at once would
  // re-enter the callback; it is delivered in the next pass instead.
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    int batch = 0;
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      report.line(describe(event));
      // The dock click is handled while the callback is still running.
      if (is(event, "MainEventsCleared") && batch == 0) {
        report.line(driver::click_dock_icon() ? "answered YES" : "answered NO");
      }
      if (is(event, "RedrawEventsCleared") && ++batch == 2) flow = ControlFlow::ExitWithCode{0};
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_EQ(child.status, 0) << child.text();
  // The Reopen does not show up in the first batch at all, and the dock click is answered NO.
  EXPECT_THAT(batch_from(child.lines, "NewEvents(Init)"),
              ElementsAre("NewEvents(Init)", "MainEventsCleared", "answered NO", "RedrawEventsCleared"));
  // The Reopen is the first event of the next batch, delivered right after NewEvents(Poll).
  EXPECT_THAT(batch_from(child.lines, "NewEvents(Poll)"),
              ElementsAre("NewEvents(Poll)", "Reopen { has_visible_windows: false }", "MainEventsCleared",
                          "RedrawEventsCleared"))
      << child.text();
}

TEST(EventLoop, ATurnOfTheRunLoopInsideTheCallbackRunsNoPass) {
  // A callback may spin the main run loop itself (a modal loop, a nested
  // wait). The passes of those inner turns must do nothing: delivering from
  // them would re-enter the callback. What they would have delivered waits
  // for the loop's own next pass.
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    auto proxy = loop.create_proxy();
    int batch = 0;
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      const std::string text = describe(event);
      report.line(text);
      // batch 1 is the second batch. The inner turn is run twice, once during its NewEvents and
      // once during its MainEventsCleared.
      if (batch == 1 && (text == "NewEvents(Poll)" || text == "MainEventsCleared")) {
        AppState::request_redraw(WindowId{0xa});  // also wakes the loop: the inner turn does not sleep
        // This inner turn delivers nothing: inner turn done follows at once.
        driver::run_turn();
        report.line("inner turn done");
        // Sent during NewEvents, before this pass collects user events, so it arrives in this
        // pass. Sent during MainEventsCleared, it waits for the next one.
        proxy.send_event("after " + text);
      }
      if (text == "RedrawEventsCleared" && ++batch == 3) flow = ControlFlow::ExitWithCode{0};
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_EQ(child.status, 0) << child.text();
  // Both requests for window a yield a single RedrawRequested in this pass.
  EXPECT_THAT(batch_from(child.lines, "NewEvents(Poll)"),
              ElementsAre("NewEvents(Poll)", "inner turn done", "UserEvent(after NewEvents(Poll))",
                          "MainEventsCleared", "inner turn done", "RedrawRequested(WindowId(0xa))",
                          "RedrawEventsCleared"))
      << child.text();
  // The user event sent during MainEventsCleared opens the third batch right after its
  // NewEvents(Poll).
  EXPECT_THAT(batch_containing(child.lines, "UserEvent(after MainEventsCleared)"),
              ElementsAre("NewEvents(Poll)", "UserEvent(after MainEventsCleared)", "MainEventsCleared",
                          "RedrawEventsCleared"))
      << child.text();
}

TEST(EventLoop, TerminatingFromInsideTheCallbackEndsTheProcessWithoutReentering) {
  // AppKit's terminate: ends the process through the delegate's
  // applicationWillTerminate:, here while the callback is still running.
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      report.line(describe(event));
      if (is(event, "MainEventsCleared")) {
        flow = ControlFlow::ExitWithCode{5};
        // terminate does not return here. The process exits with status 0, not the 5 that was
        // asked for, and neither RedrawEventsCleared nor LoopDestroyed is delivered.
        ns::app::terminate(NSApp, nil);
        report.line("terminate returned");
      }
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_EQ(child.status, 0) << child.text();
  // terminate returned is missing, so the callback was not entered again and did not continue.
  EXPECT_THAT(child.lines, ElementsAre("NewEvents(Init)", "MainEventsCleared")) << child.text();
}

TEST(EventLoop, PanicInTheCallbackStopsTheAppAndResumesAfterRunWithoutLoopDestroyed) {
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    AppState::queue_event(kFocusedA);
    AppState::queue_event(kFocusedB);
    // The Panic escapes run and is caught here. The body then returns normally, so the child exits
    // with kReturned.
    try {
      loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow&) {
        report.line(describe(event));
        // Panics on the first window event; kFocusedB queued after it is never delivered.
        if (describe(event) == kFocusedAText) panic("boom in the callback");
      });
    } catch (const Panic& e) {
      report.line(std::string("resumed: ") + e.what());
      // run has stopped the app before the Panic reaches the caller.
      report.line(ns::app::is_running(NSApp) ? "app running" : "app stopped");
    }
  });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_EQ(child.status, kReturned) << child.text();
  // Nothing after the panicking delivery: not the rest of the pass, not LoopDestroyed.
  EXPECT_THAT(child.lines,
              ElementsAre("NewEvents(Init)", kFocusedAText, "resumed: boom in the callback", "app stopped"))
      << child.text();
}

TEST(EventLoop, PointerEventsBecomeDeviceEvents) {
  struct Case {
    const char* name;
    std::function<void()> input;
    std::vector<std::string> device_events;
  };
  // Expected text for one axis of motion: axis 0 is the horizontal delta and axis 1 the vertical
  // one.
  const auto motion = [](int axis, double v) {
    return "DeviceEvent { device_id: DeviceId, event: Motion { axis: " + std::to_string(axis) +
           ", value: " + debug_string(v) + " } }";
  };
  const auto mouse_motion = [](double x, double y) {
    return "DeviceEvent { device_id: DeviceId, event: MouseMotion { delta: (" + debug_string(x) + ", " +
           debug_string(y) + ") } }";
  };
  const auto button = [](int b, const char* state) {
    return "DeviceEvent { device_id: DeviceId, event: Button { button: " + std::to_string(b) +
           ", state: " + state + " } }";
  };
  const Case cases[] = {
      {"move right", [] { driver::mouse_move(NSMakePoint(10, 10), 3, 0); }, {motion(0, 3), mouse_motion(3, 0)}},
      {"move down", [] { driver::mouse_move(NSMakePoint(10, 10), 0, -2); }, {motion(1, -2), mouse_motion(0, -2)}},
      {"still", [] { driver::mouse_move(NSMakePoint(10, 10), 0, 0); }, {}},
      {"drag",
       [] {
         // The press arrives as a Button event before the move's Motion events.
         driver::mouse_down(0, NSMakePoint(10, 10));
         driver::mouse_move(NSMakePoint(12, 9), 2, 1.5);
       },
       {button(0, "Pressed"), motion(0, 2), motion(1, 1.5), mouse_motion(2, 1.5)}},
      {"right drag",
       [] {
         driver::mouse_down(1, NSMakePoint(10, 10));
         driver::mouse_move(NSMakePoint(9, 10), -1, 0);
       },
       {button(1, "Pressed"), motion(0, -1), mouse_motion(-1, 0)}},
      {"other drag",
       [] {
         driver::mouse_down(3, NSMakePoint(10, 10));
         driver::mouse_move(NSMakePoint(10, 14), 0, 4);
       },
       {button(3, "Pressed"), motion(1, 4), mouse_motion(0, 4)}},
      {"other button", [] { driver::click(4, NSMakePoint(1, 1)); }, {button(4, "Pressed"), button(4, "Released")}},
      {"right button", [] { driver::click(1, NSMakePoint(1, 1)); }, {button(1, "Pressed"), button(1, "Released")}},
      {"key", [] { driver::key_down(0x00, "a", "a"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child = run_in_child([&c](const Report& report) {
      driver::use_virtual_clock();
      driver::add_screen(screen_of(NSMakeRect(0, 0, 800, 600)));
      Loop loop;
      int batch = 0;
      loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
        if (std::holds_alternative<AppEvent::DeviceEvent>(event.value)) report.line(describe(event));
        if (!is(event, "RedrawEventsCleared")) return;
        // The input is injected after the first batch, and Wait lets the loop sleep until those
        // events wake it.
        if (++batch == 1) {
          c.input();
          flow = ControlFlow::Wait{};
        } else if (driver::queued_events() == 0) {
          flow = ControlFlow::ExitWithCode{0};
        }
      });
    });
    ASSERT_TRUE(child.exited) << child.text();
    // The device events must match the case's list exactly, in order.
    EXPECT_THAT(child.lines, ElementsAreArray(c.device_events)) << child.text();
  }
}

}  // namespace
}  // namespace zorv::testing
