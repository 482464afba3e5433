// Window operations over macsim: focus, sizes and their order with centring,
// style bits, decorations, levels, posted steps outliving their window, the
// dock badge and the dock progress bar.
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

// Derives the content rectangle from the current frame, so checks read the size the view gets
// rather than the outer size that includes the title bar.
NSRect content_rect(id window) { return ns::window::content_rect_for_frame_rect(window, ns::window::frame(window)); }

// Adds nothing to WindowTest; it gives these tests their own suite name while reusing its create,
// flush and attributes helpers.
class WindowCommandsTest : public WindowTest {};

TEST_F(WindowCommandsTest, FocusOnlyReachesAWindowThatIsShownAndNotMinimised) {
  struct Case {
    const char* name;
    void (*prepare)(NativeWindow& w);
    bool focused;
  };
  const Case cases[] = {
      {"shown", [](NativeWindow&) {}, true},
      {"hidden", [](NativeWindow& w) { set_visible(w, false); }, false},
      {"minimised", [](NativeWindow& w) { set_minimized(w, true); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowAttributes a = attributes();
    // Cleared so that any focus the window ends up with comes from set_focus alone, not from
    // creation.
    a.focused = false;
    TestWindow& w = create(c.name, a);
    TestWindow& other = create(std::string(c.name) + " other");  // focused at creation
    // Runs after the second window has taken focus, so being hidden or minimised is the only
    // difference between the cases.
    c.prepare(*w.native);
    // Read after prepare, so the hidden case expects the window to stay hidden.
    const bool was_visible = is_visible(*w.native);
    // Only the shown case may add exactly one activation; focusing a hidden or minimised window
    // must not activate the application.
    const int activations = driver::application_record().activations;
    set_focus(*w.native);
    EXPECT_EQ(is_focused(*w.native), c.focused);
    EXPECT_EQ(is_focused(*other.native), !c.focused);
    EXPECT_EQ(is_visible(*w.native), was_visible);  // focus never shows a window
    EXPECT_EQ(driver::application_record().activations, activations + (c.focused ? 1 : 0));
  }
}

TEST_F(WindowCommandsTest, SwitchesTurnedOffUndoWhatTheyDid) {
  TestWindow& w = create("a");
  id window = w.window();
  // These lambdas read AppKit state directly instead of going through the zorv queries.
  const auto all_spaces = [window] {
    return ns::window::collection_behavior(window) & NSWindowCollectionBehaviorCanJoinAllSpaces;
  };
  const auto full_size = [window] { return ns::window::style_mask(window) & NSWindowStyleMaskFullSizeContentView; };
  const auto transparent = [window] { return msg_send<BOOL>(window, objc::sel<"titlebarAppearsTransparent">()); };

  set_always_on_top(*w.native, true);
  // Level changes are posted steps, so flush serves the main queue before the level is read.
  flush();
  EXPECT_EQ(ns::window::level(window), 5);
  // Turning a switch off must restore the neutral level 0, not just leave the raised one in place.
  set_always_on_top(*w.native, false);
  flush();
  EXPECT_EQ(ns::window::level(window), 0);
  // Bottom uses a level below normal, and clearing it also returns to 0, so both switches write
  // one level field.
  set_always_on_bottom(*w.native, true);
  flush();
  EXPECT_EQ(ns::window::level(window), -1);
  set_always_on_bottom(*w.native, false);
  flush();
  EXPECT_EQ(ns::window::level(window), 0);

  // Checked without a flush: this switch takes effect when called instead of being posted.
  set_visible_on_all_workspaces(*w.native, true);
  EXPECT_NE(all_spaces(), 0u);
  set_visible_on_all_workspaces(*w.native, false);
  EXPECT_EQ(all_spaces(), 0u);

  // Transparent: over the content's top; visible: an opaque bar over a
  // full-size content view; overlay, and any other style: both.
  set_title_bar_style(*w.native, 1);
  flush();
  EXPECT_TRUE(transparent());
  EXPECT_EQ(full_size(), 0u);
  set_title_bar_style(*w.native, 0);
  flush();
  EXPECT_FALSE(transparent());
  EXPECT_NE(full_size(), 0u);
  // Both steps run in order before one flush, so the last value wins; style 7 is not one of the
  // named styles and falls to the overlay case.
  set_title_bar_style(*w.native, 1);
  set_title_bar_style(*w.native, 7);
  flush();
  EXPECT_TRUE(transparent());
  EXPECT_NE(full_size(), 0u);
}

TEST_F(WindowCommandsTest, MaximizingActsOnlyOnAChange) {
  TestWindow& w = create("a");
  const NSRect windowed = ns::window::frame(w.window());
  // The window starts unzoomed, so asking for false must leave the frame exactly as it was
  // created.
  set_maximized(*w.native, false);
  flush();
  EXPECT_FALSE(is_zoomed(w.window()));
  EXPECT_TRUE(NSEqualRects(ns::window::frame(w.window()), windowed));
  set_maximized(*w.native, true);
  flush();
  // A repeat on an already zoomed window must not zoom again; since zoom toggles, acting anyway
  // would restore the windowed frame.
  set_maximized(*w.native, true);
  flush();
  EXPECT_TRUE(is_zoomed(w.window()));
}

TEST_F(WindowCommandsTest, SetVisibleTrueAlsoMakesTheWindowKey) {
  WindowAttributes a = attributes();
  a.visible = false;
  TestWindow& w = create("a", a);
  // No flush is needed: showing takes effect at once on the main thread and also makes the window
  // key.
  set_visible(*w.native, true);
  EXPECT_TRUE(is_visible(*w.native));
  EXPECT_TRUE(is_focused(*w.native));
  set_visible(*w.native, false);
  EXPECT_FALSE(is_visible(*w.native));
  EXPECT_FALSE(is_focused(*w.native));
}

// The app sizes its window for a short screen and centres it right after, in
// two messages handled one after the other on the main thread.
TEST_F(WindowCommandsTest, ASizeFollowedByCentringCentresTheNewSize) {
  WindowAttributes a = attributes();
  a.inner_size = LogicalSize<double>{800, 600};
  TestWindow& w = create("a", a);
  set_inner_size(*w.native, LogicalSize<double>{1280, 820});
  // Queued after the resize, so centring computes its origin from 1280 x 820 rather than the old
  // 800 x 600.
  center(*w.native);
  flush();
  const NSRect frame = ns::window::frame(w.window());
  EXPECT_EQ(content_rect(w.window()).size.width, 1280);
  EXPECT_EQ(content_rect(w.window()).size.height, 820);
  // Centred on the visible frame (1440 x 875 from the bottom).
  EXPECT_DOUBLE_EQ(frame.origin.x + frame.size.width / 2, 720);
  // The visible frame is 1440 x 875, so the frame centre must be x = 720 and y = 437.5, counted
  // from the bottom.
  EXPECT_DOUBLE_EQ(frame.origin.y + frame.size.height / 2, 875.0 / 2);
  // Physical and logical sizes match here, so this setup runs at a scale factor of 1.
  EXPECT_EQ(inner_size(*w.native), (PhysicalSize<std::uint32_t>{1280, 820}));
}

TEST_F(WindowCommandsTest, PostedStepsRunInOrderAndSeeTheOldValueUntilThen) {
  TestWindow& w = create("a");
  set_title(*w.native, "first");
  set_title(*w.native, "second");
  set_outer_position(*w.native, LogicalPosition<double>{10, 20});
  set_always_on_top(*w.native, true);
  // Before the flush the queries still report the creation values, with "test" as the title.
  EXPECT_EQ(window_title(*w.native), "test");
  EXPECT_FALSE(is_always_on_top(*w.native));
  flush();
  // Both title steps ran in the order posted, so the second one wins.
  EXPECT_EQ(window_title(*w.native), "second");
  EXPECT_EQ(outer_position(*w.native), (PhysicalPosition<std::int32_t>{10, 20}));
  EXPECT_TRUE(is_always_on_top(*w.native));
  // Posted after on-top, so the later step replaces the raised level with -1.
  set_always_on_bottom(*w.native, true);
  flush();
  EXPECT_EQ(ns::window::level(w.window()), -1);
}

TEST_F(WindowCommandsTest, AStepPostedBeforeTheWindowWentStillRunsAndFreesIt) {
  // What the classes make once per process is made by a first window.
  create("warm-up");
  windows_.clear();
  flush();
  const long before = driver::live_objects();
  {
    TestWindow& w = create("a");
    set_title(*w.native, "after the end");
    set_ignore_cursor_events(*w.native, true);
    id window = w.window();
    // The extra retain keeps the object readable after clearing windows_ drops the owner.
    objc_retain(window);  // to look at it once the owner has gone
    windows_.clear();     // the owner drops the window: it closes now
    // The two steps were still queued when the window closed; they must run against it anyway.
    flush();
    EXPECT_EQ(ns::string::to_std(ns::window::title(window)), "after the end");
    EXPECT_TRUE(driver::full_screen_record(window).ignores_mouse_events);
    // Balances the retain above so the count can return to the baseline.
    objc_release(window);
  }
  // Draining and recreating the autorelease pool frees what the steps autoreleased; after that the
  // count must equal the baseline.
  pool_.reset();
  pool_.emplace();
  flush();
  EXPECT_EQ(driver::live_objects(), before);
}

TEST_F(WindowCommandsTest, StyleBitsAndTheirQueries) {
  struct Case {
    const char* name;
    void (*set)(NativeWindow&, bool);
    bool (*query)(NativeWindow&);
  };
  const Case cases[] = {
      {"resizable", &set_resizable, &is_resizable},
      {"minimizable", &set_minimizable, &is_minimizable},
      {"closable", &set_closable, &is_closable},
      {"maximizable", &set_maximizable, &is_maximizable},
  };
  TestWindow& w = create("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each bit starts set with the default attributes, and each query sees the change without a
    // flush.
    EXPECT_TRUE(c.query(*w.native));
    c.set(*w.native, false);
    EXPECT_FALSE(c.query(*w.native));
    c.set(*w.native, true);
    EXPECT_TRUE(c.query(*w.native));
  }
  // Undefined bits go with a cleared bit; the full-screen bit stays as AppKit has it.
  ns::window::set_style_mask(w.window(), ns::window::style_mask(w.window()) | 0x20);
  set_closable(*w.native, false);
  EXPECT_EQ(ns::window::style_mask(w.window()) & 0x20, 0u);
}

TEST_F(WindowCommandsTest, AWindowResizedAfterAZoomIsNotZoomedAndZoomsAgain) {
  TestWindow& w = create("a");
  set_maximized(*w.native, true);
  flush();
  ASSERT_TRUE(is_zoomed(w.window()));
  // A user resize leaves the zoomed state, so the next request must act instead of being skipped
  // as a repeat.
  driver::resize_by_user(w.window(), NSMakeSize(300, 200));
  EXPECT_FALSE(is_zoomed(w.window()));
  set_maximized(*w.native, true);
  flush();
  EXPECT_TRUE(is_zoomed(w.window()));
  // 1440 x 875 is the same visible frame the centring test uses.
  EXPECT_TRUE(NSEqualRects(ns::window::frame(w.window()), NSMakeRect(0, 0, 1440, 875))) << "the visible frame";
}

TEST_F(WindowCommandsTest, StyleChangesThatRebuildTheFrameGiveTheViewItsFirstResponderBack) {
  struct Case {
    const char* name;
    bool decorations;  // at creation
    void (*change)(NativeWindow&);
    NSWindowStyleMask titled_after;
  };
  const Case cases[] = {
      {"undecorated", true, [](NativeWindow& w) { set_decorations(w, false); }, 0},
      {"decorated", false, [](NativeWindow& w) { set_decorations(w, true); }, NSWindowStyleMaskTitled},
      {"simple full screen", true, [](NativeWindow& w) { set_simple_fullscreen(w, true); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowAttributes a = attributes();
    a.decorations = c.decorations;
    TestWindow& w = create(c.name, a);
    // The view is made first responder first, so the check below shows it survived the style
    // change.
    ASSERT_TRUE(ns::window::make_first_responder(w.window(), w.view()));
    c.change(*w.native);
    flush();
    // Removing decorations and entering simple full screen both clear the title bit; adding
    // decorations sets it.
    EXPECT_EQ(ns::window::style_mask(w.window()) & NSWindowStyleMaskTitled, c.titled_after);
    EXPECT_EQ(ns::window::first_responder(w.window()), w.view());
  }
}

TEST_F(WindowCommandsTest, DecorationsChangeTheStyleOnlyWhenTheyChange) {
  struct Case {
    bool resizable;
    bool decorations;
    NSWindowStyleMask mask;
  };
  // Each decorated mask is its undecorated mask plus 7, and resizable adds 8 in both, for example
  // 8 + 7 = 15.
  const Case cases[] = {{true, false, 8}, {true, true, 15}, {false, false, 0}, {false, true, 7}};
  for (const auto& c : cases) {
    WindowAttributes a = attributes();
    a.resizable = c.resizable;
    // Starts with the opposite decoration setting, so every case is a real change.
    a.decorations = !c.decorations;
    TestWindow& w = create("d", a);
    set_decorations(*w.native, c.decorations);
    flush();
    EXPECT_EQ(ns::window::style_mask(w.window()), c.mask) << c.resizable << c.decorations;
    EXPECT_EQ(is_decorated(*w.native), c.decorations);
  }
  TestWindow& same = create("same");
  ns::window::set_style_mask(same.window(), 3);  // changed behind its back
  // Compared with the recorded setting rather than the live mask, so nothing is posted and the
  // mask set by hand, 3, stays.
  set_decorations(*same.native, true);           // the recorded value: nothing is posted
  EXPECT_EQ(driver::pending_main_queue_items(), 0u);
  EXPECT_EQ(ns::window::style_mask(same.window()), 3u);
}

TEST_F(WindowCommandsTest, NoMinimumLowersItToTheDecoration) {
  TestWindow& w = create("a");
  set_min_inner_size(*w.native, Size{LogicalSize<double>{500, 400}});
  // A content height of 400 plus the 28-point title bar gives a minimum frame height of 428.
  EXPECT_EQ(driver::window_record(w.window()).min_size.height, 428);
  // With no minimum, the width drops to 0 and the height keeps only the title bar.
  set_min_inner_size(*w.native, std::nullopt);
  EXPECT_EQ(driver::window_record(w.window()).min_size.width, 0);
  EXPECT_EQ(driver::window_record(w.window()).min_size.height, 28);  // the title bar
}

TEST_F(WindowCommandsTest, TheCursorIconAndVisibilityAreKeptForTheView) {
  TestWindow& w = create("a");
  // The cursor state is reached through a handle that must be locked; the assert stops the test
  // before a null dereference.
  const auto cursor = w.native->cursor_state().lock();
  ASSERT_TRUE(cursor);
  set_cursor_icon(*w.native, CursorIcon::Hand);
  // Icon and visibility land in the shared state at once, with no flush.
  EXPECT_EQ(cursor->lock()->cursor, cursor_for_icon(CursorIcon::Hand));
  EXPECT_NE(cursor->lock()->cursor, cursor_for_icon(CursorIcon::Default));
  set_cursor_visible(*w.native, false);
  EXPECT_FALSE(cursor->lock()->visible);
  set_cursor_visible(*w.native, true);
  EXPECT_TRUE(cursor->lock()->visible);
}

TEST(BadgeCountText, SignsAndAbsence) {
  struct Case {
    std::optional<std::int64_t> count;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {0, "0"},
      {7, "7"},
      {-5, "-5"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(badge_count_text(c.count), c.text);
}

TEST_F(WindowCommandsTest, TheBadgeCountReachesTheDockTile) {
  id tile = ns::app::dock_tile(ns::app::shared_application());
  set_badge_count(7);
  EXPECT_EQ(ns::string::to_std(ns::dock_tile::badge_label(tile)), "7");
  // Absence clears the label to nil, not to an empty string.
  set_badge_count(std::nullopt);
  EXPECT_EQ(ns::dock_tile::badge_label(tile), nil);
}

TEST_F(WindowCommandsTest, TheProgressBarIsMadeOnceCappedAndHiddenByNone) {
  id tile = ns::app::dock_tile(ns::app::shared_application());
  // Collects the progress indicators among the tile's content subviews, and returns none while
  // there is no content view yet.
  auto indicators = [tile] {
    std::vector<id> found;
    id content = ns::dock_tile::content_view(tile);
    if (content == nullptr) return found;
    ns::array::for_each(ns::view::subviews(content), [&found](id v) {
      if (ns::object::is_kind_of_class(v, objc::cls<"NSProgressIndicator">())) found.push_back(v);
    });
    return found;
  };
  set_progress_bar(ProgressBarState{250, ProgressState::Normal, std::nullopt});
  ASSERT_EQ(indicators().size(), 1u);
  id bar = indicators()[0];
  // A progress of 250 is capped, so the bar shows 100.
  EXPECT_EQ(ns::progress_indicator::double_value(bar), 100);
  EXPECT_FALSE(ns::view::is_hidden(bar));

  // State None hides the bar but keeps it as a subview.
  set_progress_bar(ProgressBarState{std::nullopt, ProgressState::None, std::nullopt});
  ASSERT_EQ(indicators().size(), 1u);  // kept for later calls, not made again
  EXPECT_TRUE(ns::view::is_hidden(bar));

  // A progress with no state shows the same bar object again with the new value.
  set_progress_bar(ProgressBarState{40, std::nullopt, std::nullopt});
  EXPECT_EQ(indicators(), std::vector<id>{bar});
  EXPECT_EQ(ns::progress_indicator::double_value(bar), 40);
  EXPECT_FALSE(ns::view::is_hidden(bar));
}

TEST_F(WindowCommandsTest, TheThemeIsTheApplicationsAndRecordedOnTheWindow) {
  TestWindow& w = create("a");
  // The theme is set for the whole application and also recorded on the window, so both queries
  // report it.
  set_theme(*w.native, Theme::Dark);
  EXPECT_EQ(window_theme(*w.native), Theme::Dark);
  EXPECT_EQ(current_app_theme(), Theme::Dark);
  // Clearing the theme follows the system, which reports light in macsim.
  set_theme(*w.native, std::nullopt);  // follow the system (light here)
  EXPECT_EQ(window_theme(*w.native), Theme::Light);
  EXPECT_EQ(current_app_theme(), Theme::Light);
}

}  // namespace
}  // namespace zorv::testing
