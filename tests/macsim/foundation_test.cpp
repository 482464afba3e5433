// Foundation classes: strings, collections, property lists, URLs, user
// activities, notifications and deferred performs.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "tests/macsim/fixture.hpp"

namespace {

using macsim_test::declare;
using macsim_test::Platform;
using macsim_test::trail;
namespace driver = macsim::driver;

// Uses Platform's reset, virtual clock and autorelease pool unchanged.
class Foundation : public Platform {};

TEST_F(Foundation, StringsKeepUtf8AndCountUtf16Units) {
  struct Case {
    const char* text;
    NSUInteger length;
  };
  // Lengths count UTF-16 units: é and each CJK character are one unit, the emoji is a surrogate
  // pair of two, so "a😀b" is 4.
  const Case cases[] = {{"", 0}, {"abc", 3}, {"é", 1}, {"中文", 2}, {"😀", 2}, {"a😀b", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    id s = ns::string::make(c.text);
    EXPECT_EQ(ns::string::to_std(s), c.text);
    EXPECT_EQ(ns::string::length(s), c.length);
  }
  // A null C string gives nil rather than an empty string.
  EXPECT_EQ(ns::string::with_utf8(nullptr), nil);
  EXPECT_TRUE(ns::string::is_equal_to_string(ns::string::make("x"), ns::string::with_utf8("x")));
  // isEqual: across a string and a number is false.
  EXPECT_FALSE(ns::object::is_equal(ns::string::make("x"), ns::number::with_integer(1)));
  EXPECT_EQ(CFStringGetLength(id_to_cfstring(ns::string::make("中文"))), 2);
  char small[3];
  // The buffer must also hold the terminator. "abc" needs 4 bytes and fails in 3; "ab" fits.
  EXPECT_FALSE(CFStringGetCString(id_to_cfstring(ns::string::make("abc")), small, 3, kCFStringEncodingUTF8));
  EXPECT_TRUE(CFStringGetCString(id_to_cfstring(ns::string::make("ab")), small, 3, kCFStringEncodingUTF8));
  EXPECT_STREQ(small, "ab");
}

TEST_F(Foundation, PathComponentsJoinWithOneSlash) {
  struct Case {
    const char* base;
    const char* part;
    const char* joined;
  };
  // A trailing slash on the base or a leading slash on the part collapses to one slash. An empty
  // base yields the part alone, and an empty part leaves the base unchanged.
  const Case cases[] = {{"/a/b", "c", "/a/b/c"}, {"/a/b/", "c", "/a/b/c"}, {"/a", "/c", "/a/c"},
                        {"/", "c", "/c"},         {"", "c", "c"},           {"/a", "", "/a"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ns::string::to_std(ns::string::append_path_component(ns::string::make(c.base), ns::string::make(c.part))),
              c.joined)
        << c.base << " + " << c.part;
  }
}

TEST_F(Foundation, ArraysEnumerateInOrderByIndexEnumeratorAndFastEnumerationPastOneBuffer) {
  std::vector<id> items;
  // Both the fast enumeration and the object enumerator must yield all 40 numbers in index order.
  for (int i = 0; i < 40; ++i) items.push_back(ns::number::with_integer(i));
  id a = ns::array::with_objects(items.data(), items.size());
  ASSERT_EQ(ns::array::count(a), 40u);
  EXPECT_EQ(ns::number::integer_value(ns::array::object_at_index(a, 39)), 39);

  std::vector<NSInteger> fast;
  ns::array::for_each(a, [&](id n) { fast.push_back(ns::number::integer_value(n)); });
  std::vector<NSInteger> by_enumerator;
  id e = ns::array::object_enumerator(a);
  for (id n; (n = ns::enumerator::next_object(e)) != nil;) by_enumerator.push_back(ns::number::integer_value(n));
  ASSERT_EQ(fast.size(), 40u);
  for (NSInteger i = 0; i < 40; ++i) EXPECT_EQ(fast[i], i);
  EXPECT_EQ(by_enumerator, fast);

  // An index one past the end aborts with the bounds message. EXPECT_DEATH runs it in a child,
  // using the threadsafe style set in the fixture.
  EXPECT_DEATH(ns::array::object_at_index(a, 40), R"(objectAtIndex:\]: index 40 beyond bounds \[0 .. 39\])");
}

TEST_F(Foundation, ArraysRetainTheirElementsUntilRemovedOrFreed) {
  // The live-object baseline is taken first so the test can prove the element is freed once the
  // array is gone.
  long live = driver::live_objects();
  id element = ns::object::create(objc::cls<"NSObject">());
  id m = ns::array::create_mutable();
  ns::array::add_object(m, element);
  ns::array::add_object(m, element);
  // After the creator's release, only the array's two insertions hold the element, so its retain
  // count is 2.
  ns::object::release(element);
  EXPECT_EQ(ns::object::retain_count(element), 2u);
  msg_send<void>(m, objc::sel("removeObjectAtIndex:"), NSUInteger{0});
  EXPECT_EQ(ns::object::retain_count(element), 1u);
  // Freeing the array releases the last reference and frees the element, bringing the live count
  // back to the baseline.
  ns::object::release(m);
  EXPECT_EQ(driver::live_objects(), live);
  // Inserting nil into a mutable array aborts with that message.
  EXPECT_DEATH(ns::array::add_object(ns::array::create_mutable(), nil), "attempt to insert nil");
}

TEST_F(Foundation, PropertyListFilesReadAsDictionariesAndUnreadableOnesAsNil) {
  // The directory name includes the process id so that concurrent test processes do not share
  // files; it is removed at the end.
  auto dir = std::filesystem::temp_directory_path() / ("macsim-plist-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const char* text) {
    std::ofstream(dir / name) << text;
    return ns::string::make((dir / name).string());
  };
  id info = write("info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>hotx</key><real>7.5</real>
  <key>hoty</key><integer>9</integer>
  <key>name</key><string>move</string>
  <key>on</key><true/>
  <key>list</key><array><integer>1</integer><integer>2</integer></array>
</dict>
</plist>)");
  // All 5 keys are read. The integer 9 also reads back as the double 9.0.
  id d = ns::dictionary::with_contents_of_file(info);
  ASSERT_NE(d, nil);
  EXPECT_EQ(ns::dictionary::count(d), 5u);
  EXPECT_EQ(ns::number::double_value(ns::dictionary::object_for_key(d, ns::string::make("hotx"))), 7.5);
  EXPECT_EQ(ns::number::double_value(ns::dictionary::object_for_key(d, ns::string::make("hoty"))), 9.0);
  EXPECT_EQ(ns::string::to_std(ns::dictionary::object_for_key(d, ns::string::make("name"))), "move");
  EXPECT_TRUE(ns::number::bool_value(ns::dictionary::object_for_key(d, ns::string::make("on"))));
  EXPECT_EQ(ns::array::count(ns::dictionary::object_for_key(d, ns::string::make("list"))), 2u);
  EXPECT_EQ(ns::dictionary::object_for_key(d, ns::string::make("absent")), nil);

  // Truncated XML, a plist whose root is an array, and a missing file all give nil instead of a
  // dictionary.
  EXPECT_EQ(ns::dictionary::with_contents_of_file(write("broken.plist", "<plist><dict><key>a</key>")), nil);
  EXPECT_EQ(ns::dictionary::with_contents_of_file(write("array.plist", "<plist><array/></plist>")), nil);
  EXPECT_EQ(ns::dictionary::with_contents_of_file(ns::string::make((dir / "missing.plist").string())), nil);
  std::filesystem::remove_all(dir);
}

TEST_F(Foundation, UrlWithStringRefusesTextsThatAreNotUrls) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Valid texts keep their exact text in absoluteString. A space, an invalid or truncated percent
  // escape, or a non-ASCII character makes with_string return nil.
  const Case cases[] = {{"ostrel://open?path=/x", true}, {"https://a.example/b%20c", true}, {"relative/path", true},
                        {"has space", false},            {"bad%zzescape", false},           {"trailing%2", false},
                        {"ünicode", false}};
  for (const auto& c : cases) {
    id u = ns::url::with_string(ns::string::make(c.text));
    EXPECT_EQ(u != nil, c.valid) << c.text;
    if (u != nil) {
      EXPECT_EQ(ns::string::to_std(ns::url::absolute_string(u)), c.text);
    }
  }
}

TEST_F(Foundation, UserActivitiesCarryTheirTypeAndWebPage) {
  id a = ns::user_activity::init_with_activity_type(ns::object::alloc(objc::cls<"NSUserActivity">()),
                                                    NSUserActivityTypeBrowsingWeb);
  EXPECT_TRUE(ns::string::is_equal_to_string(ns::user_activity::activity_type(a),
                                             ns::string::make("NSUserActivityTypeBrowsingWeb")));
  // The webpage URL is nil until it is set.
  EXPECT_EQ(ns::user_activity::webpage_url(a), nil);
  ns::user_activity::set_webpage_url(a, ns::url::with_string(ns::string::make("https://x.example/p")));
  EXPECT_EQ(ns::string::to_std(ns::url::absolute_string(ns::user_activity::webpage_url(a))), "https://x.example/p");
  ns::object::release(a);
}

// The class has an int ivar, tag. heard: appends "tag:name" to the trail, so tests can see which
// listener heard which notification and in what order.
Class listener() {
  return declare("FnListener", objc::cls<"NSObject">(), [](Class c) {
    objc::add_ivar<int>(c, "tag");
    objc::add_method(c, "heard:", +[](id self, SEL, id n) {
      trail().push_back(std::to_string(objc::ivar<int>(self, "tag")) + ":" +
                        ns::string::to_std(ns::notification::name(n)));
    });
  });
}

TEST_F(Foundation, NotificationsReachMatchingObserversInOrderAndForgetDeallocatedOnes) {
  id center = ns::notification_center::default_center();
  id sender = ns::object::create(objc::cls<"NSObject">());
  std::vector<id> listeners;
  for (int tag : {1, 2, 3}) {
    id l = ns::object::create(listener());
    objc::ivar<int>(l, "tag") = tag;
    listeners.push_back(l);
  }
  // Listener 1 hears Ping from any sender, listener 2 hears any name from sender, and listener 3
  // hears only Ping from sender.
  ns::notification_center::add_observer(center, listeners[0], objc::sel("heard:"), ns::string::make("Ping"), nil);
  ns::notification_center::add_observer(center, listeners[1], objc::sel("heard:"), nil, sender);
  ns::notification_center::add_observer(center, listeners[2], objc::sel("heard:"), ns::string::make("Ping"), sender);

  // Ping from sender reaches all three in registration order. Ping with no object reaches only
  // listener 1. Pong reaches only listener 2.
  ns::notification_center::post_notification_name(center, ns::string::make("Ping"), sender);
  ns::notification_center::post_notification_name(center, ns::string::make("Ping"), nil);
  ns::notification_center::post_notification_name(center, ns::string::make("Pong"), sender);
  EXPECT_EQ(trail(), std::vector<std::string>({"1:Ping", "2:Ping", "3:Ping", "1:Ping", "2:Pong"}));

  trail().clear();
  // Listener 1 is deallocated rather than removed, and listener 3 is removed explicitly; only
  // listener 2 still hears Ping.
  ns::object::release(listeners[0]);
  ns::notification_center::remove_observer(center, listeners[2]);
  ns::notification_center::post_notification_name(center, ns::string::make("Ping"), sender);
  EXPECT_EQ(trail(), std::vector<std::string>({"2:Ping"}));
  ns::object::release(listeners[1]);
  // Removing an observer does not release it, so the removed listener still needs this release.
  ns::object::release(listeners[2]);
  ns::object::release(sender);
}

TEST_F(Foundation, APerformAfterADelayWaitsForTheClockAndKeepsItsTargetAlive) {
  id l = ns::object::create(listener());
  objc::ivar<int>(l, "tag") = 5;
  id n = msg_send<id>(objc::cls<"NSNotification">(), objc::sel("notificationWithName:object:"),
                      ns::string::make("Later"), nil);
  // The perform is due 0.5 seconds later on the virtual clock.
  ns::object::perform_selector_after_delay(l, objc::sel("heard:"), n, 0.5);
  ns::object::release(l);  // the pending perform holds it
  // Running without advancing the clock leaves the perform pending, so the trail stays empty.
  driver::run_until_idle();
  EXPECT_TRUE(trail().empty());
  // Advancing exactly the delay makes the perform due on the next run.
  driver::advance_clock(0.5);
  driver::run_until_idle();
  EXPECT_EQ(trail(), std::vector<std::string>({"5:Later"}));
  // Advancing well past the delay does not repeat it.
  driver::advance_clock(10);
  driver::run_until_idle();
  EXPECT_EQ(trail().size(), 1u) << "a delayed perform runs once";
}

TEST_F(Foundation, PerformSelectorSendsMethodsWithOrWithoutAResult) {
  Class c = declare("FnPerform", objc::cls<"NSObject">(), [](Class c) {
    objc::add_method(c, "touch", +[](id, SEL) { trail().push_back("touched"); });
    // Added to the metaclass, so shared is a class method that returns the class itself.
    objc::add_method(object_getClass(c), "shared", +[](id self, SEL) { return self; });
  });
  trail().clear();
  id o = ns::object::create(c);
  // A void method sent through perform_selector yields nil.
  EXPECT_EQ(ns::object::perform_selector(o, objc::sel("touch")), nil);
  EXPECT_EQ(trail(), std::vector<std::string>({"touched"}));
  EXPECT_EQ(ns::object::perform_selector(c, objc::sel("shared")), reinterpret_cast<id>(c));
  ns::object::release(o);
}

}  // namespace
