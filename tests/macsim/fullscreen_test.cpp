// Full screen as the window server animates it, display fades and
// reservations, and screen frames that follow display-mode switches.
#include <cmath>

#include "tests/macsim/fixture.hpp"

namespace {

using macsim_test::declare;
using macsim_test::Platform;
using macsim_test::trail;
namespace driver = macsim::driver;
using Phase = driver::FullScreenPhase;
using Trail = std::vector<std::string>;

constexpr NSApplicationPresentationOptions kProposed = 1024 | 4 | 1;  // full screen, auto-hide menu bar and dock
constexpr NSApplicationPresentationOptions kAnswered = 1024 | 8 | 2;  // what the delegate asks for instead

// Records the full-screen notifications; asked for presentation options, it
// records the proposal and answers kAnswered.
Class fullscreen_delegate() {
  // All five notification methods share one implementation that derives its trail label from the
  // selector it was called with.
  return declare("FsDelegate", objc::cls<"NSObject">(), [](Class c) {
    for (const char* name : {"windowWillEnterFullScreen:", "windowDidEnterFullScreen:", "windowWillExitFullScreen:",
                             "windowDidExitFullScreen:", "windowDidFailToEnterFullScreen:"}) {
      objc::add_method(c, name, +[](id, SEL s, id n) {
        std::string what = sel_getName(s);  // "windowWillEnterFullScreen:" -> "WillEnter"
        // "window" is 6 characters and "FullScreen:" is 11. For "windowWillEnterFullScreen:" (26
        // characters), substr(6, 26 - 6 - 11 = 9) gives "WillEnter"; the failure selector gives
        // "DidFailToEnter".
        what = what.substr(6, what.size() - 6 - std::string("FullScreen:").size());
        // A notification with no object is marked in the label, so a wrong sender shows up in the
        // trail.
        trail().push_back(what + (ns::notification::object(n) != nullptr ? "" : " without window"));
      });
    }
    objc::add_method(c, "window:willUseFullScreenPresentationOptions:",
                     +[](id, SEL, id, NSApplicationPresentationOptions proposed) -> NSApplicationPresentationOptions {
                       trail().push_back("WillUse " + std::to_string(proposed));
                       return kAnswered;
                     });
  });
}

class FullScreen : public Platform {
 protected:
  // Each test starts with a 1440x900 main screen, the shared application, and one delegate that
  // every window made by make uses.
  void SetUp() override {
    Platform::SetUp();
    macsim_test::add_main_screen();
    app_ = ns::app::shared_application();
    delegate_ = ns::object::create(fullscreen_delegate());
  }
  void TearDown() override {
    // Windows are closed and queued work is run while the delegate still exists, then the delegate
    // is released.
    for (id w : windows_) ns::window::close(w);
    driver::run_until_idle();
    ns::object::release(delegate_);
    Platform::TearDown();
  }

  // Windows are kept for TearDown to close. With shown false the window is never ordered front.
  id make(NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskResizable, bool shown = true) {
    id w = ns::window::init_with_content_rect(ns::object::alloc(objc::cls<"NSWindow">()),
                                              NSMakeRect(100, 100, 800, 600), style, NSBackingStoreBuffered, NO);
    ns::window::set_delegate(w, delegate_);
    if (shown) ns::window::make_key_and_order_front(w, nil);
    windows_.push_back(w);
    return w;
  }
  static void toggle(id w) { msg_send<void>(w, objc::sel<"toggleFullScreen:">(), nil); }
  // Lets the animation run to its end on the clock.
  static void animate() {
    // Advances the clock by the full animation time, then runs what became due, which includes any
    // pending Did notification.
    driver::advance_clock(driver::kFullScreenAnimationSeconds);
    driver::run_until_idle();
  }
  NSApplicationPresentationOptions options() const { return ns::app::presentation_options(app_); }

  id app_ = nil;
  id delegate_ = nil;
  std::vector<id> windows_;
};

bool same(NSRect a, NSRect b) { return NSEqualRects(a, b); }

TEST_F(FullScreen, EnteringAndLeavingAnimateWithTheDidNotificationsOnALaterTurn) {
  id w = make();
  const NSRect windowed = ns::window::frame(w);
  const NSWindowStyleMask style = ns::window::style_mask(w);
  // Options are cleared first, so the entry check sees exactly the delegate's kAnswered and the
  // exit check sees 0 restored.
  ns::app::set_presentation_options(app_, 0);

  toggle(w);
  // Consulted and told inside the call; the window is already on the whole screen.
  EXPECT_EQ(trail(), (Trail{"WillUse " + std::to_string(kProposed), "WillEnter"}));
  EXPECT_EQ(ns::window::style_mask(w), style | NSWindowStyleMaskFullScreen);
  EXPECT_TRUE(same(ns::window::frame(w), NSMakeRect(0, 0, 1440, 900)));
  EXPECT_EQ(options(), kAnswered);
  EXPECT_EQ(driver::full_screen_record(w).phase, Phase::Entering);

  // Did notifications wait on the clock. Half the animation time is not enough; the second half
  // completes it.
  driver::run_until_idle();  // no time has passed: still animating
  EXPECT_EQ(trail().size(), 2u);
  driver::advance_clock(driver::kFullScreenAnimationSeconds / 2);
  driver::run_until_idle();
  EXPECT_EQ(trail().size(), 2u);
  driver::advance_clock(driver::kFullScreenAnimationSeconds / 2);
  driver::run_until_idle();
  EXPECT_EQ(trail().back(), "DidEnter");
  EXPECT_EQ(driver::full_screen_record(w).phase, Phase::FullScreen);

  trail().clear();
  toggle(w);
  // Exiting restores the style, frame and options at once, inside the call; DidExit only follows
  // after the animation.
  EXPECT_EQ(trail(), Trail{"WillExit"});
  EXPECT_EQ(ns::window::style_mask(w), style);
  EXPECT_TRUE(same(ns::window::frame(w), windowed));
  EXPECT_EQ(options(), 0u);
  animate();
  EXPECT_EQ(trail(), (Trail{"WillExit", "DidExit"}));
  EXPECT_EQ(driver::full_screen_record(w).phase, Phase::Windowed);
}

TEST_F(FullScreen, TogglesThatCannotStartAreIgnored) {
  struct Case {
    const char* name;
    void (*prepare)(id w);
    Phase phase;
  };
  // Each case leaves the window in a state where a toggle must be refused; phase is the state
  // expected after the refused toggle.
  const Case cases[] = {
      {"hidden", [](id w) { ns::window::order_out(w, nil); }, Phase::Windowed},
      {"minimised", [](id w) { ns::window::miniaturize(w, nil); }, Phase::Windowed},
      {"while entering", [](id w) { toggle(w); }, Phase::Entering},
      {"while exiting",
       [](id w) {
         // Enter and let the animation finish, then start exiting, so that the case's toggle
         // arrives in the middle of the exit.
         toggle(w);
         animate();
         toggle(w);
       },
       Phase::Exiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id w = make();
    c.prepare(w);
    const NSRect frame = ns::window::frame(w);
    const NSWindowStyleMask style = ns::window::style_mask(w);
    trail().clear();
    toggle(w);
    EXPECT_EQ(trail(), Trail{});
    // Each case uses a fresh window, so exactly one refused toggle is counted.
    EXPECT_EQ(driver::full_screen_record(w).ignored_toggles, 1);
    EXPECT_EQ(driver::full_screen_record(w).phase, c.phase);
    EXPECT_TRUE(same(ns::window::frame(w), frame));
    EXPECT_EQ(ns::window::style_mask(w), style);
    // Finishing a running enter or exit adds at most one Did notification; the hidden and
    // minimised cases add none.
    animate();  // a running animation still ends once
    EXPECT_LE(trail().size(), 1u);
  }
}

TEST_F(FullScreen, AFailedEntryPutsTheWindowBackAndTheNextToggleWorks) {
  id w = make();
  const NSRect windowed = ns::window::frame(w);
  const NSWindowStyleMask style = ns::window::style_mask(w);
  ns::app::set_presentation_options(app_, 0);
  // The failure is armed for one entry of this window. Entry starts normally with WillUse and
  // WillEnter, then ends with DidFailToEnter once the animation finishes.
  driver::fail_next_full_screen_entry(w);

  toggle(w);
  animate();
  EXPECT_EQ(trail(), (Trail{"WillUse " + std::to_string(kProposed), "WillEnter", "DidFailToEnter"}));
  EXPECT_EQ(driver::full_screen_record(w).phase, Phase::Windowed);
  EXPECT_EQ(ns::window::style_mask(w), style);
  EXPECT_TRUE(same(ns::window::frame(w), windowed));
  EXPECT_EQ(options(), 0u);

  trail().clear();
  // Only the next entry was armed to fail, so this toggle enters normally.
  toggle(w);
  animate();
  EXPECT_EQ(trail().back(), "DidEnter");
}

TEST_F(FullScreen, TheGreenButtonTogglesOnlyATitledResizableWindow) {
  struct Case {
    NSWindowStyleMask style;
    bool toggles;
  };
  const Case cases[] = {
      {NSWindowStyleMaskTitled | NSWindowStyleMaskResizable, true},
      {NSWindowStyleMaskTitled, false},
      {NSWindowStyleMaskResizable, false},  // no title bar, no button
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    id w = make(c.style);
    trail().clear();
    // The click returns whether it started a toggle; only a titled, resizable window has a button
    // that works.
    EXPECT_EQ(driver::click_full_screen_button(w), c.toggles);
    EXPECT_EQ(driver::full_screen_record(w).phase, c.toggles ? Phase::Entering : Phase::Windowed);
    // The animation is run so that an entering window finishes before the next case; TearDown
    // closes all the windows.
    animate();
  }
}

// ---------------------------------------------------------------- displays

class Displays : public Platform {};

TEST_F(Displays, FadesAreRecordedAndNeedAHeldReservation) {
  CGDisplayFadeReservationToken token = kCGDisplayFadeReservationInvalidToken;
  ASSERT_EQ(CGAcquireDisplayFadeReservation(5, &token), kCGErrorSuccess);
  EXPECT_EQ(CGDisplayFade(token, 0.3f, kCGDisplayBlendNormal, kCGDisplayBlendSolidColor, 0, 0, 0, 1), kCGErrorSuccess);
  // Fading to a solid color leaves the display fully covered until it is faded back.
  EXPECT_EQ(driver::fade_record().coverage, 1.0f);  // black until faded back
  // The last argument is CGDisplayFade's synchronous flag: the first fade passes 1 and this one
  // passes 0, as the record checks below show.
  EXPECT_EQ(CGDisplayFade(token, 0.6f, kCGDisplayBlendSolidColor, kCGDisplayBlendNormal, 0, 0, 0, 0), kCGErrorSuccess);
  EXPECT_EQ(CGReleaseDisplayFadeReservation(token), kCGErrorSuccess);

  struct Case {
    const char* name;
    CGError (*call)(CGDisplayFadeReservationToken);
  };
  // Releasing a token twice, fading with a released token, and releasing the invalid token are
  // each refused with kCGErrorIllegalArgument.
  const Case refused[] = {
      {"release again", [](CGDisplayFadeReservationToken t) { return CGReleaseDisplayFadeReservation(t); }},
      {"fade after release",
       [](CGDisplayFadeReservationToken t) {
         return CGDisplayFade(t, 0.3f, kCGDisplayBlendNormal, kCGDisplayBlendSolidColor, 0, 0, 0, 1);
       }},
      {"release the invalid token",
       [](CGDisplayFadeReservationToken) { return CGReleaseDisplayFadeReservation(kCGDisplayFadeReservationInvalidToken); }},
  };
  for (const auto& c : refused) EXPECT_EQ(c.call(token), kCGErrorIllegalArgument) << c.name;

  const driver::FadeRecord r = driver::fade_record();
  // Refused calls leave no trace: the record shows a single reserve and a single release of the
  // same token.
  EXPECT_EQ(r.reserved, std::vector<CGDisplayFadeReservationToken>{token});
  EXPECT_EQ(r.released, std::vector<CGDisplayFadeReservationToken>{token});
  ASSERT_EQ(r.fades.size(), 2u);
  EXPECT_FLOAT_EQ(r.fades[0].seconds, 0.3f);
  EXPECT_TRUE(r.fades[0].synchronous);
  EXPECT_EQ(r.fades[1].to, kCGDisplayBlendNormal);
  EXPECT_FALSE(r.fades[1].synchronous);
  EXPECT_EQ(r.coverage, 0.0f);
}

TEST_F(Displays, ScreenFramesFollowModeSwitchesAndTheRestore) {
  driver::ScreenSpec spec;
  spec.frame = NSMakeRect(0, 0, 1440, 900);
  // The visible frame keeps the dock inset of 40 below and the menu bar inset of 25 above.
  spec.visible_frame = NSMakeRect(0, 40, 1440, 835);  // a dock of 40 below, a menu bar of 25 above
  spec.modes = {{1440, 900, 2880, 1800, 60, 32}, {1024, 768, 1024, 768, 60, 32}};
  CGDirectDisplayID d = driver::add_screen(spec);
  const auto modes = cf::Owned<CFArrayRef>::adopt(CGDisplayCopyAllDisplayModes(d, nullptr));
  auto* small = static_cast<CGDisplayModeRef>(const_cast<void*>(CFArrayGetValueAtIndex(modes.get(), 1)));
  id screen = ns::screen::main_screen();

  // After switching to 1024x768, the frame takes the new size and the insets are kept: visible
  // height is 768 - 40 - 25 = 703.
  ASSERT_EQ(CGDisplaySetDisplayMode(d, small, nullptr), kCGErrorSuccess);
  EXPECT_TRUE(same(ns::screen::frame(screen), NSMakeRect(0, 0, 1024, 768)));
  EXPECT_TRUE(same(ns::screen::visible_frame(screen), NSMakeRect(0, 40, 1024, 703)));
  EXPECT_EQ(CGDisplayBounds(d).size.height, 768);

  // Restoring the configuration puts both the frame and the visible frame back to the values from
  // the spec.
  CGRestorePermanentDisplayConfiguration();
  EXPECT_TRUE(same(ns::screen::frame(screen), NSMakeRect(0, 0, 1440, 900)));
  EXPECT_TRUE(same(ns::screen::visible_frame(screen), NSMakeRect(0, 40, 1440, 835)));
}

}  // namespace
