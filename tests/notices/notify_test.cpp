// Notices as desktop notifications on the headless app, against a fake
// notification service on a private bus.
#include "src/notices/notify.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/notification/notifier.hpp"
#include "src/notices/frame.hpp"
#include "tests/framework/notification/fake_notification_service.hpp"
#include "tests/main/app_fixture.hpp"

namespace {

using testing_app::json;

// The app runs against a fake notification service on a private bus. A notifier aimed at that bus
// is installed in place of the previous one, and an observer records every app event as "event
// label payload".
class Notify : public testing_app::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    bus_ = std::make_unique<fake_notifications::PrivateBus>();
    service_ = std::make_unique<fake_notifications::FakeService>(bus_->address());
    // Installed before start(), so the app uses the fake from its first notice. The notifier it
    // replaces is kept and put back in TearDown.
    previous_ = fw::notification::install_notifier(std::make_shared<fw::notification::Notifier>(bus_->address()));
    start();
    observer_ = app().observe(fw::AppObserver{
        [this](const std::string& event, const fw::EventTarget& target, const json& payload) {
          std::lock_guard guard(lock_);
          // payload.dump() gives JSON, so a page string shows up quoted, as in open-page main
          // "/runs/2".
          events_.push_back(event + " " + target.label + " " + payload.dump());
          // Notified under the lock, so a waiter in wait_for_events cannot miss the change between
          // its check and its wait.
          changed_.notify_all();
        },
        nullptr});
  }
  // Teardown is setup in reverse: the observer goes before the app, the old notifier comes back
  // after it, and the service and bus go last.
  void TearDown() override {
    app().unobserve(observer_);
    AppFixture::TearDown();
    fw::notification::install_notifier(previous_);
    service_.reset();
    bus_.reset();
  }

  // As the notices task calls it: from a thread other than the main one.
  void notify(const std::string& title, const std::string& body, const std::string& page) {
    // The join keeps the [&] references valid until notify_notice returns. Delivery may still be
    // under way, which is why the tests wait on service_->wait_for.
    std::thread([&] { notices::notify_notice(app(), title, body, page); }).join();
  }

  void window(std::function<void(const fw::Window&)> fn) {
    on_main([&] { fn(*app().get_window("main")); });
  }

  bool wait_for_events(std::size_t count) {
    std::unique_lock lock(lock_);
    // Gives up after 15 seconds and returns false, so the ASSERT fails instead of hanging.
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return events_.size() >= count; });
  }
  std::vector<std::string> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

  std::unique_ptr<fake_notifications::PrivateBus> bus_;
  std::unique_ptr<fake_notifications::FakeService> service_;
  std::shared_ptr<fw::notification::Notifier> previous_;
  fw::EventId observer_{};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Of the three notices, only the first comes while the window is both visible and focused.
TEST_F(Notify, OnlyAVisibleKeyMainWindowSuppressesANotice) {
  window([](const fw::Window& w) {
    (void)w.show();
    (void)w.set_focus();
  });
  ASSERT_TRUE(main_window().visible && main_window().focused);
  notify("in front", "", "/a");

  window([](const fw::Window& w) { (void)w.minimize(); });  // still visible, no longer key
  ASSERT_TRUE(main_window().visible && !main_window().focused);
  notify("visible, not key", "body", "/b");

  window([](const fw::Window& w) { (void)w.hide(); });
  notify("hidden", "", "/c");

  // Waiting for two and then demanding exactly two shows that the first notice was never sent.
  ASSERT_TRUE(service_->wait_for(2));
  auto shown = service_->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "visible, not key");
  EXPECT_EQ(shown[0].body, "body");
  EXPECT_EQ(shown[0].desktop_entry, "com.ostrelhq.desktop");
  EXPECT_EQ(shown[1].title, "hidden");
}

TEST_F(Notify, AClickOrAnActionButtonBringsTheWindowForwardOnTheNoticesPage) {
  window([](const fw::Window& w) {
    (void)w.show();
    (void)w.minimize();
    (void)w.hide();
  });
  notify("first", "", "/runs/1");
  notify("second", "", "/runs/2");
  notify("third", "", "/runs/3");
  ASSERT_TRUE(service_->wait_for(3));
  auto shown = service_->shown();
  // A close does nothing at all.
  service_->close(shown[0].id);
  service_->click(shown[1].id);
  ASSERT_TRUE(wait_for_events(1));
  // The empty task queues behind the window work that the click posted, so the window state read
  // next is settled.
  on_main([] {});  // let the window messages of the click run
  auto w = main_window();
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(events(), std::vector<std::string>{"open-page main \"/runs/2\""});

  // An action button answers as a click does.
  window([](const fw::Window& w) {
    (void)w.minimize();
    (void)w.hide();
  });
  // Pressing the "open" action on the third notice must open its page and raise the window, just
  // as the click on the second did.
  service_->press(shown[2].id, "open");
  ASSERT_TRUE(wait_for_events(2));
  on_main([] {});
  w = main_window();
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(events(), (std::vector<std::string>{"open-page main \"/runs/2\"", "open-page main \"/runs/3\""}));
}

TEST_F(Notify, TwoClicksOpenTwoPagesInOrderAndTheSummaryOpensTheInbox) {
  window([](const fw::Window& w) { (void)w.hide(); });
  // The first frame of a connection with four notices: one summary.
  std::thread([&] {
    bool first = true;
    notices::handle_frame(app(),
                          R"({"kind":"notices","items":[["a","","/a"],["b","","/b"],["c","","/c"],["d","","/d"]]})",
                          first, std::nullopt);
  }).join();
  notify("plain", "", "/plain");
  ASSERT_TRUE(service_->wait_for(2));
  auto shown = service_->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "离开期间有 4 条新通知");
  EXPECT_EQ(shown[0].body, "");
  service_->click(shown[0].id);
  ASSERT_TRUE(wait_for_events(1));
  // Hidden again, so the second click must bring the window forward once more.
  window([](const fw::Window& w) { (void)w.hide(); });
  service_->click(shown[1].id);
  ASSERT_TRUE(wait_for_events(2));
  EXPECT_EQ(events(), (std::vector<std::string>{"open-page main \"/inbox\"", "open-page main \"/plain\""}));
  on_main([] {});
  EXPECT_TRUE(main_window().visible);
}

TEST_F(Notify, BadgeFollowsTheWaitingCount) {
  // Each frame gets a fresh first-frame flag. The empty on_main afterwards lets the badge update
  // land before it is read.
  auto frame = [&](const std::string& text) {
    std::thread([&] {
      bool first = true;
      notices::handle_frame(app(), text, first, std::nullopt);
    }).join();
    on_main([] {});
  };
  frame(R"({"kind":"waiting","count":12})");
  EXPECT_EQ(main_window().badge, "12");
  // The largest count the service can send is shown whole.
  frame(R"({"kind":"waiting","count":4294967295})");
  EXPECT_EQ(main_window().badge, "4294967295");
  frame(R"({"kind":"waiting","count":0})");
  // A count of zero clears the badge entirely rather than showing "0".
  EXPECT_EQ(main_window().badge, std::nullopt);
}

}  // namespace
