// Dropping a window's last reference on another thread: the window is closed
// on the main queue while that thread waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/zorv/window_fixture.hpp"
#include "zorv/window_ops.hpp"

namespace zorv::testing {
namespace {

namespace driver = macsim::driver;
using ::testing::ElementsAre;

// The window, its view and its input context are closed and released on the
// main thread (macsim stops a release of them anywhere else).
TEST_F(WindowTest, DroppingTheWindowOffTheMainThreadClosesAndReleasesItOnTheMainQueue) {
  // The test keeps the delegate; the other thread holds the last reference to the window.
  std::shared_ptr<NativeWindow> native = std::move(create("a").native);
  flush();
  std::atomic<bool> dropped{false};
  std::thread dropper([native = std::move(native), &dropped]() mutable {
    native.reset();
    dropped.store(true);
  });
  // The drop waits for the main queue, which the main thread serves here.
  while (driver::pending_main_queue_items() == 0) std::this_thread::yield();
  EXPECT_FALSE(dropped.load()) << "the drop returned before the main thread had run it";
  driver::run_until_idle();
  dropper.join();
  EXPECT_TRUE(dropped.load());
  EXPECT_THAT(flush(), ElementsAre("a: Destroyed"));
}

// The system posts its light/dark switch on a thread of its own: the window
// hears it there and reports the theme from the main thread.
TEST_F(WindowTest, TheAppearanceSwitchHeardOnAnotherThreadIsReportedFromTheMainThread) {
  create("a");
  flush();
  set_app_appearance(Theme::Dark);  // changes what the window reads, without a notification
  EXPECT_THAT(flush(), ::testing::IsEmpty());
  std::string escaped;
  std::atomic<bool> posted{false};
  std::thread system([&escaped, &posted] {
    try {
      driver::post_distributed_notification("AppleInterfaceThemeChangedNotification");
    } catch (const Panic& e) {
      escaped = e.what();
    }
    posted.store(true);
  });
  // The main thread keeps serving its run loop meanwhile.
  while (!posted.load()) {
    driver::run_app_until_idle();
    std::this_thread::yield();
  }
  system.join();
  EXPECT_EQ(escaped, "");
  EXPECT_THAT(flush(), ElementsAre("a: ThemeChanged(Dark)"));
}

TEST_F(WindowTest, CreationOffTheMainThreadIsRefused) {
  std::string message;
  std::thread creator([&message] {
    try {
      NativeWindow::create(attributes(), {});
      message = "created";
    } catch (const Panic& e) {
      message = e.what();
    }
  });
  creator.join();
  EXPECT_EQ(message, "Windows can only be created on the main thread on macOS");
  EXPECT_TRUE(flush().empty());
}

}  // namespace
}  // namespace zorv::testing
