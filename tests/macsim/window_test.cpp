// NSWindow and NSView basics: frames and content rectangles, the key window
// and visibility, event routing to views and the first responder, frame
// notifications, and closing.
#include <functional>
#include <thread>

#include "tests/macsim/fixture.hpp"

namespace {

using macsim_test::declare;
using macsim_test::Platform;
using macsim_test::trail;
namespace driver = macsim::driver;

using Trail = std::vector<std::string>;

// Reads a window's title as a std::string. Every trail entry made by the delegate starts with it,
// which is why each window gets its own title.
std::string title_of(id window) { return ns::string::to_std(ns::window::title(window)); }

// Records the notifications the window code sends its delegate.
Class window_delegate() {
  // Declares an NSObject subclass in which all seven window notifications share one
  // implementation. The recorded entry is derived from the selector it was called with, so a new
  // notification only needs its name added to the list.
  return declare("WnDelegate", objc::cls<"NSObject">(), [](Class c) {
    for (const char* name : {"windowDidBecomeKey:", "windowDidResignKey:", "windowWillClose:", "windowDidMove:",
                             "windowDidResize:", "windowDidMiniaturize:", "windowDidDeminiaturize:"}) {
      objc::add_method(c, name, +[](id, SEL s, id n) {
        // "windowDidBecomeKey:" is recorded as "BecomeKey", "windowWillClose:" as "WillClose".
        std::string what = sel_getName(s);
        // Drops the six-character "window" prefix and the trailing colon: "windowDidMove:" has 14
        // characters, so substr(6, 7) leaves "DidMove".
        what = what.substr(6, what.size() - 7);
        // rfind from position 0 can only match at the start, so this is a prefix test. "DidMove"
        // becomes "Move", while "WillClose" keeps its "Will".
        if (what.rfind("Did", 0) == 0) what.erase(0, 3);
        // The notification's object is the window, so entries read as "<title> <event>", for
        // example "a ResignKey".
        trail().push_back(title_of(ns::notification::object(n)) + " " + what);
      });
    }
  });
}

// A view that records the events it is sent.
Class recording_view() {
  // Declares an NSView subclass with an int ivar "tag" that the tests set after init. It is the
  // only thing telling views apart in the trail, so each view in one test needs its own tag.
  return declare("WnView", objc::cls<"NSView">(), [](Class c) {
    objc::add_ivar<int>(c, "tag");
    for (const char* name : {"mouseDown:", "mouseUp:", "keyDown:", "scrollWheel:"}) {
      objc::add_method(c, name, +[](id self, SEL s, id) {
        // Records "view<tag> <selector>", e.g. "view3 mouseDown:" for the view tagged 3.
        trail().push_back("view" + std::to_string(objc::ivar<int>(self, "tag")) + " " + sel_getName(s));
      });
    }
    // This is not an event handler: the frame-notification test registers this selector with the
    // notification center as its observer callback.
    objc::add_method(c, "frameChanged:", +[](id self, SEL, id) {
      trail().push_back("view" + std::to_string(objc::ivar<int>(self, "tag")) + " frame changed");
    });
  });
}

// Each test gets a main screen, the shared application and one recording delegate. Windows built
// by make are remembered so that TearDown closes them. A test that closes or releases a window
// itself takes it out of windows_ first, so TearDown does not close it twice.
class Windows : public Platform {
 protected:
  void SetUp() override {
    Platform::SetUp();
    macsim_test::add_main_screen();
    // Created before any window, since the tests read NSApp for the key window and the window
    // list.
    ns::app::shared_application();
    delegate_ = ns::object::create(window_delegate());
  }
  void TearDown() override {
    // Windows are closed before the delegate is released, because closing sends windowWillClose:
    // and, for the key window, windowDidResignKey: to that delegate.
    for (id w : windows_) ns::window::close(w);
    ns::object::release(delegate_);
    Platform::TearDown();
  }

  // The content rect sets the content size, and the frame is derived from it by the style. The
  // title becomes the trail label, and every window shares the fixture's recording delegate.
  id make(const char* title, NSRect content, NSWindowStyleMask style = NSWindowStyleMaskTitled) {
    id w = ns::window::init_with_content_rect(ns::object::alloc(objc::cls<"NSWindow">()), content, style,
                                              NSBackingStoreBuffered, NO);
    ns::window::set_title(w, ns::string::make(title));
    ns::window::set_delegate(w, delegate_);
    windows_.push_back(w);
    return w;
  }

  id delegate_ = nil;
  std::vector<id> windows_;
};

TEST_F(Windows, ATitledWindowsFrameAddsATitleBarAboveItsContent) {
  struct Case {
    const char* name;
    NSWindowStyleMask style;
    CGFloat frame_height;
  };
  // A titled frame is 28 points taller than its 300-point content, for the title bar. Borderless
  // windows and full-size content views have a frame equal to their content.
  const Case cases[] = {
      {"titled", NSWindowStyleMaskTitled | NSWindowStyleMaskResizable, 328},
      {"borderless", NSWindowStyleMaskBorderless, 300},
      {"full-size content", NSWindowStyleMaskTitled | NSWindowStyleMaskFullSizeContentView, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id w = make(c.name, NSMakeRect(100, 100, 400, 300), c.style);
    NSRect f = ns::window::frame(w);
    EXPECT_TRUE(NSEqualRects(f, NSMakeRect(100, 100, 400, c.frame_height)));
    // content_rect_for_frame_rect undoes that for each style, giving back the rectangle passed to
    // make.
    EXPECT_TRUE(NSEqualRects(ns::window::content_rect_for_frame_rect(w, f), NSMakeRect(100, 100, 400, 300)));
    EXPECT_TRUE(NSEqualRects(ns::view::frame(ns::window::content_view(w)), NSMakeRect(0, 0, 400, 300)));
    EXPECT_EQ(ns::window::style_mask(w), c.style);
  }

  // The first case's window, titled and resizable, so its frame carries the 28-point title bar.
  id w = windows_.front();
  // Cleared so that only the notifications from the resize and moves below are compared.
  trail().clear();
  // Height 200 plus the 28-point title bar makes a 228 frame. The old top edge was 100 + 328 =
  // 428, so the origin moves to 428 − 228 = 200.
  ns::window::set_content_size(w, NSMakeSize(500, 200));
  EXPECT_TRUE(NSEqualRects(ns::window::frame(w), NSMakeRect(100, 200, 500, 228))) << "the top edge stays";
  EXPECT_TRUE(NSEqualRects(ns::view::frame(ns::window::content_view(w)), NSMakeRect(0, 0, 500, 200)));
  // The top-left point fixes the top edge, so the origin's y is 900 − 228 = 672.
  ns::window::set_frame_top_left_point(w, NSMakePoint(0, 900));
  EXPECT_TRUE(NSEqualRects(ns::window::frame(w), NSMakeRect(0, 672, 500, 228)));
  // The content-size change altered both the size and the origin, so it posts a resize and a move.
  // The top-left change posts only a move.
  EXPECT_EQ(trail(), Trail({"titled Resize", "titled Move", "titled Move"}));
  ns::window::center(w);
  // The visible frame is 1440 by 875, so x = (1440 − 500) / 2 = 470 and y = (875 − 228) / 2 =
  // 323.5.
  EXPECT_TRUE(NSEqualRects(ns::window::frame(w), NSMakeRect(470, 323.5, 500, 228))) << "centred in the visible frame";
}

TEST_F(Windows, AStyleChangeKeepsTheFrameAndResizesTheContent) {
  id w = make("w", NSMakeRect(100, 100, 400, 300), NSWindowStyleMaskTitled | NSWindowStyleMaskResizable);
  // Asserted rather than expected, because the check for nil below only means something if the
  // title bar had a close button.
  ASSERT_NE(ns::window::standard_window_button(w, NSWindowCloseButton), nil);
  // Dropping the title bar keeps the 400 x 328 frame, so the content view grows to fill all of it.
  ns::window::set_style_mask(w, NSWindowStyleMaskResizable);
  EXPECT_TRUE(NSEqualRects(ns::window::frame(w), NSMakeRect(100, 100, 400, 328)));
  EXPECT_TRUE(NSEqualRects(ns::view::frame(ns::window::content_view(w)), NSMakeRect(0, 0, 400, 328)));
  EXPECT_EQ(ns::window::standard_window_button(w, NSWindowCloseButton), nil) << "no title bar, no buttons";
  // Restoring the title bar takes the 28 points back from the content, which returns to 300.
  ns::window::set_style_mask(w, NSWindowStyleMaskTitled);
  EXPECT_TRUE(NSEqualRects(ns::view::frame(ns::window::content_view(w)), NSMakeRect(0, 0, 400, 300)));
  // The style lacks NSWindowStyleMaskClosable, so the button comes back with the title bar but is
  // disabled.
  EXPECT_FALSE(ns::button::is_enabled(ns::window::standard_window_button(w, NSWindowCloseButton)))
      << "not closable: the close button takes no clicks";
}

TEST_F(Windows, TheCloseButtonAsksTheDelegateAndZoomStaysWithinTheMaximum) {
  // A delegate that records being asked and then refuses, so pressing the close button must leave
  // the window open.
  Class refusing = declare("WnRefusingDelegate", objc::cls<"NSObject">(), [](Class c) {
    objc::add_method(c, "windowShouldClose:", +[](id, SEL, id) -> BOOL {
      trail().push_back("asked");
      return NO;
    });
  });
  id w = make("w", NSMakeRect(100, 100, 400, 300),
              NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskResizable);
  ns::window::set_released_when_closed(w, NO);  // kept for reading after it closed
  id d = ns::object::create(refusing);
  ns::window::set_delegate(w, d);
  trail().clear();
  // press_window_button reports true here even though the close is refused.
  EXPECT_TRUE(driver::press_window_button(w, NSWindowCloseButton));
  EXPECT_EQ(trail(), Trail({"asked"}));
  EXPECT_FALSE(driver::window_record(w).closed);
  // The window is pointed back at the recording delegate before d is released, so the window is
  // not left with the released object as its delegate.
  ns::window::set_delegate(w, delegate_);
  ns::object::release(d);

  // With a maximum of 800 x 600, the zoom stops short of the 1440 x 875 visible frame. Keeping the
  // top at 875 puts the origin's y at 875 − 600 = 275.
  ns::window::set_max_size(w, NSMakeSize(800, 600));
  ns::window::zoom(w, nil);
  EXPECT_TRUE(NSEqualRects(ns::window::frame(w), NSMakeRect(0, 275, 800, 600)));
  // The user asks for a width of 2000, which the maximum cuts to 800. The height of 100 is within
  // bounds and kept.
  driver::resize_by_user(w, NSMakeSize(2000, 100));
  EXPECT_TRUE(NSEqualSizes(ns::window::frame(w).size, NSMakeSize(800, 100)));

  // The recording delegate has no windowShouldClose:, so this press closes the window.
  driver::press_window_button(w, NSWindowCloseButton);
  EXPECT_TRUE(driver::window_record(w).closed);
  // The window is already closed, so TearDown must not close it again. Because
  // released_when_closed is NO, the test drops the last reference itself.
  windows_.clear();
  ns::object::release(w);
}

TEST_F(Windows, OneWindowIsKeyAtATimeAndHiddenOrMinimisedWindowsLoseIt) {
  id a = make("a", NSMakeRect(0, 0, 100, 100));
  id b = make("b", NSMakeRect(0, 0, 100, 100));
  id bare = make("bare", NSMakeRect(0, 0, 100, 100), NSWindowStyleMaskBorderless);
  // A new window starts hidden. make_key_and_order_front shows it and, where the window allows,
  // makes it key.
  EXPECT_FALSE(ns::window::is_visible(a));
  ns::window::make_key_and_order_front(a, nil);
  ns::window::make_key_and_order_front(b, nil);
  // The borderless window is shown but cannot become key, so b stays key and nothing is posted.
  ns::window::make_key_and_order_front(bare, nil);
  EXPECT_TRUE(ns::window::is_visible(bare));
  EXPECT_TRUE(ns::window::is_key_window(b)) << "a borderless window cannot become key";
  ns::window::order_out(b, nil);
  EXPECT_FALSE(ns::window::is_visible(b));
  // Ordering the key window out leaves no key window; key is not handed to a, even though a is
  // still visible.
  EXPECT_EQ(ns::app::key_window(NSApp), nil);
  ns::window::make_key_and_order_front(a, nil);
  // Miniaturizing hides the window and takes key from it, posting ResignKey before Miniaturize.
  ns::window::miniaturize(a, nil);
  EXPECT_TRUE(ns::window::is_miniaturized(a));
  EXPECT_FALSE(ns::window::is_visible(a));
  ns::window::deminiaturize(a, nil);
  EXPECT_TRUE(ns::window::is_visible(a));
  // Deminiaturizing shows the window again but does not make it key.
  EXPECT_FALSE(ns::window::is_key_window(a));
  EXPECT_EQ(trail(), Trail({"a BecomeKey", "a ResignKey", "b BecomeKey", "b ResignKey", "a BecomeKey",
                            "a ResignKey", "a Miniaturize", "a Deminiaturize"}));

  // Overriding canBecomeKeyWindow is enough to let a borderless window become key.
  Class keyable = declare("WnKeyable", objc::cls<"NSWindow">(), [](Class c) {
    objc::add_method(c, "canBecomeKeyWindow", +[](id, SEL) -> BOOL { return YES; });
  });
  // Built without make, so it has no title or delegate and adds nothing to the trail. It is pushed
  // onto windows_ only so that TearDown closes it.
  id k = ns::window::init_with_content_rect(ns::object::alloc(keyable), NSMakeRect(0, 0, 10, 10),
                                            NSWindowStyleMaskBorderless, NSBackingStoreBuffered, NO);
  windows_.push_back(k);
  ns::window::make_key_and_order_front(k, nil);
  EXPECT_TRUE(ns::window::is_key_window(k)) << "an override decides";
}

TEST_F(Windows, MouseEventsReachTheDeepestViewUnderThePointerAndKeysTheFirstResponder) {
  id w = make("w", NSMakeRect(0, 0, 200, 200));
  id content = ns::view::init_with_frame(ns::object::alloc(recording_view()), NSMakeRect(0, 0, 200, 200));
  objc::ivar<int>(content, "tag") = 1;
  id inner = ns::view::init_with_frame(ns::object::alloc(recording_view()), NSMakeRect(10, 10, 50, 50));
  objc::ivar<int>(inner, "tag") = 2;
  id deep = ns::view::init_with_frame(ns::object::alloc(recording_view()), NSMakeRect(5, 5, 10, 10));
  objc::ivar<int>(deep, "tag") = 3;
  // Frames are in the superview's coordinates: deep sits at (5, 5) in inner, which sits at (10,
  // 10) in content, so deep's origin is at (15, 15) in the window.
  ns::view::add_subview(inner, deep);
  ns::view::add_subview(content, inner);
  ns::window::set_content_view(w, content);
  // The test drops its own references once the views are in the window's hierarchy, where w still
  // reaches them.
  for (id v : {content, inner, deep}) ns::object::release(v);
  EXPECT_EQ(ns::view::window(deep), w);
  // The responder chain runs from a view up through its superviews and ends at the window.
  EXPECT_EQ(ns::responder::next_responder(deep), inner);
  EXPECT_EQ(ns::responder::next_responder(content), w);
  // Converting from nil means converting from window coordinates: (17, 18) minus deep's window
  // origin (15, 15) gives (2, 3).
  NSPoint p = ns::view::convert_point_from_view(deep, NSMakePoint(17, 18), nil);
  EXPECT_EQ(p.x, 2);
  EXPECT_EQ(p.y, 3);

  // (17, 18) lies inside deep, the deepest view containing it, so deep gets the press.
  driver::mouse_down(0, {17, 18}, w);  // inside deep
  driver::mouse_up(0, {150, 150}, w);  // released elsewhere: goes where the press went
  // (150, 150) is outside inner, which covers 10 to 60, so the scroll goes to content.
  driver::scroll(0, 1, false, NSEventPhaseNone, {150, 150}, w);
  driver::key_down(0, "a", "a");
  // Delivers the queued events while the window is still its own first responder, so this first
  // key press is dropped.
  driver::run_app_until_idle();
  ns::window::make_first_responder(w, inner);
  driver::key_down(0, "a", "a");
  driver::run_app_until_idle();
  // w becomes key before any view sees an event, although the test never orders it front.
  EXPECT_EQ(trail(), Trail({"w BecomeKey", "view3 mouseDown:", "view3 mouseUp:", "view1 scrollWheel:",
                            "view2 keyDown:"}))
      << "a key press without a first responder goes to the window, which ignores it";
}

TEST_F(Windows, ViewsPostFrameChangesOnlyWhenAskedTo) {
  id v = ns::view::init_with_frame(ns::object::alloc(recording_view()), NSMakeRect(0, 0, 10, 10));
  objc::ivar<int>(v, "tag") = 4;
  // v observes its own frame notifications through frameChanged:, which records "view4 frame
  // changed".
  ns::notification_center::add_observer(ns::notification_center::default_center(), v, objc::sel("frameChanged:"),
                                        NSViewFrameDidChangeNotification, v);
  // Posting is off at this point, so this change records nothing.
  ns::view::set_frame_size(v, NSMakeSize(20, 20));
  msg_send<void>(v, objc::sel("setPostsFrameChangedNotifications:"), YES);
  ns::view::set_frame_size(v, NSMakeSize(30, 30));
  // The same size again leaves the frame unchanged, so nothing is posted.
  ns::view::set_frame_size(v, NSMakeSize(30, 30));
  // A move alone is also a frame change and posts the second entry.
  ns::view::set_frame_origin(v, NSMakePoint(1, 1));
  EXPECT_EQ(trail(), Trail({"view4 frame changed", "view4 frame changed"})) << "unchanged frames post nothing";
  // The bounds keep a zero origin and follow the frame size, while the frame's origin moved to (1,
  // 1).
  EXPECT_TRUE(NSEqualRects(ns::view::bounds(v), NSMakeRect(0, 0, 30, 30)));
  ns::object::release(v);
}

TEST_F(Windows, ClosingTellsTheDelegateLeavesTheWindowListAndReleasesWhenAsked) {
  // Counted now so the end of the test can show that every object made here has been freed.
  long live = driver::live_objects();
  id kept;
  {
    // The pool collects objects autoreleased while the windows are made, shown and closed, so they
    // are freed before the count is compared.
    objc::AutoreleasePool pool;
    kept = make("kept", NSMakeRect(0, 0, 10, 10));
    // Removed at once because the test closes both windows itself.
    windows_.clear();
    ns::window::set_released_when_closed(kept, NO);
    id gone = make("gone", NSMakeRect(0, 0, 10, 10));
    windows_.clear();
    ns::window::make_key_and_order_front(gone, nil);
    // The list holds both windows, although kept was never ordered front.
    EXPECT_EQ(ns::array::count(ns::app::windows(NSApp)), 2u);
    // gone is still released when closed, so closing drops the reference that make created.
    ns::window::close(gone);
    ns::window::close(kept);
    EXPECT_EQ(ns::array::count(ns::app::windows(NSApp)), 0u);
  }
  // Closing the key window sends WillClose before ResignKey. kept was never key, so it gets only
  // WillClose.
  EXPECT_EQ(trail(), Trail({"gone BecomeKey", "gone WillClose", "gone ResignKey", "kept WillClose"}));
  // After the pool drains, the reference from creation is the only one left.
  EXPECT_EQ(ns::object::retain_count(kept), 1u) << "not released when closed";
  ns::object::release(kept);
  EXPECT_EQ(driver::live_objects(), live);
}

// A text client that records what the input system hands it.
Class text_client() {
  // A view that accepts first responder and hands each key press to interpret_key_events. The
  // input system then calls back insertText:replacementRange:,
  // setMarkedText:selectedRange:replacementRange: or doCommandBySelector:, each of which records
  // what it received. The view also records mouse entered and exited events for the tracking-rect
  // test.
  return declare("WnTextClient", objc::cls<"NSView">(), [](Class c) {
    objc::add_method(c, "acceptsFirstResponder", +[](id, SEL) -> BOOL { return YES; });
    objc::add_method(c, "keyDown:", +[](id self, SEL, id event) {
      ns::view::interpret_key_events(self, ns::array::with_objects({event}));
    });
    objc::add_method(c, "insertText:replacementRange:", +[](id, SEL, id text, NSRange) {
      // The input method can insert an attributed string, and that case is recorded apart from
      // plain text.
      const bool attributed = ns::object::is_kind_of_class(text, objc::cls<"NSAttributedString">());
      trail().push_back(std::string(attributed ? "insert attributed " : "insert ") +
                        ns::string::to_std(attributed ? ns::attributed_string::string(text) : text));
    });
    objc::add_method(c, "setMarkedText:selectedRange:replacementRange:", +[](id, SEL, id text, NSRange, NSRange) {
      trail().push_back("mark " + ns::string::to_std(text));
    });
    objc::add_method(c, "doCommandBySelector:", +[](id, SEL, SEL command) {
      trail().push_back(std::string("command ") + sel_getName(command));
    });
    objc::add_method(c, "cancelOperation:", +[](id, SEL, id) { trail().push_back("cancelOperation:"); });
    objc::add_method(c, "mouseEntered:", +[](id, SEL, id) { trail().push_back("entered"); });
    objc::add_method(c, "mouseExited:", +[](id, SEL, id) { trail().push_back("exited"); });
  });
}

TEST_F(Windows, TheInputMethodTypesMarksOrDeclinesAndCommandPeriodCancels) {
  id w = make("w", NSMakeRect(0, 0, 200, 100));
  id client = ns::view::init_with_frame(ns::object::alloc(text_client()), NSMakeRect(0, 0, 200, 100));
  ns::window::set_content_view(w, client);
  // A context made with the view as its client becomes the one the view reports as its input
  // context.
  id context = ns::text_input_context::init_with_client(ns::object::alloc(objc::cls<"NSTextInputContext">()), client);
  ASSERT_EQ(ns::view::input_context(client), context);
  // The client must be first responder for key presses to reach its keyDown:.
  ns::window::make_first_responder(w, client);
  ns::window::make_key_and_order_front(w, nil);
  trail().clear();

  // With no script, each key goes through its key binding: a plain character is inserted, the
  // arrow becomes moveLeft:, return becomes insertNewline:, and control-a arrives as noop:.
  driver::key_down(0x00, "a", "a", 0, false, w);
  driver::key_down(0x7B, "\xEF\x9C\x82", "\xEF\x9C\x82", 0, false, w);  // the left arrow's function-key character
  driver::key_down(0x24, "\r", "\r", 0, false, w);
  driver::key_down(0x00, "\x01", "a", NSEventModifierFlagControl, false, w);
  driver::run_app_until_idle();  // the script applies to the key presses that follow
  // Each step is used by one of the next three key presses, in order. The first shows "k" as
  // marked text, the second inserts "ka", which the client records as attributed, and the third is
  // declined and arrives as the command moveUp:.
  driver::script_input_method({driver::ImeStep{driver::ImeStep::Kind::Mark, "k"},
                               driver::ImeStep{driver::ImeStep::Kind::Insert, "ka", true},
                               driver::ImeStep{driver::ImeStep::Kind::Decline, "moveUp:"}});
  driver::key_down(0x28, "k", "k", 0, false, w);
  driver::key_down(0x00, "a", "a", 0, false, w);
  driver::key_down(0x00, "a", "a", 0, false, w);
  // Command-period reaches the client as a direct cancelOperation: call rather than through
  // doCommandBySelector:.
  driver::key_down(0x2F, ".", ".", NSEventModifierFlagCommand, false, w);
  driver::run_app_until_idle();
  EXPECT_EQ(trail(), Trail({"insert a", "command moveLeft:", "command insertNewline:", "command noop:", "mark k",
                            "insert attributed ka", "command moveUp:", "cancelOperation:"}));

  ns::text_input_context::discard_marked_text(context);
  // The driver counts discards per client, so this one call makes the count 1.
  EXPECT_EQ(driver::discarded_marked_text(client), 1);
  ns::object::release(context);
  ns::object::release(client);
}

TEST_F(Windows, PointerMotionCrossingATrackingRectangleEntersAndExits) {
  id w = make("w", NSMakeRect(0, 0, 200, 100));
  id owner = ns::view::init_with_frame(ns::object::alloc(text_client()), NSMakeRect(0, 0, 200, 100));
  ns::window::set_content_view(w, owner);
  // The rect covers x 50 to 100 and y 0 to 50 in owner's coordinates, and owner is told when the
  // pointer crosses its edge.
  const NSTrackingRectTag tag = ns::view::add_tracking_rect(owner, NSMakeRect(50, 0, 50, 50), owner, nullptr, NO);
  trail().clear();
  // (10, 10) is outside; (60, 10) enters; (70, 20) stays inside and posts nothing; (60, 60) exits
  // above; (60, 40) enters again.
  for (NSPoint p : {NSPoint{10, 10}, NSPoint{60, 10}, NSPoint{70, 20}, NSPoint{60, 60}, NSPoint{60, 40}}) {
    driver::mouse_move(p, 0, 0, w);
  }
  driver::run_app_until_idle();
  EXPECT_EQ(trail(), Trail({"entered", "exited", "entered"}));
  ns::view::remove_tracking_rect(owner, tag);
  EXPECT_TRUE(driver::tracking_rects(owner).empty());
  // Once the rect is removed, moving back to (10, 10) would leave it but adds no entry, so the
  // trail keeps its three.
  driver::mouse_move(NSPoint{10, 10}, 0, 0, w);
  driver::run_app_until_idle();
  EXPECT_EQ(trail().size(), 3u);
  ns::object::release(owner);
}


TEST_F(Windows, ZoomedMeansTheFrameIsTheStandardFrame) {
  // The standard frame: the visible part of the 1440 x 900 screen, below its menu bar.
  const NSRect standard = NSMakeRect(0, 0, 1440, 875);
  id w = make("w", NSMakeRect(100, 100, 400, 300), NSWindowStyleMaskTitled | NSWindowStyleMaskResizable);
  // The frame before any zoom, 400 x 328 with the title bar. It is compared at the end to show
  // that zooming back does not restore it.
  const NSRect user = ns::window::frame(w);
  EXPECT_FALSE(ns::window::is_zoomed(w));
  ns::window::zoom(w, nil);
  EXPECT_TRUE(NSEqualRects(ns::window::frame(w), standard));
  EXPECT_TRUE(ns::window::is_zoomed(w));

  // The user's resize leaves a 300 x 200 frame whose top stays at 875, so its origin's y is 675.
  driver::resize_by_user(w, NSMakeSize(300, 200));
  EXPECT_FALSE(ns::window::is_zoomed(w)) << "resized by the user: no longer at the standard frame";
  // is_zoomed depends only on the frame, so after the resize a zoom goes to the standard frame
  // again.
  ns::window::zoom(w, nil);
  EXPECT_TRUE(NSEqualRects(ns::window::frame(w), standard)) << "zooms again rather than going back";
  // From the standard frame, zoom restores the frame the window had before the last zoom, which is
  // the resized one, not the one from make.
  ns::window::zoom(w, nil);
  EXPECT_TRUE(NSEqualRects(ns::window::frame(w), NSMakeRect(0, 675, 300, 200))) << "back to the user's frame";
  EXPECT_FALSE(NSEqualRects(ns::window::frame(w), user));

  // Reaching the standard frame through set_frame alone is enough to make is_zoomed true.
  ns::window::set_frame(w, standard, NO);
  EXPECT_TRUE(ns::window::is_zoomed(w)) << "at the standard frame without a zoom";
}

TEST_F(Windows, TheFullScreenBitChangesOnlyDuringAFullScreenTransition) {
  id w = make("w", NSMakeRect(100, 100, 400, 300), NSWindowStyleMaskTitled | NSWindowStyleMaskResizable);
  // EXPECT_DEATH runs the call in a child process, so the window in this process keeps its style
  // for the steps below.
  EXPECT_DEATH(ns::window::set_style_mask(w, NSWindowStyleMaskTitled | NSWindowStyleMaskFullScreen),
               R"(setStyleMask:\] changed the full-screen bit outside a full-screen transition)");

  ns::window::make_key_and_order_front(w, nil);
  // Starts the transition. The driver's clock must pass the animation's length, and the app must
  // run, before the window is full screen.
  msg_send<void>(w, objc::sel<"toggleFullScreen:">(), nil);
  driver::advance_clock(driver::kFullScreenAnimationSeconds);
  driver::run_app_until_idle();  // the animation ends
  ASSERT_EQ(driver::full_screen_record(w).phase, driver::FullScreenPhase::FullScreen);
  // The transition itself set the full-screen bit.
  ASSERT_NE(ns::window::style_mask(w) & NSWindowStyleMaskFullScreen, 0u);
  EXPECT_DEATH(ns::window::set_style_mask(w, NSWindowStyleMaskTitled | NSWindowStyleMaskResizable),
               "changed the full-screen bit outside a full-screen transition");
  // Keeping the bit set while dropping Resizable is allowed.
  ns::window::set_style_mask(w, NSWindowStyleMaskTitled | NSWindowStyleMaskFullScreen);
  EXPECT_EQ(ns::window::style_mask(w), NSWindowStyleMaskTitled | NSWindowStyleMaskFullScreen)
      << "other bits change freely while the full-screen bit stays";
}

TEST_F(Windows, GainingOrLosingTheTitleBarLosesTheFirstResponder) {
  struct Case {
    const char* name;
    NSWindowStyleMask from, to;
    bool kept;
  };
  // Cases where NSWindowStyleMaskTitled changes lose the first responder to the window; cases that
  // change only other bits keep it.
  const Case cases[] = {
      {"titled to borderless", NSWindowStyleMaskTitled | NSWindowStyleMaskResizable, NSWindowStyleMaskResizable, false},
      {"borderless to titled", NSWindowStyleMaskBorderless, NSWindowStyleMaskTitled, false},
      {"titled, resizable added", NSWindowStyleMaskTitled, NSWindowStyleMaskTitled | NSWindowStyleMaskResizable, true},
      {"borderless, resizable added", NSWindowStyleMaskBorderless, NSWindowStyleMaskResizable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id w = make(c.name, NSMakeRect(0, 0, 200, 100), c.from);
    id client = ns::view::init_with_frame(ns::object::alloc(text_client()), NSMakeRect(0, 0, 200, 100));
    ns::window::set_content_view(w, client);
    // The window's content view keeps client, so it can still be compared after this release.
    ns::object::release(client);
    // Asserted because the expectation below relies on client having been first responder.
    ASSERT_TRUE(ns::window::make_first_responder(w, client));
    ns::window::set_style_mask(w, c.to);
    EXPECT_EQ(ns::window::first_responder(w), c.kept ? client : w);
  }
}

// Each of these, run on a thread other than the main one, stops the process
// with the message.
TEST_F(Windows, WindowsViewsAndInputContextsStopWhenUsedOffTheMainThread) {
  // A subclass with its own method shows that the main-thread check also covers methods NSView
  // does not define.
  Class own_view = declare("WnOwnView", objc::cls<"NSView">(), [](Class c) {
    objc::add_method(c, "ownMethod", +[](id, SEL) {});
  });
  id w = make("w", NSMakeRect(0, 0, 200, 100));
  id view = ns::view::init_with_frame(ns::object::alloc(own_view), NSMakeRect(0, 0, 200, 100));
  ns::window::set_content_view(w, view);
  id context = ns::text_input_context::init_with_client(ns::object::alloc(objc::cls<"NSTextInputContext">()), view);
  id second = make("second", NSMakeRect(0, 0, 10, 10));  // its only reference goes to the other thread
  // Removed so that TearDown does not close it; the test closes it at the end.
  windows_.pop_back();

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // Each message is a regular expression. Addresses in the release messages vary, so they match as
  // 0x followed by hex digits.
  const Case cases[] = {
      {"a window's method", [w] { ns::window::frame(w); }, R"(-\[NSWindow frame\] called off the main thread)"},
      {"a view's method", [view] { ns::view::set_hidden(view, YES); },
       R"(-\[WnOwnView setHidden:\] called off the main thread)"},
      {"a subclass's own method", [view] { msg_send<void>(view, objc::sel("ownMethod")); },
       R"(-\[WnOwnView ownMethod\] called off the main thread)"},
      {"an input context's method", [context] { ns::text_input_context::discard_marked_text(context); },
       R"(-\[NSTextInputContext discardMarkedText\] called off the main thread)"},
      {"a class method", [] { msg_send<BOOL>(objc::cls<"NSWindow">(), objc::sel("allowsAutomaticWindowTabbing")); },
       R"(\+\[NSWindow allowsAutomaticWindowTabbing\] called off the main thread)"},
      {"a release that is not the last", [view] { ns::object::release(view); },
       "release of WnOwnView 0x[0-9a-f]+ off the main thread"},
      {"the last release", [second] { ns::object::release(second); },
       "release of NSWindow 0x[0-9a-f]+ off the main thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each death test runs in a child process, so the releases of view and second made there leave
    // this process's references intact. Both are released again at the end.
    EXPECT_DEATH(std::thread(c.call).join(), c.message);
  }

  // Taking a reference is safe anywhere (work posted to the main thread keeps
  // its window that way), and so are the root class's own methods.
  std::thread([w] {
    // The retain taken on the other thread is balanced by the release on the main thread below.
    objc_retain(w);
    EXPECT_TRUE(ns::object::is_kind_of_class(w, objc::cls<"NSWindow">()));
  }).join();
  ns::object::release(w);
  ns::window::close(second);  // released when closed
  // The test's own references to the context and the view are released last.
  ns::object::release(context);
  ns::object::release(view);
}

}  // namespace
