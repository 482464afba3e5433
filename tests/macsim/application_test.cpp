// NSApplication and NSEvent: the shared application as an instance of the
// class it is sent to, `run` with launching, stopping and event order,
// dispatch to windows, the system's requests to the delegate, termination,
// activation, and the events the driver posts.
#include "tests/macsim/fixture.hpp"

namespace {

using macsim_test::declare;
using macsim_test::Platform;
using macsim_test::trail;
namespace driver = macsim::driver;

using Trail = std::vector<std::string>;

// Turns an event into a short trail entry. Only application-defined, key-down and key-up events
// get details, because reading characters or data1 from other event types aborts, as the last
// death tests show. A key-up with Command gets its own prefix so a test can show it reaching the
// application but no window. Every other event becomes "type:" plus its numeric type, so a left
// mouse-down appears as "type:1".
std::string describe(id event) {
  NSEventType type = ns::event::type(event);
  if (type == NSEventTypeApplicationDefined) return "app-defined:" + std::to_string(ns::event::data1(event));
  if (type == NSEventTypeKeyDown) return "key-down:" + ns::string::to_std(ns::event::characters(event));
  if (type == NSEventTypeKeyUp) {
    const bool command = (ns::event::modifier_flags(event) & NSEventModifierFlagCommand) != 0;
    return std::string(command ? "command-key-up:" : "key-up:") + ns::string::to_std(ns::event::characters(event));
  }
  return "type:" + std::to_string(type);
}

// The application subclass records every event it dispatches, then lets
// NSApplication dispatch it.
Class recording_app() {
  // The first test compares against a second call of this function, so repeated calls must give
  // back the same class.
  return declare("ApRecordingApp", objc::cls<"NSApplication">(), [](Class c) {
    objc::add_method(c, "sendEvent:", +[](id self, SEL s, id event) {
      trail().push_back("send " + describe(event));
      // Forwarding to NSApplication's own sendEvent: is what routes key and mouse events on to
      // windows. Without it, the window test would see only the "send" entries.
      msg_send_super<void>(self, objc::cls<"NSApplication">(), s, event);
    });
  });
}

Class recording_delegate() {
  return declare("ApDelegate", objc::cls<"NSObject">(), [](Class c) {
    objc::add_method(c, "applicationDidFinishLaunching:", +[](id, SEL, id n) {
      // The notification name goes into the entry so tests can check that launching posted
      // NSApplicationDidFinishLaunchingNotification.
      trail().push_back("launched:" + ns::string::to_std(ns::notification::name(n)));
    });
    objc::add_method(c, "application:openURLs:", +[](id, SEL, id app, id urls) {
      // The prefix records whether the sender was the shared application. The URLs follow in the
      // order given, each as its absolute string, including entries that are not well-formed, such
      // as "not a url".
      std::string s = app == NSApp ? "open" : "open-from-elsewhere";
      ns::array::for_each(urls, [&](id u) { s += " " + ns::string::to_std(ns::url::absolute_string(u)); });
      trail().push_back(s);
    });
    objc::add_method(c, "application:willContinueUserActivityWithType:", +[](id, SEL, id, id type) -> BOOL {
      trail().push_back("will-continue " + ns::string::to_std(type));
      // Answering YES lets the continue request follow, so in the trail each "will-continue" entry
      // comes right before its "continue" entry.
      return YES;
    });
    objc::add_method(c, "application:continueUserActivity:restorationHandler:",
                     +[](id, SEL, id, id activity, id handler) -> BOOL {
                       id url = ns::user_activity::webpage_url(activity);
                       trail().push_back("continue " + ns::string::to_std(ns::user_activity::activity_type(activity)) +
                                         " " + (url == nil ? "-" : ns::string::to_std(ns::url::absolute_string(url))) +
                                         (handler == nil ? "" : " with handler"));
                       return url != nil;
                     });
    objc::add_method(c, "applicationShouldHandleReopen:hasVisibleWindows:", +[](id, SEL, id, BOOL visible) -> BOOL {
      trail().push_back(visible ? "reopen visible" : "reopen hidden");
      // Echoing the visibility flag back makes driver::click_dock_icon return true exactly when
      // the application reported a visible window.
      return visible;
    });
    objc::add_method(c, "applicationWillTerminate:", +[](id, SEL, id) {
      trail().push_back("will terminate");
      // This is also written to stderr because the exit test runs terminate in a child process,
      // whose trail the parent cannot see; EXPECT_EXIT matches this text on stderr.
      std::fputs("will terminate\n", stderr);
    });
  });
}

class Application : public Platform {
 protected:
  void SetUp() override {
    Platform::SetUp();
    // Asking with the recording class makes every event dispatched in a test pass through its
    // sendEvent: into the trail.
    app_ = ns::app::shared_application(recording_app());
    delegate_ = ns::object::create(recording_delegate());
    ns::app::set_delegate(app_, delegate_);
  }
  void TearDown() override {
    // The fixture owns the delegate it created. Tests that install another delegate put this one
    // back before TearDown releases it.
    ns::object::release(delegate_);
    Platform::TearDown();
  }

  // Starts over with a shared application of another class.
  id restart_with(Class app_class) {
    // The delegate is detached first, so the new application has none. That is why tests that use
    // this see no "launched" entry in their trails.
    ns::app::set_delegate(app_, nil);
    driver::reset();
    driver::use_virtual_clock(1000);
    trail().clear();
    // After the reset, asking with a new class yields an instance of that class. Without a reset,
    // a second request returns the existing object, as the first test checks.
    app_ = ns::app::shared_application(app_class);
    return app_;
  }

  static id app_defined(NSInteger data1) {
    // Builds an application-defined event with no window. Its data1 is the tag that describe
    // prints as "app-defined:N".
    return ns::event::other_event(NSEventTypeApplicationDefined, {0, 0}, 0, 0, 0, nil, 0, data1, 0);
  }

  id app_ = nil;
  id delegate_ = nil;
};

TEST_F(Application, TheSharedApplicationIsAnInstanceOfTheClassItWasFirstAskedOf) {
  // Later requests, with or without a class, and NSApp all return this one object.
  EXPECT_EQ(object_getClass(app_), recording_app());
  EXPECT_EQ(ns::app::shared_application(), app_);
  EXPECT_EQ(ns::app::shared_application(recording_app()), app_);
  EXPECT_EQ(NSApp, app_);
  EXPECT_EQ(ns::app::delegate(app_), delegate_);
}

TEST_F(Application, RunLaunchesOnceThenDispatchesEventsUntilStoppedAndAnEventArrives) {
  // Each step runs when the loop goes idle. The app launches, key-down "a" is dispatched, the stop
  // is logged, and the loop keeps waiting. The third step's event is then dispatched, and only
  // after that does run return.
  driver::set_idle_script({
      [] { driver::key_down(0, "a", "a"); },
      [] {
        // stop: outside an event's dispatch takes effect after the next event.
        ns::app::stop(NSApp, nil);
        trail().push_back("stopped");
      },
      [] { ns::app::post_event(NSApp, app_defined(7), NO); },
  });
  ns::app::run(app_);
  EXPECT_EQ(trail(), Trail({"launched:NSApplicationDidFinishLaunchingNotification", "send key-down:a", "stopped",
                            "send app-defined:7"}));
  EXPECT_TRUE(driver::application_record().finished_launching);
  EXPECT_FALSE(ns::app::is_running(app_));

  trail().clear();
  // The trail shows driver::stop_application delivering an application-defined event with data 0.
  // No "launched" entry appears, because the app has already launched.
  driver::set_idle_script({[] { driver::stop_application(); }});
  ns::app::run(app_);
  EXPECT_EQ(trail(), Trail({"send app-defined:0"})) << "launching happens once per process";
}

TEST_F(Application, StopFromTheEndOfLaunchingEndsRunWithoutWaitingForAnEvent) {
  Class stopping = declare("ApStoppingDelegate", objc::cls<"NSObject">(), [](Class c) {
    objc::add_method(c, "applicationDidFinishLaunching:", +[](id, SEL, id) {
      // is_running is already true here, so the stop inside launching ends run before the loop
      // ever goes idle.
      trail().push_back(ns::app::is_running(NSApp) ? "launched while running" : "launched before running");
      ns::app::stop(NSApp, nil);
    });
  });
  id delegate = ns::object::create(stopping);
  ns::app::set_delegate(app_, delegate);
  // Only reached if run went on waiting: it then ends the run the usual way.
  driver::set_idle_script({[] {
    trail().push_back("waited for an event");
    driver::stop_application();
  }});
  ns::app::run(app_);
  EXPECT_EQ(trail(), Trail({"launched while running"}));
  EXPECT_FALSE(ns::app::is_running(app_));
  ns::app::set_delegate(app_, delegate_);
  ns::object::release(delegate);
}

TEST_F(Application, EventsPostedAtTheStartGoBeforeThoseWaiting) {
  ns::app::post_event(app_, app_defined(1), NO);
  ns::app::post_event(app_, app_defined(2), NO);
  // Posting at the start puts event 3 ahead of 1 and 2, which keep their posting order. Launching
  // still comes before any dispatch.
  ns::app::post_event(app_, app_defined(3), YES);
  EXPECT_EQ(driver::queued_events(), 3u);
  // The count returned matches the three events dispatched.
  EXPECT_EQ(driver::run_app_until_idle(), 3);
  EXPECT_EQ(trail(), Trail({"launched:NSApplicationDidFinishLaunchingNotification", "send app-defined:3",
                            "send app-defined:1", "send app-defined:2"}));
}

TEST_F(Application, EventsArriveAfterTheLoopWakesAndStopInsideDispatchEndsTheRunAfterThatEvent) {
  Class stopper = declare("ApStoppingApp", recording_app(), [](Class c) {
    objc::add_method(c, "sendEvent:", +[](id self, SEL s, id event) {
      // Super is called first, so the event is recorded before the stop made inside its dispatch.
      msg_send_super<void>(self, objc::cls<"ApRecordingApp">(), s, event);
      if (ns::event::type(event) == NSEventTypeKeyDown) ns::app::stop(self, nil);
    });
  });
  id app = restart_with(stopper);
  // Logs each time the main loop goes to sleep and each time it wakes. It repeats, so every sleep
  // is logged, not just the first.
  CFRunLoopObserverRef o = CFRunLoopObserverCreate(
      nullptr, kCFRunLoopBeforeWaiting | kCFRunLoopAfterWaiting, true, 0,
      +[](CFRunLoopObserverRef, CFRunLoopActivity a, void*) {
        trail().push_back(a == kCFRunLoopBeforeWaiting ? "waiting" : "woke");
      },
      nullptr);
  // Common modes make the observer fire in whatever mode run uses.
  CFRunLoopAddObserver(CFRunLoopGetMain(), o, kCFRunLoopCommonModes);
  // The loop sleeps once, the first step posts "s", and dispatching it stops the run. So the
  // second step never posts "d" and the queue ends empty.
  driver::set_idle_script({[] { driver::key_down(1, "s", "s"); }, [] { driver::key_down(2, "d", "d"); }});
  ns::app::run(app);
  EXPECT_EQ(trail(), Trail({"waiting", "woke", "send key-down:s"}));
  EXPECT_EQ(driver::queued_events(), 0u) << "the second step never ran";
  CFRelease(o);
}

TEST_F(Application, KeyEventsGoToTheKeyWindowAndMouseEventsToTheirOwnWindow) {
  Class window_class = declare("ApWindow", objc::cls<"NSWindow">(), [](Class c) {
    // Records without calling super, so each "got" entry marks exactly one delivery to a window.
    objc::add_method(c, "sendEvent:", +[](id self, SEL, id event) {
      trail().push_back(ns::string::to_std(ns::window::title(self)) + " got " + describe(event));
    });
  });
  auto make = [&](const char* title) {
    id w = ns::window::init_with_content_rect(ns::object::alloc(window_class), NSMakeRect(0, 0, 100, 100),
                                              NSWindowStyleMaskTitled, NSBackingStoreBuffered, NO);
    ns::window::set_title(w, ns::string::make(title));
    return w;
  };
  id front = make("front");
  id back = make("back");
  driver::key_down(3, "x", "x");
  // With no key window, the key-down reaches the application but no window.
  driver::run_app_until_idle();  // no key window yet: the key event goes nowhere
  ns::window::make_key_and_order_front(front, nil);
  driver::key_down(4, "y", "y");
  // Key-up while Command is held is not dispatched to any window.
  driver::key_up(4, "y", "y", NSEventModifierFlagCommand);
  driver::key_up(4, "y", "y");
  // A mouse event goes to the window it names, here the one that is not key. It shows up as
  // "type:1".
  driver::mouse_down(0, {5, 5}, back);
  // An application-defined event names no window, so only the application records it.
  driver::post_event(app_defined(9));
  driver::run_app_until_idle();
  EXPECT_EQ(trail(), Trail({"launched:NSApplicationDidFinishLaunchingNotification", "send key-down:x",
                            "send key-down:y", "front got key-down:y", "send command-key-up:y", "send key-up:y",
                            "front got key-up:y", "send type:1", "back got type:1", "send app-defined:9"}));
  EXPECT_EQ(ns::app::key_window(app_), front);
  EXPECT_EQ(ns::array::count(ns::app::windows(app_)), 2u);
  ns::window::close(front);
  ns::window::close(back);
  // Closing both windows empties the application's window list and clears the key window.
  EXPECT_EQ(ns::array::count(ns::app::windows(app_)), 0u);
  EXPECT_EQ(ns::app::key_window(app_), nil);
}

TEST_F(Application, TheCurrentEventIsTheOneBeingDispatched) {
  Class peeking = declare("ApPeekingApp", objc::cls<"NSApplication">(), [](Class c) {
    objc::add_method(c, "sendEvent:", +[](id self, SEL, id event) {
      // Does not call super, so the only entries are these comparisons.
      trail().push_back(ns::app::current_event(self) == event ? "current" : "other");
    });
  });
  id app = restart_with(peeking);
  driver::key_down(0, "a", "a");
  driver::key_up(0, "a", "a");
  driver::run_app_until_idle();
  EXPECT_EQ(trail(), Trail({"current", "current"}));
  // After the run, the current event is still the last one dispatched, the key-up.
  EXPECT_EQ(ns::event::type(ns::app::current_event(app)), NSEventTypeKeyUp);
}

TEST_F(Application, TheSystemsRequestsReachTheDelegateAtOnce) {
  // Each driver request calls the delegate before returning, with no run of the loop in between,
  // so the trail is complete without dispatching anything.
  driver::open_urls({"ostrel://open?path=/a", "not a url", "https://x.example/"});
  EXPECT_TRUE(driver::continue_user_activity("NSUserActivityTypeBrowsingWeb", "https://x.example/p"));
  EXPECT_FALSE(driver::continue_user_activity("com.example.other", std::nullopt));
  // With no windows at all, the reopen request reports hidden and the delegate answers NO.
  EXPECT_FALSE(driver::click_dock_icon());
  id w = ns::window::init_with_content_rect(ns::object::alloc(objc::cls<"NSWindow">()), NSMakeRect(0, 0, 10, 10),
                                            NSWindowStyleMaskTitled, NSBackingStoreBuffered, NO);
  ns::window::order_front(w, nil);
  EXPECT_TRUE(driver::click_dock_icon());
  ns::window::miniaturize(w, nil);
  EXPECT_FALSE(driver::click_dock_icon()) << "a minimised window is not visible";
  EXPECT_EQ(trail(), Trail({"open ostrel://open?path=/a not a url https://x.example/",
                            "will-continue NSUserActivityTypeBrowsingWeb",
                            "continue NSUserActivityTypeBrowsingWeb https://x.example/p",
                            "will-continue com.example.other", "continue com.example.other -", "reopen hidden",
                            "reopen visible", "reopen hidden"}));
  ns::window::close(w);
}

TEST_F(Application, TerminateAsksTheDelegateThenTellsItAndEndsTheProcess) {
  // The recording delegate has no applicationShouldTerminate:, and terminate goes ahead. It tells
  // the delegate and exits with status 0 in the child, while the parent's trail stays empty.
  EXPECT_EXIT(ns::app::terminate(app_, nil), ::testing::ExitedWithCode(0), "will terminate");

  Class refusing = declare("ApRefusingDelegate", recording_delegate(), [](Class c) {
    // Cancelling makes terminate return to its caller, with no willTerminate call and no exit.
    objc::add_method(c, "applicationShouldTerminate:", +[](id, SEL, id) { return NSTerminateCancel; });
  });
  id d = ns::object::create(refusing);
  ns::app::set_delegate(app_, d);
  ns::app::terminate(app_, nil);
  EXPECT_TRUE(trail().empty()) << "a cancelled termination returns without telling the delegate";
  ns::app::set_delegate(app_, delegate_);
  ns::object::release(d);
}

TEST_F(Application, ActivationPolicyActivationAndProcessTransformsAreRecorded) {
  EXPECT_TRUE(ns::app::set_activation_policy(app_, NSApplicationActivationPolicyAccessory));
  // An unknown policy value is rejected and leaves the accessory policy in place.
  EXPECT_FALSE(ns::app::set_activation_policy(app_, 7));
  EXPECT_EQ(ns::app::activation_policy(app_), NSApplicationActivationPolicyAccessory);
  EXPECT_FALSE(ns::app::is_active(app_));
  ns::app::activate_ignoring_other_apps(app_, YES);
  auto record = driver::application_record();
  EXPECT_TRUE(record.active);
  EXPECT_EQ(record.activations, 1);

  // Only the current process can be transformed. Process number 77 and transform value 3 both give
  // paramErr, and only the two successful transforms are recorded, in call order.
  ProcessSerialNumber current{0, kCurrentProcess};
  ProcessSerialNumber other{0, 77};
  EXPECT_EQ(TransformProcessType(&current, kProcessTransformToUIElementApplication), noErr);
  EXPECT_EQ(TransformProcessType(&current, kProcessTransformToForegroundApplication), noErr);
  EXPECT_EQ(TransformProcessType(&other, kProcessTransformToForegroundApplication), paramErr);
  EXPECT_EQ(TransformProcessType(&current, 3), paramErr);
  EXPECT_EQ(driver::process_transforms(),
            std::vector<ProcessApplicationTransformState>(
                {kProcessTransformToUIElementApplication, kProcessTransformToForegroundApplication}));
}

TEST_F(Application, DriverEventsCarryWhatTheyDescribe) {
  std::vector<id> events;
  Class keeper = declare("ApKeepingApp", objc::cls<"NSApplication">(), [](Class c) {
    objc::add_ivar<void*>(c, "sink");
    objc::add_method(c, "sendEvent:", +[](id self, SEL, id event) {
      // Each event is retained before the per-event autorelease pool drains, so it can be
      // inspected after the run; the loop at the end releases them.
      static_cast<std::vector<id>*>(objc::ivar<void*>(self, "sink"))->push_back(ns::object::retain(event));
    });
  });
  id app = restart_with(keeper);
  // The sink points at the test-local vector and is set before any event is dispatched.
  objc::ivar<void*>(app, "sink") = &events;
  // The window's origin of (100, 50) is what turns location x 11 into screen x 111 below.
  id w = ns::window::init_with_content_rect(ns::object::alloc(objc::cls<"NSWindow">()), NSMakeRect(100, 50, 200, 100),
                                            NSWindowStyleMaskBorderless, NSBackingStoreBuffered, NO);

  driver::mouse_move({10, 20}, 3, 0, w);
  // Button 1 makes this a right-mouse-down with a click count of 2.
  driver::mouse_down(1, {10, 20}, w, 2);
  // Button 1 is still held, so this move arrives as a right-mouse drag.
  driver::mouse_move({11, 21}, 1, 1, w);
  // After this release, no buttons are pressed, and the pointer sits at window x 11 + origin 100 =
  // screen x 111.
  driver::mouse_up(1, {11, 21}, w);
  driver::scroll(3, -2, true, NSEventPhaseMayBegin, {1, 1}, w);
  driver::flags_changed(0x38, NSEventModifierFlagShift);
  driver::key_down(0x0C, "q", "q", NSEventModifierFlagCommand, true);
  driver::run_app_until_idle();
  ASSERT_EQ(events.size(), 7u);

  EXPECT_EQ(ns::event::type(events[0]), NSEventTypeMouseMoved);
  EXPECT_EQ(ns::event::delta_x(events[0]), 3);
  EXPECT_EQ(ns::event::window(events[0]), w);
  EXPECT_EQ(ns::event::type(events[1]), NSEventTypeRightMouseDown);
  EXPECT_EQ(ns::event::button_number(events[1]), 1);
  EXPECT_EQ(ns::event::click_count(events[1]), 2);
  EXPECT_EQ(ns::event::type(events[2]), NSEventTypeRightMouseDragged) << "a move with a button held drags";
  EXPECT_EQ(ns::event::location_in_window(events[2]).y, 21);
  EXPECT_EQ(ns::event::type(events[3]), NSEventTypeRightMouseUp);
  EXPECT_EQ(ns::event::pressed_mouse_buttons(), 0u);
  EXPECT_EQ(ns::event::mouse_location().x, 111) << "the pointer in screen coordinates";
  EXPECT_EQ(ns::event::type(events[4]), NSEventTypeScrollWheel);
  EXPECT_EQ(ns::event::scrolling_delta_y(events[4]), -2);
  EXPECT_TRUE(ns::event::has_precise_scrolling_deltas(events[4]));
  EXPECT_EQ(ns::event::phase(events[4]), NSEventPhaseMayBegin);
  EXPECT_EQ(ns::event::type(events[5]), NSEventTypeFlagsChanged);
  EXPECT_EQ(ns::event::key_code(events[5]), 0x38);
  EXPECT_EQ(ns::event::modifier_flags(events[5]), NSEventModifierFlagShift);
  EXPECT_EQ(ns::event::key_code(events[6]), 0x0C);
  EXPECT_TRUE(ns::event::is_a_repeat(events[6]));
  EXPECT_EQ(ns::string::to_std(ns::event::characters_ignoring_modifiers(events[6])), "q");
  EXPECT_GT(ns::event::timestamp(events[6]), 0);

  // Asking a mouse-moved event (type 5) or a flags-changed event (type 12) for its characters
  // aborts with a message naming the method and the type. keyCode on a scroll event and data1 on a
  // mouse event abort the same way.
  EXPECT_DEATH(ns::event::characters(events[0]), R"(-\[NSEvent characters\]: not valid for an event of type 5)");
  EXPECT_DEATH(ns::event::characters(events[5]), "not valid for an event of type 12");
  EXPECT_DEATH(ns::event::key_code(events[4]), R"(keyCode\]: not valid)");
  EXPECT_DEATH(ns::event::data1(events[0]), R"(data1\]: not valid)");
  for (id e : events) ns::object::release(e);
  ns::window::close(w);
}

// A global counter, because the dealloc below is a captureless function that cannot capture a
// local.
int g_temporaries_freed = 0;

TEST_F(Application, ObjectsAutoreleasedWhileAnEventIsDispatchedAreFreedAfterIt) {
  Class temporary = declare("ApTemporary", objc::cls<"NSObject">(), [](Class c) {
    objc::add_method(c, "dealloc", +[](id self, SEL s) {
      ++g_temporaries_freed;
      msg_send_super<void>(self, objc::cls<"NSObject">(), s);
    });
  });
  (void)temporary;
  Class litter = declare("ApLitteringApp", objc::cls<"NSApplication">(), [](Class c) {
    objc::add_method(c, "sendEvent:", +[](id, SEL, id) {
      trail().push_back(std::to_string(g_temporaries_freed));
      // Five autoreleased objects per dispatch. The second dispatch already sees 5 freed, so the
      // pool is drained after each event, and both batches (10 objects) are gone after the run.
      for (int i = 0; i < 5; ++i) ns::object::autorelease(ns::object::create(objc::cls<"ApTemporary">()));
    });
  });
  restart_with(litter);
  // Reset after the restart because the counter is global and outlives each test.
  g_temporaries_freed = 0;
  driver::key_down(0, "a", "a");
  driver::key_down(0, "a", "a");
  driver::run_app_until_idle();
  EXPECT_EQ(trail(), Trail({"0", "5"})) << "the first event's temporaries were gone before the second";
  EXPECT_EQ(g_temporaries_freed, 10);
}

}  // namespace
