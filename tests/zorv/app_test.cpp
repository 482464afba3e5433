// The application class and its delegate, without running the loop: AppKit's
// calls are made by macsim's driver, and the events they deliver at once are
// caught by a recording handler installed in AppState.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "macsim/driver.hpp"
#include "tests/zorv/child.hpp"
#include "tests/zorv/loop_support.hpp"
#include "zorv/app.hpp"
#include "zorv/bridge/bridge.hpp"

namespace zorv::testing {
namespace {

namespace driver = macsim::driver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Recorder final : public EventHandler {
 public:
  explicit Recorder(std::vector<std::string>& out) : out_(out) {}
  std::string debug_text() const override { return "Recorder"; }
  void handle_nonuser_event(StaticEvent event, ControlFlow&) override {
    AppEvent mapped = std::move(event).map_nonuser_event<std::string>();
    out_.push_back(describe(mapped));
    // What a callback may do with a scale-factor change: pick another size.
    if (resize_to) {
      if (auto* w = std::get_if<AppEvent::WindowEvent>(&mapped.value)) {
        if (auto* s = std::get_if<WindowEvent::ScaleFactorChanged>(&w->event.value)) *s->new_inner_size = *resize_to;
      }
    }
  }
  void handle_user_events(ControlFlow&) override {}

  static inline std::optional<PhysicalSize<std::uint32_t>> resize_to;

 private:
  std::vector<std::string>& out_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver::reset();
    driver::use_virtual_clock();
    driver::add_screen(screen_of(NSMakeRect(0, 0, 1440, 900)));
    pool_.emplace();
    loop_.emplace();
    AppState::set_callback(std::make_unique<Recorder>(events_));
  }
  void TearDown() override {
    AppState::set_callback(nullptr);
    pool_.reset();
    // The application goes first: it does not own its delegate.
    driver::reset();
    loop_.reset();
  }

  id delegate() const { return loop_->delegate(); }

  // A window of a class that counts what reaches its sendEvent:.
  static id make_counting_window() {
    static Class cls = [] {
      Class c = objc_allocateClassPair(objc::cls<"NSWindow">(), "CountingWindow", 0);
      objc::add_ivar<long>(c, "received");
      objc::add_method(c, "sendEvent:", +[](id self, SEL cmd, id event) {
        ++objc::ivar<long>(self, "received");
        msg_send_super<void>(self, objc::cls<"NSWindow">(), cmd, event);
      });
      objc_registerClassPair(c);
      return c;
    }();
    id w = ns::window::init_with_content_rect(ns::object::alloc(cls), NSMakeRect(0, 0, 200, 100),
                                              NSWindowStyleMaskTitled, NSBackingStoreBuffered, NO);
    return ns::object::autorelease(w);
  }
  static long received(id window) { return objc::ivar<long>(window, "received"); }

  static id key_up(NSEventModifierFlags flags, id window) {
    return ns::event::key_event(NSEventTypeKeyUp, NSMakePoint(0, 0), flags, 0, ns::window::window_number(window),
                                nil, ns::string::make("q"), ns::string::make("q"), NO, 0x0c);
  }

  std::optional<objc::AutoreleasePool> pool_;
  std::optional<Loop> loop_;
  std::vector<std::string> events_;
};

TEST_F(AppTest, CommandKeyUpGoesToTheKeyWindowOnly) {
  id key = make_counting_window();
  id other = make_counting_window();
  ns::window::make_key_and_order_front(key, nil);
  ns::window::order_front(other, nil);
  ASSERT_EQ(ns::app::key_window(NSApp), key);

  // Aimed at the other window, Command+key-up still reaches only the key
  // window, exactly once: AppKit's own dispatch is skipped.
  ns::app::send_event(NSApp, key_up(NSEventModifierFlagCommand, other));
  EXPECT_EQ(received(key), 1);
  EXPECT_EQ(received(other), 0);

  // Without Command, AppKit dispatches it as usual.
  ns::app::send_event(NSApp, key_up(0, key));
  EXPECT_EQ(received(key), 2);

  // With no key window, it is dropped.
  ns::window::order_out(key, nil);
  ns::window::order_out(other, nil);
  ASSERT_EQ(ns::app::key_window(NSApp), nil);
  ns::app::send_event(NSApp, key_up(NSEventModifierFlagCommand, other));
  EXPECT_EQ(received(key), 2);
  EXPECT_EQ(received(other), 0);
}

TEST_F(AppTest, OpenedUrlsKeepThoseThatParseInOrder) {
  struct Case {
    std::vector<std::string> urls;
    std::string event;
  };
  const Case cases[] = {
      {{"ostrel://open?path=%2Fsettings"}, R"(Opened { urls: ["ostrel://open?path=%2Fsettings"] })"},
      {{"not a url"}, "Opened { urls: [] }"},
      {{"https://ostrelhq.com/a", "::", "ostrel://open?path=/b"},
       R"(Opened { urls: ["https://ostrelhq.com/a", "ostrel://open?path=/b"] })"},
      {{}, "Opened { urls: [] }"},
  };
  for (const auto& c : cases) {
    events_.clear();
    driver::open_urls(c.urls);
    EXPECT_THAT(events_, ElementsAre(c.event));
  }
}

TEST_F(AppTest, OnlyWebBrowsingActivitiesWithAUsableUrlAreOpened) {
  const std::string browsing = ns::string::to_std(NSUserActivityTypeBrowsingWeb);
  struct Case {
    std::string type;
    std::optional<std::string> url;
    bool accepted;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {browsing, "https://ostrelhq.com/x", true, {R"(Opened { urls: ["https://ostrelhq.com/x"] })"}},
      {browsing, std::nullopt, false, {}},
      {browsing, "http://", false, {}},
      {"com.example.handoff", "https://ostrelhq.com/x", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.url.value_or("(none)"));
    events_.clear();
    EXPECT_EQ(driver::continue_user_activity(c.type, c.url), c.accepted);
    EXPECT_EQ(events_, c.events);
  }
}

TEST_F(AppTest, ReopenDeliversAndAnswersTheVisibleWindowsFlag) {
  EXPECT_FALSE(driver::click_dock_icon());
  id window = make_counting_window();
  ns::window::order_front(window, nil);
  EXPECT_TRUE(driver::click_dock_icon());
  EXPECT_THAT(events_,
              ElementsAre("Reopen { has_visible_windows: false }", "Reopen { has_visible_windows: true }"));
}

TEST_F(AppTest, DelegateAnswersRestorableStateAndActivityTypes) {
  EXPECT_TRUE(msg_send<BOOL>(delegate(), objc::sel<"applicationSupportsSecureRestorableState:">(), NSApp));
  const SEL will_continue = objc::sel<"application:willContinueUserActivityWithType:">();
  EXPECT_TRUE(msg_send<BOOL>(delegate(), will_continue, NSApp, NSUserActivityTypeBrowsingWeb));
  EXPECT_FALSE(msg_send<BOOL>(delegate(), will_continue, NSApp, ns::string::make("com.example.handoff")));
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(AppTest, WillTerminateDeliversLoopDestroyedAndDropsTheHandler) {
  msg_send<void>(delegate(), objc::sel<"applicationWillTerminate:">(), nil);
  driver::click_dock_icon();  // no handler any more: lost
  EXPECT_THAT(events_, ElementsAre("LoopDestroyed"));
}

TEST_F(AppTest, ScaleFactorChangeIsCompletedAtDeliveryAndReadBack) {
  id window = make_counting_window();
  ns::window::set_content_size(window, NSMakeSize(400, 300));
  const NSUInteger references = ns::object::retain_count(window);
  const auto content_size = [window] {
    return ns::window::content_rect_for_frame_rect(window, ns::window::frame(window)).size;
  };
  const auto deliver = [window](LogicalSize<double> suggested, double scale) {
    AppState::handle_nonuser_event(
        QueuedEvent::EventProxy{DpiChangedProxy{ObjcRef::retain(window), suggested, scale}});
  };
  const std::string id_text = debug_string(WindowId::from_object(window));

  // The suggested logical size times the scale, rounded half away from zero.
  Recorder::resize_to.reset();
  deliver({400.25, 300.25}, 2.0);
  EXPECT_THAT(events_, ElementsAre("WindowEvent { window_id: " + id_text +
                                   ", event: ScaleFactorChanged { scale_factor: 2, new_inner_size: PhysicalSize { "
                                   "width: 801, height: 601 } } }"));
  EXPECT_TRUE(NSEqualSizes(content_size(), NSMakeSize(400, 300)));  // left alone: the callback kept the size

  // A size chosen by the callback becomes the window's content size, in points.
  Recorder::resize_to = PhysicalSize<std::uint32_t>{1000, 700};
  deliver({400, 300}, 2.0);
  EXPECT_TRUE(NSEqualSizes(content_size(), NSMakeSize(500, 350)));
  Recorder::resize_to.reset();

  // The proxy's reference to the window is given back after delivery.
  EXPECT_EQ(ns::object::retain_count(window), references);

  // A scale factor that is not a positive normal number is a broken invariant
  // (it poisons the shared state, hence a child process per value).
  for (double bad : {0.0, -1.0, 1e-310, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    const auto child = run_in_child([&](const Report& report) {
      try {
        deliver({400, 300}, bad);
        report.line("delivered");
      } catch (const Panic& e) {
        report.line(e.what());
      }
    });
    EXPECT_THAT(child.lines, ElementsAre("assertion failed: validate_scale_factor(scale_factor)")) << bad;
  }
}

TEST_F(AppTest, HidingTheDockIconWaitsAWholeSecondAfterShowingIt) {
  struct Case {
    double after_show;
    bool hides;
  };
  const Case cases[] = {{0.4, false}, {0.999, false}, {1.0, true}, {1.2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after_show);
    TearDown();
    SetUp();
    id window = make_counting_window();
    ASSERT_TRUE(ns::window::can_hide(window));

    set_dock_visibility(delegate(), true);
    driver::advance_clock(c.after_show);
    set_dock_visibility(delegate(), false);

    if (c.hides) {
      EXPECT_THAT(driver::process_transforms(),
                  ElementsAre(kProcessTransformToForegroundApplication, kProcessTransformToUIElementApplication));
      EXPECT_FALSE(ns::window::can_hide(window));
    } else {
      EXPECT_THAT(driver::process_transforms(), ElementsAre(kProcessTransformToForegroundApplication));
      EXPECT_TRUE(ns::window::can_hide(window));
    }
  }
}

TEST_F(AppTest, HidingWithoutAnEarlierShowHidesAtOnceAndKeepsTheShowTime) {
  set_dock_visibility(delegate(), false);
  EXPECT_THAT(driver::process_transforms(), ElementsAre(kProcessTransformToUIElementApplication));

  // A show, a hide that comes too early, then one that is late enough: the
  // early hide did not move the recorded show time.
  set_dock_visibility(delegate(), true);
  driver::advance_clock(0.6);
  set_dock_visibility(delegate(), false);
  driver::advance_clock(0.6);
  set_dock_visibility(delegate(), false);
  EXPECT_THAT(driver::process_transforms(),
              ElementsAre(kProcessTransformToUIElementApplication, kProcessTransformToForegroundApplication,
                          kProcessTransformToUIElementApplication));
}

}  // namespace
}  // namespace zorv::testing
