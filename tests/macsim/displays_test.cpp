// CoreGraphics displays and NSScreen, display modes, the pointer, the dock
// tile's recorded drawing, and the keyboard layout of Text Input Sources.
#include <cfloat>

#include "tests/macsim/fixture.hpp"

namespace {

using macsim_test::declare;
using macsim_test::Platform;
namespace driver = macsim::driver;

// Fixture whose add_two registers two screens through the driver and keeps their ids in main_ and
// side_, so tests can compare CoreGraphics and NSScreen results against them.
class Displays : public Platform {
 protected:
  // A 2x main display with a 25-point menu bar, and a 1x display to its right,
  // raised 100 points.
  void add_two() {
    // The main spec's visible_frame is 25 points shorter than its frame, which the NSScreen test
    // reads back; scale 2 becomes the screen's backing scale factor.
    driver::ScreenSpec main;
    main.frame = NSMakeRect(0, 0, 1440, 900);
    main.visible_frame = NSMakeRect(0, 0, 1440, 875);
    main.scale = 2;
    main.model_number = 42;
    // The first display added is the one the tests expect to be listed first and to be returned by
    // CGMainDisplayID.
    main_ = driver::add_screen(main);
    driver::ScreenSpec side;
    // Spec frames are bottom-left based. In top-left CG bounds the side display's top becomes 900
    // - (100 + 1080) = -280, as the first test expects.
    side.frame = NSMakeRect(1440, 100, 1920, 1080);
    // The side spec leaves visible_frame and scale unset. The NSScreen test expects its visible
    // frame to equal its frame, and the window test expects a backing scale of 1.0.
    side.model_number = 7;
    side_ = driver::add_screen(side);
  }
  // Both ids stay 0 until add_two runs. 0 is also what CGMainDisplayID returns while no display
  // exists.
  CGDirectDisplayID main_ = 0, side_ = 0;
};

// Wraps NSEqualRects so that CGRect results can be checked inside EXPECT_TRUE.
bool same_rect(CGRect a, CGRect b) { return NSEqualRects(a, b); }

TEST_F(Displays, ActiveDisplaysAreListedWithTopLeftBoundsSizesAndModelNumbers) {
  // The count starts at 99 so the test shows that the call overwrites it with 0 on an empty
  // platform rather than leaving it alone.
  std::uint32_t count = 99;
  // A zero capacity with a null array asks only for the number of active displays.
  ASSERT_EQ(CGGetActiveDisplayList(0, nullptr, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(CGMainDisplayID(), 0u);
  add_two();
  ASSERT_EQ(CGGetActiveDisplayList(0, nullptr, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 2u);
  CGDirectDisplayID ids[4] = {};
  // With room for one id, the reported count is 1 although two displays exist: the count is capped
  // at the capacity passed in.
  ASSERT_EQ(CGGetActiveDisplayList(1, ids, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 1u) << "no more than asked for";
  ASSERT_EQ(CGGetActiveDisplayList(4, ids, &count), kCGErrorSuccess);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(ids[0], main_);
  EXPECT_EQ(ids[1], side_);
  EXPECT_EQ(CGMainDisplayID(), main_);

  EXPECT_TRUE(same_rect(CGDisplayBounds(main_), CGRectMake(0, 0, 1440, 900)));
  EXPECT_TRUE(same_rect(CGDisplayBounds(side_), CGRectMake(1440, -280, 1920, 1080)))
      << "y counts down from the main display's top edge";
  // An unknown display id yields the empty rect, not an error code.
  EXPECT_TRUE(same_rect(CGDisplayBounds(12345), CGRect{}));
  EXPECT_EQ(CGDisplayPixelsWide(main_), 1440u);
  EXPECT_EQ(CGDisplayPixelsHigh(side_), 1080u);
  EXPECT_EQ(CGDisplayModelNumber(main_), 42u);
  EXPECT_EQ(CGDisplayModelNumber(side_), 7u);
  // CGRectContainsPoint counts the min edges as inside and the max edges as outside. x = 1440 is
  // the side display's top-left corner, but it is the main display's maxX.
  EXPECT_TRUE(CGRectContainsPoint(CGDisplayBounds(side_), CGPointMake(1440, -280)));
  EXPECT_FALSE(CGRectContainsPoint(CGDisplayBounds(main_), CGPointMake(1440, 10))) << "the right edge is outside";

  // The injected error makes the next listing fail. It stays set while the side screen is removed,
  // and the count taken after clearing it shows that the removal still took effect.
  driver::set_display_list_error(kCGErrorInvalidConnection);
  EXPECT_EQ(CGGetActiveDisplayList(0, nullptr, &count), kCGErrorInvalidConnection);
  driver::remove_screen(side_);
  driver::set_display_list_error(kCGErrorSuccess);
  ASSERT_EQ(CGGetActiveDisplayList(0, nullptr, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 1u);
}

TEST_F(Displays, UuidsIdentifyDisplaysAcrossCallsAndCanOutliveTheirIds) {
  add_two();
  // Each Create call returns a new owned reference; all four are released by the loop at the end.
  CFUUIDRef a1 = CGDisplayCreateUUIDFromDisplayID(main_);
  CFUUIDRef a2 = CGDisplayCreateUUIDFromDisplayID(main_);
  CFUUIDRef b = CGDisplayCreateUUIDFromDisplayID(side_);
  ASSERT_NE(a1, nullptr);
  EXPECT_NE(a1, a2) << "each call creates a new object";
  EXPECT_TRUE(CFEqual(a1, a2));
  EXPECT_FALSE(CFEqual(a1, b));
  // An unknown id yields null, so there is nothing to release.
  EXPECT_EQ(CGDisplayCreateUUIDFromDisplayID(999), nullptr);

  // The same monitor seen under a new display id keeps its UUID.
  CFUUIDBytes bytes = CFUUIDGetUUIDBytes(b);
  // The screen is removed and re-added with the saved UUID bytes. The driver gives it a fresh
  // display id, while its UUID still compares equal to the old one.
  driver::remove_screen(side_);
  driver::ScreenSpec again;
  again.frame = NSMakeRect(1440, 0, 800, 600);
  again.uuid = bytes;
  CGDirectDisplayID renumbered = driver::add_screen(again);
  EXPECT_NE(renumbered, side_);
  CFUUIDRef c = CGDisplayCreateUUIDFromDisplayID(renumbered);
  EXPECT_TRUE(CFEqual(b, c));
  for (CFTypeRef r : {CFTypeRef(a1), CFTypeRef(a2), CFTypeRef(b), CFTypeRef(c)}) CFRelease(r);
}

TEST_F(Displays, ScreensDescribeTheirDisplayAndFramesInBottomLeftCoordinates) {
  add_two();
  driver::ScreenSpec headless;
  // A display with has_ns_screen false exists for CoreGraphics but is skipped by the screens
  // listing. That listing therefore has 3 entries, in the order main, side, anonymous.
  headless.frame = NSMakeRect(-800, 0, 800, 600);
  headless.has_ns_screen = false;
  CGDirectDisplayID no_screen = driver::add_screen(headless);
  driver::ScreenSpec anonymous;
  anonymous.frame = NSMakeRect(0, 900, 1024, 768);
  // Without a screen number, this screen's device description has no NSScreenNumber entry; the
  // test checks that at numbers[2].
  anonymous.has_screen_number = false;
  driver::add_screen(anonymous);

  id screens = ns::screen::screens();
  ASSERT_EQ(ns::array::count(screens), 3u) << "a display without an NSScreen is not listed";
  id first = ns::array::object_at_index(screens, 0);
  EXPECT_EQ(ns::screen::main_screen(), first);
  EXPECT_TRUE(NSEqualRects(ns::screen::frame(first), NSMakeRect(0, 0, 1440, 900)));
  EXPECT_TRUE(NSEqualRects(ns::screen::visible_frame(first), NSMakeRect(0, 0, 1440, 875)));
  EXPECT_EQ(ns::screen::backing_scale_factor(first), 2.0);
  id second = ns::array::object_at_index(screens, 1);
  EXPECT_TRUE(NSEqualRects(ns::screen::visible_frame(second), ns::screen::frame(second)))
      << "the visible frame defaults to the frame";

  id key = ns::string::make("NSScreenNumber");
  std::vector<id> numbers;
  // Collects each listed screen's NSScreenNumber in listing order. A missing key gives nil.
  ns::array::for_each(screens, [&](id s) { numbers.push_back(ns::dictionary::object_for_key(ns::screen::device_description(s), key)); });
  ASSERT_NE(numbers[0], nil);
  EXPECT_EQ(ns::number::unsigned_integer_value(numbers[0]), main_);
  EXPECT_EQ(ns::number::unsigned_integer_value(numbers[1]), side_);
  EXPECT_EQ(numbers[2], nil);
  (void)no_screen;

  // The main screen is the key window's.
  id w = ns::window::init_with_content_rect(ns::object::alloc(objc::cls<"NSWindow">()),
                                            NSMakeRect(1500, 200, 300, 200), NSWindowStyleMaskTitled,
                                            NSBackingStoreBuffered, NO);
  // The window's rect starts at x 1500 and y 200. That lies inside the side display, which spans x
  // 1440..3360 and y 100..1180 in bottom-left coordinates, so its screen is the second one listed.
  ns::app::shared_application();
  ns::window::make_key_and_order_front(w, nil);
  EXPECT_EQ(ns::window::screen(w), second);
  // Once the window is key, main_screen follows it to the side screen instead of the first listed
  // screen.
  EXPECT_EQ(ns::screen::main_screen(), second);
  EXPECT_EQ(ns::window::backing_scale_factor(w), 1.0);
  ns::window::close(w);
}

TEST_F(Displays, ModesReportTheirPixelLayoutInTheSystemsEncodingTexts) {
  struct Case {
    std::uint16_t depth;
    const char* encoding;
  };
  // Cases and modes are added in the same order, so index i of the copied mode list is checked
  // against cases[i].
  const Case cases[] = {
      {32, "--------RRRRRRRRGGGGGGGGBBBBBBBB"},  // 8-bit channels in 32 bits, the top byte unused
      {30, "--RRRRRRRRRRGGGGGGGGGGBBBBBBBBBB"},
      {16, "-RRRRRGGGGGBBBBB"},
  };
  driver::ScreenSpec spec;
  spec.frame = NSMakeRect(0, 0, 1440, 900);
  // Mode fields are point width, point height, pixel width, pixel height, refresh rate and depth;
  // here only the depth varies.
  for (const auto& c : cases) spec.modes.push_back({1440, 900, 1440, 900, 60, c.depth});
  const CGDirectDisplayID d = driver::add_screen(spec);
  // adopt takes over the owned reference returned by the Copy call, so the array is released when
  // modes goes out of scope.
  const auto modes = cf::Owned<CFArrayRef>::adopt(CGDisplayCopyAllDisplayModes(d, /*options=*/nullptr));
  ASSERT_EQ(CFArrayGetCount(modes.get()), static_cast<CFIndex>(std::size(cases)));
  for (CFIndex i = 0; i < CFArrayGetCount(modes.get()); ++i) {
    SCOPED_TRACE(cases[i].depth);
    // CFArrayGetValueAtIndex returns const void*. The casts give the mode type without retaining
    // it, so each mode is only valid while modes lives.
    auto* mode = static_cast<CGDisplayModeRef>(const_cast<void*>(CFArrayGetValueAtIndex(modes.get(), i)));
    const auto encoding = cf::Owned<CFStringRef>::adopt(CGDisplayModeCopyPixelEncoding(mode));
    // 64 bytes holds the longest 32-character encoding plus its terminator. CFStringGetCString
    // fails rather than truncating when the buffer is too small.
    char text[64] = {};
    ASSERT_TRUE(CFStringGetCString(encoding.get(), text, sizeof text, kCFStringEncodingUTF8));
    EXPECT_STREQ(text, cases[i].encoding);
  }
}

TEST_F(Displays, DisplayModesAreListedAndSwitchedAndTheConfigurationRestored) {
  driver::ScreenSpec spec;
  spec.frame = NSMakeRect(0, 0, 1440, 900);
  // Mode 0 is a 2x mode: its width is 1440 points but its pixel width is 2880, which is what the
  // first check reads.
  spec.modes = {{1440, 900, 2880, 1800, 60, 32}, {1280, 800, 1280, 800, 120, 30}, {800, 600, 800, 600, 60, 16}};
  CGDirectDisplayID d = driver::add_screen(spec);

  CFArrayRef modes = CGDisplayCopyAllDisplayModes(d, nullptr);
  ASSERT_EQ(CFArrayGetCount(modes), 3);
  auto mode = [&](CFIndex i) { return static_cast<CGDisplayModeRef>(const_cast<void*>(CFArrayGetValueAtIndex(modes, i))); };
  EXPECT_EQ(CGDisplayModeGetPixelWidth(mode(0)), 2880u);
  EXPECT_EQ(CGDisplayModeGetWidth(mode(1)), 1280u);
  EXPECT_EQ(CGDisplayModeGetRefreshRate(mode(1)), 120.0);
  EXPECT_EQ(display_mode_bit_depth(mode(0)), 32);
  EXPECT_EQ(display_mode_bit_depth(mode(1)), 30);
  EXPECT_EQ(display_mode_bit_depth(mode(2)), 16);

  // The display is captured before its mode is switched. Switching to mode 2 makes
  // CGDisplayPixelsWide report 800.
  ASSERT_EQ(CGDisplayCapture(d), kCGErrorSuccess);
  EXPECT_TRUE(driver::display_state(d).captured);
  ASSERT_EQ(CGDisplaySetDisplayMode(d, mode(2), nullptr), kCGErrorSuccess);
  EXPECT_EQ(CGDisplayPixelsWide(d), 800u);
  // The copied current mode is an owned reference, released two lines below.
  CGDisplayModeRef current = CGDisplayCopyDisplayMode(d);
  EXPECT_EQ(CGDisplayModeGetHeight(current), 600u);
  CGDisplayModeRelease(current);

  // The restore brings back the 1440-wide configuration, and the release ends the capture.
  // mode_switches stays at 1 afterwards, so the restore is not counted as a switch.
  CGRestorePermanentDisplayConfiguration();
  EXPECT_EQ(CGDisplayRelease(d), kCGErrorSuccess);
  EXPECT_EQ(CGDisplayPixelsWide(d), 1440u);
  EXPECT_FALSE(driver::display_state(d).captured);
  EXPECT_EQ(driver::display_state(d).mode_switches, 1);

  // With all three failure flags on, capture, mode setting and fade reservation each fail; turning
  // them off lets a reservation succeed again.
  driver::set_display_failures(true, true, true);
  CGDisplayFadeReservationToken token = kCGDisplayFadeReservationInvalidToken;
  EXPECT_NE(CGDisplayCapture(d), kCGErrorSuccess);
  EXPECT_NE(CGDisplaySetDisplayMode(d, mode(1), nullptr), kCGErrorSuccess);
  EXPECT_NE(CGAcquireDisplayFadeReservation(5, &token), kCGErrorSuccess);
  driver::set_display_failures(false, false, false);
  ASSERT_EQ(CGAcquireDisplayFadeReservation(5, &token), kCGErrorSuccess);
  EXPECT_EQ(CGDisplayFade(token, 0.3f, kCGDisplayBlendNormal, kCGDisplayBlendSolidColor, 0, 0, 0, 1), kCGErrorSuccess);
  EXPECT_EQ(CGReleaseDisplayFadeReservation(token), kCGErrorSuccess);
  // This array was copied without cf::Owned, so it is released by hand. The mode(i) pointers are
  // not used after this line.
  CFRelease(modes);
}

TEST_F(Displays, WarpingThePointerMovesItInTopLeftCoordinates) {
  add_two();
  // The warp takes top-left coordinates while mouse_location reports bottom-left ones. On the
  // 900-high main display, y 20 becomes 900 - 20 = 880.
  EXPECT_EQ(CGWarpMouseCursorPosition(CGPointMake(10, 20)), kCGErrorSuccess);
  NSPoint p = ns::event::mouse_location();
  EXPECT_EQ(p.x, 10);
  EXPECT_EQ(p.y, 880);
  // Passing 0 detaches mouse movement from the cursor, which the driver records as not associated.
  CGAssociateMouseAndMouseCursorPosition(0);
  EXPECT_FALSE(driver::mouse_associated());
}

// A progress bar drawing itself the way a dock indicator does: two white
// rounded bars and a coloured fill.
Class dock_bar() {
  // declare returns the class that is already registered if an earlier test made it, so every call
  // yields the same class.
  return declare("DsDockBar", objc::cls<"NSProgressIndicator">(), [](Class c) {
    // Draws a full-width 8-point bar at y 4 in white with alpha 0.05, then a red fill inset by 1
    // point. The fill's width is scaled by value / 100.
    objc::add_method(c, "drawRect:", +[](id self, SEL, NSRect r) {
      NSRect bar = NSMakeRect(0, 4, r.size.width, 8);
      ns::color::set(ns::color::with_white(1.0, 0.05));
      ns::bezier_path::fill(ns::bezier_path::with_rounded_rect(bar, 4, 4));
      double p = ns::progress_indicator::double_value(self) / 100;
      NSRect fill = NSInsetRect(bar, 1, 1);
      // Worked example for a 128-wide bar at value 50: the inset gives (1, 5, 126, 6), and 126 *
      // 0.5 = 63 gives (1, 5, 63, 6), the rect checked for ops[2].
      fill.size.width *= p;
      ns::color::set(ns::color::system_red());
      ns::bezier_path::fill(ns::bezier_path::with_rounded_rect(fill, 3, 3));
    });
  });
}

TEST_F(Displays, TheDockTileRecordsWhatItsViewsDrawWhenDisplayed) {
  id app = ns::app::shared_application();
  id tile = ns::app::dock_tile(app);
  // Asking for the dock tile again returns the same object.
  ASSERT_EQ(ns::app::dock_tile(app), tile);
  // A display with no content view records no drawing. It is still counted: it is the first of the
  // three displays checked at the end.
  ns::dock_tile::display(tile);
  EXPECT_TRUE(driver::dock_tile_drawing().empty()) << "no content view, nothing drawn";

  id content = ns::image_view::with_image(ns::app::application_icon_image(app));
  ns::dock_tile::set_content_view(tile, content);
  // Setting the content view sizes it to the tile's 128 by 128.
  EXPECT_TRUE(NSEqualRects(ns::view::frame(content), NSMakeRect(0, 0, 128, 128)));
  // The bar's width comes from the tile size, 128, which is why the recorded white bar is 128
  // wide.
  id bar = ns::view::init_with_frame(ns::object::alloc(dock_bar()), NSMakeRect(0, 0, ns::dock_tile::size(tile).width, 15));
  ns::progress_indicator::set_double_value(bar, 50);
  ns::view::add_subview(content, bar);
  // The test drops its own reference after adding the bar; later checks only compare the pointer
  // with the recorded view.
  ns::object::release(bar);
  // A stock progress indicator has no drawRect: override, so its recorded op is the superclass's
  // own drawing, using the accent color.
  id plain = ns::view::init_with_frame(ns::object::alloc(objc::cls<"NSProgressIndicator">()), NSMakeRect(0, 20, 10, 5));
  ns::view::add_subview(content, plain);
  ns::object::release(plain);
  ns::dock_tile::display(tile);

  // Ops come out in drawing order: the content view's image first, then each subview in the order
  // it was added. That gives the bar's two fills, then the plain indicator's one.
  auto ops = driver::dock_tile_drawing();
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].kind, driver::DrawOp::Kind::Image);
  EXPECT_EQ(ops[0].view, content);
  EXPECT_EQ(ops[1].view, bar);
  EXPECT_TRUE(NSEqualRects(ops[1].rect, NSMakeRect(0, 4, 128, 8)));
  EXPECT_EQ(ops[1].x_radius, 4);
  EXPECT_EQ(ops[1].alpha, 0.05);
  EXPECT_EQ(ops[1].red, 1.0);
  EXPECT_TRUE(ops[1].color_name.empty());
  EXPECT_TRUE(NSEqualRects(ops[2].rect, NSMakeRect(1, 5, 63, 6)));
  EXPECT_EQ(ops[2].y_radius, 3);
  EXPECT_EQ(ops[2].color_name, "systemRedColor");
  EXPECT_EQ(ops[3].view, plain);
  EXPECT_EQ(ops[3].color_name, "controlAccentColor") << "the superclass's own drawing";

  // Hiding the bar removes its two fills, leaving only the image and the plain indicator's op.
  ns::view::set_hidden(bar, YES);
  ns::dock_tile::display(tile);
  EXPECT_EQ(driver::dock_tile_drawing().size(), 2u) << "a hidden view draws nothing";
  EXPECT_EQ(driver::dock_tile_display_count(), 3);

  // The badge label reads back as set, and setting nil clears it back to nil.
  ns::dock_tile::set_badge_label(tile, ns::string::make("5"));
  EXPECT_EQ(ns::string::to_std(ns::dock_tile::badge_label(tile)), "5");
  ns::dock_tile::set_badge_label(tile, nil);
  EXPECT_EQ(ns::dock_tile::badge_label(tile), nil);
}

// Translates one key through the current layout's Unicode layout data with kUCKeyActionDisplay. It
// sets status to -1 when there is no source and to -2 when the source has no layout data; both
// codes are this helper's own. buffer is the length passed to UCKeyTranslate and must not exceed
// 16, the size of chars.
std::u16string translate(UInt16 key, UInt32 modifiers, OptionBits options, UInt32* dead, OSStatus* status,
                         UniCharCount buffer = 16) {
  TISInputSourceRef source = TISCopyCurrentKeyboardLayoutInputSource();
  if (source == nullptr) {
    *status = -1;
    return u"<no source>";
  }
  // A Get-style property is not owned, so only the source is released below.
  auto data = static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
  std::u16string out;
  if (data == nullptr) {
    *status = -2;
  } else {
    auto layout = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
    UniChar chars[16];
    UniCharCount length = 0;
    *status = UCKeyTranslate(layout, key, kUCKeyActionDisplay, modifiers, LMGetKbdType(), options, dead, buffer,
                             &length, chars);
    // Only the length units that UCKeyTranslate reports are copied out.
    out.assign(chars, chars + length);
  }
  // The copied source is released on both paths that reach here; the early return above only
  // happens when there is no source.
  CFRelease(source);
  return out;
}

TEST_F(Displays, KeyTranslationFollowsTheCurrentLayoutItsModifiersAndDeadKeys) {
  OSStatus status = 0;
  UInt32 dead = 0;
  // Before any layout is set, there is no current source, so the helper returns its marker text.
  EXPECT_EQ(translate(0, 0, 0, &dead, &status), u"<no source>") << "no layout before one is set";

  driver::KeyboardLayout layout = driver::us_layout();
  // The added entry is flagged as a dead key. With dead keys allowed, option-u leaves state in
  // dead and types nothing. With kUCKeyTranslateNoDeadKeysMask it types the diaeresis itself.
  layout.keys[{0x20, kUCOptionKeyState}] = {u"\u00a8", true};  // option-u: a dead diaeresis
  // The layout's keyboard type is what LMGetKbdType returns, and translate passes it on to
  // UCKeyTranslate.
  layout.keyboard_type = 43;
  driver::set_keyboard_layout(layout);
  EXPECT_EQ(LMGetKbdType(), 43);

  struct Case {
    UInt16 key;
    UInt32 modifiers;
    OptionBits options;
    std::u16string text;
    bool leaves_dead_state;
  };
  const Case cases[] = {
      {0x00, 0, kUCKeyTranslateNoDeadKeysMask, u"a", false},
      {0x00, kUCShiftKeyState, kUCKeyTranslateNoDeadKeysMask, u"A", false},
      {0x12, kUCShiftKeyState, 0, u"!", false},
      {0x7A, 0, kUCKeyTranslateNoDeadKeysMask, u"", false},  // F1 types nothing
      {0x20, kUCOptionKeyState, kUCKeyTranslateNoDeadKeysMask, u"\u00a8", false},
      {0x20, kUCOptionKeyState, 0, u"", true},
  };
  for (const auto& c : cases) {
    // dead is reset for each case so that a dead state left by one case cannot combine with the
    // next key.
    dead = 0;
    EXPECT_EQ(translate(c.key, c.modifiers, c.options, &dead, &status), c.text) << "key " << c.key;
    EXPECT_EQ(status, noErr);
    EXPECT_EQ(dead != 0, c.leaves_dead_state) << "key " << c.key;
  }

  dead = 0;
  // A buffer length of 0 cannot hold the single "a", so the call reports kUCOutputBufferTooSmall.
  translate(0x00, 0, 0, &dead, &status, 0);
  EXPECT_EQ(status, kUCOutputBufferTooSmall);
  UInt32 state = 0;
  UniCharCount length = 0;
  UniChar chars[4];
  // Bytes that do not form a layout are rejected with kUCInvalidKeyLayout instead of being read as
  // one. alignas keeps the buffer suitably aligned for the cast.
  alignas(16) unsigned char junk[256] = {};
  EXPECT_EQ(UCKeyTranslate(reinterpret_cast<const UCKeyboardLayout*>(junk), 0, kUCKeyActionDisplay, 0, 0, 0, &state, 4,
                           &length, chars),
            kUCInvalidKeyLayout)
      << "data that is not a layout";

  // The same layout without Unicode layout data still gives a source, but its property is null, so
  // translate reports -2.
  layout.has_layout_data = false;
  driver::set_keyboard_layout(layout);
  translate(0x00, 0, 0, &dead, &status);
  EXPECT_EQ(status, -2) << "a source without Unicode layout data";
  // After clearing, the copy returns null, so there is nothing to release.
  driver::clear_keyboard_layout();
  EXPECT_EQ(TISCopyCurrentKeyboardLayoutInputSource(), nullptr);
}

}  // namespace
