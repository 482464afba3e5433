// Full screen over macsim's animated transitions: requests parked during an
// animation, simple and real full screen keeping out of each other, the retry
// of a request made at creation, the green button, what leaving restores, and
// exclusive full screen taking and giving back a display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/zorv/window_fixture.hpp"
#include "zorv/fullscreen.hpp"
#include "zorv/main_queue.hpp"
#include "zorv/window_commands.hpp"
#include "zorv/window_ops.hpp"

namespace zorv::testing {
namespace {

namespace driver = macsim::driver;
using Phase = driver::FullScreenPhase;

bool same(NSRect a, NSRect b) { return NSEqualRects(a, b); }

class FullscreenTest : public WindowTest {
 protected:
  // Lets the current animation run to its end and the posted steps after it.
  void animate() {
    driver::advance_clock(driver::kFullScreenAnimationSeconds);
    flush();
  }
  static Phase phase(const TestWindow& w) { return driver::full_screen_record(w.window()).phase; }
  static Fullscreen borderless() { return Fullscreen{Fullscreen::Borderless{}}; }
  static bool recorded(const TestWindow& w) { return w.native->shared_state()->lock()->fullscreen.has_value(); }

  // A second display to the right of the main one, with two modes.
  CGDirectDisplayID add_second_display() {
    driver::ScreenSpec spec;
    spec.frame = NSMakeRect(1440, 0, 1920, 1080);
    spec.modes = {{1920, 1080, 1920, 1080, 60, 32}, {1280, 720, 1280, 720, 60, 32}};
    return driver::add_screen(spec);
  }
  // The display's mode at `index` as the full-screen code takes it.
  static VideoMode mode_of(CGDirectDisplayID display, CFIndex index) {
    const auto modes = cf::Owned<CFArrayRef>::adopt(CGDisplayCopyAllDisplayModes(display, nullptr));
    auto* m = static_cast<CGDisplayModeRef>(const_cast<void*>(CFArrayGetValueAtIndex(modes.get(), index)));
    return VideoMode({static_cast<std::uint32_t>(CGDisplayModeGetPixelWidth(m)),
                      static_cast<std::uint32_t>(CGDisplayModeGetPixelHeight(m))},
                     32, 60, Monitor{display}, m);
  }
};

TEST_F(FullscreenTest, EnteringAndLeavingBorderlessFullScreen) {
  TestWindow& w = create("a");
  const NSRect windowed = ns::window::frame(w.window());
  set_fullscreen(*w.native, borderless());
  EXPECT_TRUE(recorded(w));  // recorded at request time, before the animation
  flush();
  EXPECT_EQ(phase(w), Phase::Entering);
  animate();
  EXPECT_EQ(phase(w), Phase::FullScreen);
  EXPECT_FALSE(w.native->shared_state()->lock()->in_transition);
  EXPECT_THAT(take(), ::testing::IsEmpty());

  // Asking for what is there already does nothing.
  set_fullscreen(*w.native, borderless());
  set_fullscreen(*w.native, Fullscreen{Fullscreen::Borderless{Monitor{display_}}});
  // A monitor named now is a different request, but on the same screen: no move, no toggle.
  EXPECT_EQ(driver::pending_main_queue_items(), 0u);
  flush();
  EXPECT_EQ(phase(w), Phase::FullScreen);

  set_fullscreen(*w.native, std::nullopt);
  flush();
  animate();
  EXPECT_EQ(phase(w), Phase::Windowed);
  EXPECT_FALSE(recorded(w));
  EXPECT_TRUE(same(ns::window::frame(w.window()), windowed));
}

TEST_F(FullscreenTest, RequestsDuringAnAnimationWaitForItsEndAndOnlyTheLastCounts) {
  struct Case {
    const char* name;
    std::vector<std::optional<Fullscreen>> during;
    Phase after;
  };
  const Case cases[] = {
      {"leave", {std::nullopt}, Phase::Windowed},
      {"leave, then stay after all", {std::nullopt, borderless()}, Phase::FullScreen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow& w = create(c.name);
    set_fullscreen(*w.native, borderless());
    flush();
    ASSERT_EQ(phase(w), Phase::Entering);
    for (const auto& request : c.during) set_fullscreen(*w.native, request);
    EXPECT_EQ(phase(w), Phase::Entering);  // nothing happens before the end
    animate();                             // entered; the parked request runs
    animate();                             // and its own animation ends
    EXPECT_EQ(phase(w), c.after);
    EXPECT_EQ(recorded(w), c.after == Phase::FullScreen);
  }
}

TEST_F(FullscreenTest, SimpleAndRealFullScreenKeepOutOfEachOther) {
  TestWindow& a = create("a");
  set_simple_fullscreen(*a.native, true);
  set_fullscreen(*a.native, borderless());
  flush();
  EXPECT_FALSE(recorded(a));
  EXPECT_EQ(phase(a), Phase::Windowed);

  TestWindow& b = create("b");
  set_fullscreen(*b.native, borderless());
  const NSWindowStyleMask style = ns::window::style_mask(b.window());
  set_simple_fullscreen(*b.native, true);
  EXPECT_FALSE(b.native->shared_state()->lock()->simple_fullscreen);
  EXPECT_EQ(ns::window::style_mask(b.window()), style);
  flush();
  animate();
}

// Each round trip used to shrink the window by its title bar.
TEST_F(FullscreenTest, SimpleFullScreenRoundTripsKeepTheWindowsSize) {
  WindowAttributes attrs = attributes();
  attrs.inner_size = LogicalSize<double>{700, 500};
  TestWindow& w = create("a", attrs);
  const NSRect windowed = ns::window::frame(w.window());
  const NSWindowStyleMask style = ns::window::style_mask(w.window());
  ns::app::set_presentation_options(ns::app::shared_application(), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    set_simple_fullscreen(*w.native, true);
    EXPECT_TRUE(same(ns::window::frame(w.window()), NSMakeRect(0, 0, 1440, 900)));
    EXPECT_EQ(ns::window::style_mask(w.window()) & (NSWindowStyleMaskTitled | NSWindowStyleMaskResizable), 0u);
    EXPECT_EQ(ns::app::presentation_options(ns::app::shared_application()), 5u);
    EXPECT_FALSE(driver::full_screen_record(w.window()).movable);
    set_simple_fullscreen(*w.native, false);
    flush();
    EXPECT_TRUE(same(ns::window::frame(w.window()), windowed));
    EXPECT_EQ(inner_size(*w.native), (PhysicalSize<std::uint32_t>{700, 500}));
    EXPECT_EQ(ns::window::style_mask(w.window()), style);
    EXPECT_EQ(ns::app::presentation_options(ns::app::shared_application()), 0u);
    EXPECT_TRUE(driver::full_screen_record(w.window()).movable);
  }
}

TEST_F(FullscreenTest, ABorderlessWindowBecomesTitledToToggleAndGetsItsMaskBack) {
  WindowAttributes attrs = attributes();
  attrs.decorations = false;
  attrs.resizable = false;
  TestWindow& w = create("a", attrs);
  const NSWindowStyleMask before = ns::window::style_mask(w.window());
  ASSERT_EQ(before & NSWindowStyleMaskTitled, 0u);
  ns::window::set_level(w.window(), 5);
  set_fullscreen(*w.native, borderless());
  flush();
  EXPECT_EQ(ns::window::style_mask(w.window()), NSWindowStyleMaskTitled | NSWindowStyleMaskResizable |
                                                    NSWindowStyleMaskFullScreen);
  EXPECT_EQ(w.native->shared_state()->lock()->saved_style_mask, std::optional<NSWindowStyleMask>(before));
  EXPECT_EQ(ns::window::level(w.window()), 0);
  animate();
  set_fullscreen(*w.native, std::nullopt);
  flush();
  animate();
  EXPECT_EQ(ns::window::style_mask(w.window()), before);
  EXPECT_FALSE(w.native->shared_state()->lock()->saved_style_mask.has_value());
}

TEST_F(FullscreenTest, StyleChangesInFullScreenKeepTheFullScreenBitAndTheFirstResponder) {
  WindowAttributes a = attributes();
  a.decorations = false;  // entering first makes it titled, which rebuilds its frame
  TestWindow& w = create("a", a);
  ASSERT_TRUE(ns::window::make_first_responder(w.window(), w.view()));
  set_fullscreen(*w.native, borderless());
  flush();
  animate();
  ASSERT_EQ(phase(w), Phase::FullScreen);
  EXPECT_EQ(ns::window::first_responder(w.window()), w.view());
  set_closable(*w.native, false);
  set_minimizable(*w.native, false);
  EXPECT_EQ(ns::window::style_mask(w.window()),
            NSWindowStyleMaskTitled | NSWindowStyleMaskResizable | NSWindowStyleMaskFullScreen);
  EXPECT_EQ(ns::window::first_responder(w.window()), w.view());

  set_fullscreen(*w.native, std::nullopt);
  flush();
  animate();
  flush();
  EXPECT_EQ(ns::window::style_mask(w.window()), NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable)
      << "borderless again";
  EXPECT_EQ(ns::window::first_responder(w.window()), w.view());
}

TEST_F(FullscreenTest, ChoicesMadeInFullScreenAreAppliedWhenItEnds) {
  TestWindow& w = create("a");
  set_fullscreen(*w.native, borderless());
  flush();
  animate();
  set_resizable(*w.native, false);
  set_decorations(*w.native, false);
  set_maximized(*w.native, true);
  flush();
  // Only recorded while in full screen.
  EXPECT_NE(ns::window::style_mask(w.window()) & NSWindowStyleMaskResizable, 0u);
  EXPECT_NE(ns::window::style_mask(w.window()) & NSWindowStyleMaskTitled, 0u);
  EXPECT_FALSE(ns::window::is_zoomed(w.window()));

  set_fullscreen(*w.native, std::nullopt);
  flush();
  animate();
  flush();
  EXPECT_EQ(ns::window::style_mask(w.window()), 0u);  // undecorated and fixed
  EXPECT_TRUE(is_zoomed(w.window()));
}

TEST_F(FullscreenTest, AWindowMadeResizableInFullScreenIsResizableWhenItEnds) {
  WindowAttributes a = attributes();
  a.resizable = false;
  TestWindow& w = create("a", a);
  const NSWindowStyleMask fixed = ns::window::style_mask(w.window());
  ASSERT_EQ(fixed & NSWindowStyleMaskResizable, 0u);
  set_fullscreen(*w.native, borderless());
  flush();
  animate();
  set_resizable(*w.native, true);
  set_fullscreen(*w.native, std::nullopt);
  flush();
  animate();
  flush();
  EXPECT_EQ(ns::window::style_mask(w.window()), fixed | NSWindowStyleMaskResizable);
}

TEST_F(FullscreenTest, TheGreenButtonIsRecordedAsBorderlessWithTheMaximizedState) {
  TestWindow& w = create("a");
  ASSERT_TRUE(driver::click_full_screen_button(w.window()));
  {
    auto s = w.native->shared_state()->lock();
    ASSERT_TRUE(s->fullscreen.has_value());
    const auto* b = std::get_if<Fullscreen::Borderless>(&s->fullscreen->value);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->monitor, std::optional<Monitor>(Monitor{display_}));
    EXPECT_FALSE(s->maximized);
    EXPECT_TRUE(s->in_transition);
  }
  animate();
  set_maximized(*w.native, true);  // while in full screen: only recorded
  flush();
  ASSERT_TRUE(driver::click_full_screen_button(w.window()));
  animate();
  flush();
  EXPECT_FALSE(recorded(w));
  EXPECT_TRUE(ns::window::is_zoomed(w.window()));
}

TEST_F(FullscreenTest, EnteringRecordsWhetherTheWindowWasMaximized) {
  for (const bool zoomed : {false, true}) {
    SCOPED_TRACE(zoomed);
    TestWindow& w = create(zoomed ? "zoomed" : "plain");
    if (zoomed) msg_send<void>(w.window(), objc::sel<"zoom:">(), nil);
    ASSERT_EQ(ns::window::is_zoomed(w.window()), zoomed);
    w.native->shared_state()->lock()->maximized = !zoomed;  // what entering must overwrite
    ASSERT_TRUE(driver::click_full_screen_button(w.window()));
    EXPECT_EQ(w.native->shared_state()->lock()->maximized, zoomed);
    animate();
  }
}

// A request parked during an entry that fails is dropped with it: it must not
// surface at the end of a later transition.
TEST_F(FullscreenTest, AFailedEntryDiscardsTheParkedRequest) {
  TestWindow& w = create("a");
  driver::fail_next_full_screen_entry(w.window());
  set_fullscreen(*w.native, borderless());
  flush();
  ASSERT_EQ(phase(w), Phase::Entering);
  set_fullscreen(*w.native, std::nullopt);  // parked
  animate();                                // the entry fails
  EXPECT_EQ(phase(w), Phase::Windowed);
  EXPECT_FALSE(w.native->shared_state()->lock()->pending_fullscreen.has_value());

  set_fullscreen(*w.native, borderless());
  flush();
  animate();
  animate();
  EXPECT_EQ(phase(w), Phase::FullScreen);
  EXPECT_TRUE(recorded(w));
}

TEST_F(FullscreenTest, AFullScreenAskedForAtCreationIsRetriedUntilItWorksOnce) {
  WindowAttributes attrs = attributes();
  attrs.fullscreen = borderless();
  TestWindow& w = create("a", attrs);
  driver::fail_next_full_screen_entry(w.window());
  flush();
  ASSERT_EQ(phase(w), Phase::Entering);
  animate();  // failed
  EXPECT_EQ(phase(w), Phase::Windowed);
  driver::advance_clock(0.49);
  flush();
  EXPECT_EQ(phase(w), Phase::Windowed);
  driver::advance_clock(0.01);
  flush();
  EXPECT_EQ(phase(w), Phase::Entering);  // asked again after half a second
  animate();
  EXPECT_EQ(phase(w), Phase::FullScreen);

  // Once entered, a failure only restores the windowed state.
  set_fullscreen(*w.native, std::nullopt);
  flush();
  animate();
  driver::fail_next_full_screen_entry(w.window());
  set_fullscreen(*w.native, borderless());
  flush();
  animate();
  driver::advance_clock(1);
  flush();
  EXPECT_EQ(phase(w), Phase::Windowed);
  EXPECT_FALSE(recorded(w));
}

// The window server ignores a full-screen toggle on a window that is not on
// screen. A request made while the window is hidden therefore leaves it
// windowed, and the record must say so: no full screen answered, nothing
// parked, the style left alone and the maximize toggle working. Once the
// window is shown, the same request enters full screen.
TEST_F(FullscreenTest, AHiddenWindowIsNeverRecordedInAFullScreenItCannotEnter) {
  for (const bool at_creation : {false, true}) {
    SCOPED_TRACE(at_creation);
    WindowAttributes attrs = attributes();
    attrs.visible = false;
    attrs.decorations = false;  // entering would first make it titled
    if (at_creation) attrs.fullscreen = borderless();
    TestWindow& w = create(at_creation ? "at creation" : "asked later", attrs);
    const NSWindowStyleMask mask = ns::window::style_mask(w.window());
    if (!at_creation) set_fullscreen(*w.native, borderless());
    flush();
    animate();
    EXPECT_EQ(phase(w), Phase::Windowed);
    EXPECT_FALSE(recorded(w)) << "the window is not in full screen";
    EXPECT_FALSE(w.native->shared_state()->lock()->in_transition);
    EXPECT_FALSE(w.native->shared_state()->lock()->saved_style_mask.has_value());
    EXPECT_EQ(ns::window::style_mask(w.window()), mask);

    // The maximize toggle acts on the window as it is.
    set_maximized(*w.native, true);
    flush();
    EXPECT_TRUE(is_zoomed(w.window()));
    set_maximized(*w.native, false);
    flush();
    EXPECT_FALSE(is_zoomed(w.window()));

    // Shown, the window can go full screen.
    set_visible(*w.native, true);
    set_fullscreen(*w.native, borderless());
    flush();
    animate();
    EXPECT_EQ(phase(w), Phase::FullScreen);
    EXPECT_TRUE(recorded(w));
  }
}

TEST_F(FullscreenTest, ExclusiveFullScreenTakesTheDisplayBehindAFade) {
  const CGDirectDisplayID second = add_second_display();
  TestWindow& w = create("a");
  set_fullscreen(*w.native, Fullscreen{Fullscreen::Exclusive{mode_of(second, 1)}});
  EXPECT_TRUE(driver::display_state(second).captured);
  EXPECT_EQ(driver::display_state(second).current_mode, 1u);
  const driver::FadeRecord fades = driver::fade_record();
  ASSERT_EQ(fades.fades.size(), 2u);
  EXPECT_EQ(fades.released, fades.reserved);
  EXPECT_EQ(fades.coverage, 0.0f);
  flush();  // moved to the second display, then toggled there
  EXPECT_TRUE(same(ns::screen::frame(ns::window::screen(w.window())), NSMakeRect(1440, 0, 1280, 720)));
  animate();
  EXPECT_EQ(phase(w), Phase::FullScreen);
  EXPECT_EQ(ns::app::presentation_options(ns::app::shared_application()), 1034u);

  set_fullscreen(*w.native, std::nullopt);
  flush();
  animate();
  EXPECT_FALSE(driver::display_state(second).captured);
  EXPECT_EQ(driver::display_state(second).current_mode, 0u);
  EXPECT_EQ(phase(w), Phase::Windowed);
}

// Switching between exclusive and borderless full screen in place: the window
// rises above the capture shield with the options of exclusive full screen,
// and comes back to the normal level with the options it had (or the usual
// borderless ones when none were kept).
TEST_F(FullscreenTest, SwitchingBetweenExclusiveAndBorderlessKeepsOptionsAndLevel) {
  const NSApplicationPresentationOptions kept = NSApplicationPresentationFullScreen |
                                                NSApplicationPresentationAutoHideDock |
                                                NSApplicationPresentationHideMenuBar;  // 1033
  struct Case {
    const char* name;
    bool borderless_first;
    NSApplicationPresentationOptions after;
  };
  const Case cases[] = {
      {"from borderless and back", true, kept},
      {"exclusive from the start", false, 1029},
  };
  const CGDirectDisplayID second = add_second_display();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow& w = create(c.name);
    if (c.borderless_first) {
      set_fullscreen(*w.native, Fullscreen{Fullscreen::Borderless{Monitor{second}}});
      flush();
      animate();
      ASSERT_EQ(phase(w), Phase::FullScreen);
      ns::app::set_presentation_options(ns::app::shared_application(), kept);
    }
    set_fullscreen(*w.native, Fullscreen{Fullscreen::Exclusive{mode_of(second, 1)}});
    flush();
    animate();
    ASSERT_EQ(phase(w), Phase::FullScreen);
    EXPECT_EQ(ns::app::presentation_options(ns::app::shared_application()), 1034u);
    if (c.borderless_first) {
      EXPECT_EQ(ns::window::level(w.window()), CGShieldingWindowLevel() + 1);
    } else {
      ns::window::set_level(w.window(), CGShieldingWindowLevel() + 1);
    }

    set_fullscreen(*w.native, Fullscreen{Fullscreen::Borderless{Monitor{second}}});
    flush();
    EXPECT_EQ(ns::app::presentation_options(ns::app::shared_application()), c.after);
    EXPECT_EQ(ns::window::level(w.window()), 0);
    EXPECT_FALSE(driver::display_state(second).captured);
    EXPECT_EQ(phase(w), Phase::FullScreen);

    set_fullscreen(*w.native, std::nullopt);
    flush();
    animate();
    ns::app::set_presentation_options(ns::app::shared_application(), 0);
  }
}

// The display must never be left black or captured by a request that failed.
TEST_F(FullscreenTest, AFailedExclusiveRequestGivesBackWhatItTook) {
  struct Case {
    const char* name;
    bool capture_fails, mode_fails;
  };
  const Case cases[] = {{"capture fails", true, false}, {"mode switch fails", false, true}};
  const CGDirectDisplayID second = add_second_display();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow& w = create(c.name);
    driver::set_display_failures(c.capture_fails, c.mode_fails, false);
    set_fullscreen(*w.native, Fullscreen{Fullscreen::Exclusive{mode_of(second, 1)}});
    driver::set_display_failures(false, false, false);
    flush();
    const driver::FadeRecord fades = driver::fade_record();
    EXPECT_EQ(fades.coverage, 0.0f);
    EXPECT_EQ(fades.released, fades.reserved);
    EXPECT_FALSE(driver::display_state(second).captured);
    EXPECT_EQ(driver::display_state(second).current_mode, 0u);
    EXPECT_FALSE(recorded(w));
    EXPECT_EQ(phase(w), Phase::Windowed);
  }
}

// An exclusive request for a hidden window takes the display before the
// window server ignores the toggle: the display is given back with it.
TEST_F(FullscreenTest, AnExclusiveRequestForAHiddenWindowGivesTheDisplayBack) {
  const CGDirectDisplayID second = add_second_display();
  WindowAttributes attrs = attributes();
  attrs.visible = false;
  TestWindow& w = create("hidden", attrs);
  set_fullscreen(*w.native, Fullscreen{Fullscreen::Exclusive{mode_of(second, 1)}});
  flush();
  animate();
  EXPECT_FALSE(recorded(w));
  EXPECT_EQ(phase(w), Phase::Windowed);
  EXPECT_FALSE(driver::display_state(second).captured);
  EXPECT_EQ(driver::display_state(second).current_mode, 0u);
}

TEST_F(FullscreenTest, MovingExclusiveFullScreenGivesTheFirstDisplayBack) {
  const CGDirectDisplayID second = add_second_display();
  driver::ScreenSpec third_spec;
  third_spec.frame = NSMakeRect(-1024, 0, 1024, 768);
  third_spec.modes = {{1024, 768, 1024, 768, 60, 32}, {800, 600, 800, 600, 60, 32}};
  const CGDirectDisplayID third = driver::add_screen(third_spec);
  TestWindow& w = create("a");
  set_fullscreen(*w.native, Fullscreen{Fullscreen::Exclusive{mode_of(second, 1)}});
  flush();
  animate();
  set_fullscreen(*w.native, Fullscreen{Fullscreen::Exclusive{mode_of(third, 1)}});
  flush();
  EXPECT_FALSE(driver::display_state(second).captured);
  EXPECT_EQ(driver::display_state(second).current_mode, 0u);
  EXPECT_TRUE(driver::display_state(third).captured);
  EXPECT_EQ(driver::display_state(third).current_mode, 1u);
}

TEST_F(FullscreenTest, DestroyingAWindowInExclusiveFullScreenGivesTheDisplayBack) {
  const CGDirectDisplayID second = add_second_display();
  TestWindow& w = create("a");
  set_fullscreen(*w.native, Fullscreen{Fullscreen::Exclusive{mode_of(second, 1)}});
  flush();
  animate();
  ASSERT_EQ(phase(w), Phase::FullScreen);
  ASSERT_TRUE(driver::display_state(second).captured);
  leave_exclusive_fullscreen_for_teardown(*w.native);
  windows_.clear();  // the window goes
  flush();
  EXPECT_FALSE(driver::display_state(second).captured);
  EXPECT_EQ(driver::display_state(second).current_mode, 0u);
}

TEST_F(FullscreenTest, TeardownDuringAnAnimationGivesTheDisplayBackDirectly) {
  const CGDirectDisplayID second = add_second_display();
  TestWindow& w = create("a");
  set_fullscreen(*w.native, Fullscreen{Fullscreen::Exclusive{mode_of(second, 1)}});
  flush();
  ASSERT_EQ(phase(w), Phase::Entering);
  leave_exclusive_fullscreen_for_teardown(*w.native);
  EXPECT_FALSE(driver::display_state(second).captured);
  EXPECT_EQ(driver::display_state(second).current_mode, 0u);
  EXPECT_FALSE(recorded(w));
  animate();
}

}  // namespace
}  // namespace zorv::testing
