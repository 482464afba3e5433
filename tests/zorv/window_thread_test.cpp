// Dropping a window's last reference on another thread: the window is closed
// on the main queue while that thread waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/zorv/window_fixture.hpp"

namespace zorv::testing {
namespace {

namespace driver = macsim::driver;
using ::testing::ElementsAre;

TEST_F(WindowTest, DroppingTheWindowOffTheMainThreadClosesItOnTheMainQueue) {
  // The test keeps the delegate; the other thread holds the last reference to the window.
  std::shared_ptr<NativeWindow> native = std::move(create("a").native);
  flush();
  std::thread dropper([native = std::move(native)]() mutable { native.reset(); });
  // The drop waits for the main queue, which the main thread serves here.
  while (driver::pending_main_queue_items() == 0) std::this_thread::yield();
  driver::run_until_idle();
  dropper.join();
  EXPECT_THAT(flush(), ElementsAre("a: Destroyed"));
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
