// The event-loop proxy: user events sent from other threads reach the main
// thread's callback in sending order, ahead of queued native events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "macsim/driver.hpp"
#include "tests/zorv/child.hpp"
#include "tests/zorv/loop_support.hpp"
#include "zorv/bridge/bridge.hpp"

namespace zorv::testing {
namespace {

namespace driver = macsim::driver;
using ::testing::ElementsAre;

// A native focus event for window 0xa; the string below is how describe prints it, used to find it
// among the report lines.
const StaticEvent kFocused = StaticEvent::WindowEvent{WindowId{0xa}, WindowEvent::Focused{true}};
const std::string kFocusedText = "WindowEvent { window_id: WindowId(0xa), event: Focused(true) }";

// Runs in a child process on the virtual clock. The expected batch shows that user events,
// including one sent by the callback during the drain, all arrive before a native event that was
// queued earlier.
TEST(EventLoopProxy, SendsFromAWorkerWakeTheLoopAndArriveInOrderBeforeQueuedEvents) {
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    auto proxy = loop.create_proxy();
    // The worker uses a clone: a proxy of its own, with its own source.
    auto worker_proxy = proxy;
    std::latch go(1);
    // The latch holds the worker back until the idle script runs, that is, until the loop is
    // asleep under Wait.
    std::thread worker([&go, p = std::move(worker_proxy)] {
      go.wait();
      for (const char* e : {"A", "B", "C"}) p.send_event(e);
    });
    // While the loop sleeps under Wait: a native event is queued, the worker
    // sends, and only then does the loop look again.
    driver::set_idle_script({[&] {
      AppState::queue_event(kFocused);
      go.count_down();
      // Joining here means all three sends have finished before the loop looks again, so they land
      // in one batch.
      worker.join();
    }});
    bool sent = false;
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      report.line(describe(event));
      // Sent while the channel is being drained: delivered in that draining, after those waiting.
      if (describe(event) == "UserEvent(A)") proxy.send_event("sent by the callback");
      if (describe(event) == "UserEvent(C)") sent = true;
      // Keeps waiting until C has been seen, then exits with 0 at the end of that batch.
      if (describe(event) == "RedrawEventsCleared") flow = sent ? ControlFlow(ControlFlow::ExitWithCode{0}) : ControlFlow(ControlFlow::Wait{});
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_EQ(child.status, 0) << child.text();
  // The batch is woken by the sends, so it starts with WaitCancelled and no resume time, since
  // Wait sets none.
  EXPECT_THAT(batch_containing(child.lines, "UserEvent(A)"),
              ElementsAre("NewEvents(WaitCancelled(no resume))", "UserEvent(A)", "UserEvent(B)", "UserEvent(C)",
                          "UserEvent(sent by the callback)", kFocusedText, "MainEventsCleared",
                          "RedrawEventsCleared"))
      << child.text();
}

// Each call runs on a thread that is not the main one. Every call must throw a Panic whose text is
// recorded; a call that did not panic would report "no panic" instead.
TEST(EventLoopThreads, MainThreadOnlyCallsPanicElsewhereWithTheirTexts) {
  const auto child = run_in_child([](const Report& report) {
    std::thread other([&report] {
      const std::function<void()> calls[] = {
          [] { Loop loop; },
          [] { AppState::queue_event(kFocused); },
          [] {
            std::deque<QueuedEvent> events;
            events.push_back(kFocused);
            events.push_back(StaticEvent::MainEventsCleared{});
            AppState::queue_events(std::move(events));
          },
      };
      // Panics are caught per call, so the later calls still run.
      for (const auto& call : calls) {
        try {
          call();
          report.line("no panic");
        } catch (const Panic& e) {
          report.line(e.what());
        }
      }
    });
    other.join();
  });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_THAT(child.lines,
              ElementsAre("On macOS, `EventLoop` must be created on the main thread!",
                          "Event queued from different thread: StaticEvent(" + kFocusedText + ")",
                          "Events queued from different thread: [StaticEvent(" + kFocusedText +
                              "), StaticEvent(MainEventsCleared)]"))
      << child.text();
}

// Four senders of 500 events each, 2000 in all. Only each sender's own order is checked, not how
// the threads interleave.
TEST(EventLoopProxy, ConcurrentSendersKeepTheirOwnOrderAndAllArrive) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  const auto child = run_in_child([](const Report& report) {
    driver::use_virtual_clock();
    Loop loop;
    auto proxy = loop.create_proxy();
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([t, p = proxy] {
        for (int i = 0; i < kPerThread; ++i) p.send_event(std::to_string(t) + ":" + std::to_string(i));
      });
    }
    std::map<int, int> next;
    int received = 0;
    bool in_order = true;
    loop.run([&](AppEvent event, const EventLoopWindowTarget<std::string>&, ControlFlow& flow) {
      if (auto* e = std::get_if<AppEvent::UserEvent>(&event.value)) {
        const auto colon = e->event.find(':');
        const int thread = std::stoi(e->event.substr(0, colon));
        const int index = std::stoi(e->event.substr(colon + 1));
        // next[thread] starts at 0 when first touched, so each thread's first event must be index
        // 0 and each later one must follow the previous by one.
        in_order = in_order && next[thread] == index;
        next[thread] = index + 1;
        if (++received == kThreads * kPerThread) {
          // Every event has arrived, so every sender has finished its loop and these joins return.
          for (auto& s : senders) s.join();
          report.line("received " + std::to_string(received) + (in_order ? " in order" : " out of order"));
          flow = ControlFlow::ExitWithCode{0};
        }
      }
    });
  });
  ASSERT_TRUE(child.exited) << child.text();
  EXPECT_EQ(child.status, 0) << child.text();
  EXPECT_THAT(child.lines, ElementsAre("received 2000 in order")) << child.text();
}

}  // namespace
}  // namespace zorv::testing
