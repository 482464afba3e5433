// Window operations called from another thread: the waiting ones run on the
// main queue while the caller waits; the posted ones return at once and run
// when the main thread serves its queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/zorv/window_fixture.hpp"
#include "zorv/window_commands.hpp"

namespace zorv::testing {
namespace {

namespace driver = macsim::driver;

// Runs `op` on a thread of its own and serves the main queue until it returns.
template <class F>
void on_worker_while_serving(F op) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    op();
    done.store(true);
  });
  while (!done.load()) {
    driver::run_until_idle();
    std::this_thread::yield();
  }
  worker.join();
}

TEST_F(WindowTest, WaitingOperationsFromAnotherThreadRunOnTheMainQueue) {
  struct Case {
    const char* name;
    void (*op)(NativeWindow& w);
    bool (*check)(NativeWindow& w);
  };
  const Case cases[] = {
      {"hide", [](NativeWindow& w) { set_visible(w, false); }, [](NativeWindow& w) { return !is_visible(w); }},
      {"clear closable", [](NativeWindow& w) { set_closable(w, false); }, [](NativeWindow& w) { return !is_closable(w); }},
      {"clear resizable", [](NativeWindow& w) { set_resizable(w, false); },
       [](NativeWindow& w) { return !is_resizable(w); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow& w = create(c.name);
    NativeWindow* native = w.native.get();
    std::atomic<bool> returned{false};
    std::thread worker([&] {
      c.op(*native);
      returned.store(true);
    });
    // The caller waits for the main thread, which has not served its queue yet.
    while (driver::pending_main_queue_items() == 0) std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    EXPECT_FALSE(c.check(*native));
    driver::run_until_idle();
    worker.join();
    EXPECT_TRUE(c.check(*native));
  }
}

TEST_F(WindowTest, PostedOperationsFromAnotherThreadReturnAtOnceAndRunInOrder) {
  TestWindow& w = create("a");
  NativeWindow* native = w.native.get();
  const NSRect before = ns::window::frame(native->ns_window());
  std::thread worker([native] {
    set_inner_size(*native, LogicalSize<double>{640, 480});
    set_outer_position(*native, LogicalPosition<double>{10, 20});
    set_title(*native, "one");
    set_title(*native, "two");
  });
  worker.join();  // returned without the main thread's help
  EXPECT_EQ(window_title(*native), "test");
  EXPECT_EQ(inner_size(*native), (PhysicalSize<std::uint32_t>{800, 600}));
  EXPECT_TRUE(NSEqualRects(ns::window::frame(native->ns_window()), before));
  flush();
  EXPECT_EQ(window_title(*native), "two");
  EXPECT_EQ(inner_size(*native), (PhysicalSize<std::uint32_t>{640, 480}));
  EXPECT_EQ(outer_position(*native), (PhysicalPosition<std::int32_t>{10, 20}));

  std::thread([native] { set_maximized(*native, true); }).join();
  EXPECT_FALSE(ns::window::is_zoomed(native->ns_window()));
  flush();
  EXPECT_TRUE(ns::window::is_zoomed(native->ns_window()));
  std::thread([native] { set_maximized(*native, true); }).join();  // zoomed already: nothing changes
  flush();
  EXPECT_TRUE(ns::window::is_zoomed(native->ns_window()));

  create("b");  // takes the focus
  ASSERT_FALSE(is_focused(*native));
  on_worker_while_serving([native] { set_focus(*native); });
  EXPECT_TRUE(is_focused(*native));
}

}  // namespace
}  // namespace zorv::testing
