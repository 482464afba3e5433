// Window creation, the ZorvWindow class, the window delegate and teardown,
// over macsim: what AppKit is asked at creation, what the window reports, and
// that nothing made for a window outlives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "tests/zorv/window_fixture.hpp"
#include "zorv/main_queue.hpp"
#include "zorv/window_delegate.hpp"
#include "zorv/window_ops.hpp"

namespace zorv::testing {
namespace {

namespace driver = macsim::driver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

NSRect content_rect(id window) { return ns::window::content_rect_for_frame_rect(window, ns::window::frame(window)); }

// Formats with the stream's default settings, so whole numbers print without decimals and halves
// as ".5", which is why the expected strings read like "320,123.5 800x600".
std::string rect_text(NSRect r) {
  std::ostringstream out;
  out << r.origin.x << "," << r.origin.y << " " << r.size.width << "x" << r.size.height;
  return out.str();
}

// Each row starts from default attributes, sets only its own columns, and expects an exact mask.
// The row's name goes into the failure message, so a wrong row can be told apart from the others.
TEST(StyleMask, FollowsTitleBarDecorationsAndTheButtonsAllowed) {
  struct Case {
    const char* name;
    bool titlebar_hidden, decorations, fullscreen, resizable, minimizable, closable, fullsize;
    NSWindowStyleMask mask;
  };
  // Among the rows, a borderless full screen turns an undecorated window's mask into the decorated
  // one (12 becomes 15), while a hidden title bar in full screen gives the undecorated mask even
  // with decorations on.
  const Case cases[] = {
      {"decorated", false, true, false, true, true, true, false, 15},
      {"undecorated", false, false, false, true, true, true, false, 12},
      {"undecorated in full screen", false, false, true, true, true, true, false, 15},
      {"title bar hidden in full screen", true, true, true, true, true, true, false, 12},
      {"fixed size", false, true, false, false, true, true, false, 7},
      {"not minimizable", false, true, false, true, false, true, false, 11},
      {"not closable", false, true, false, true, true, false, false, 13},
      {"undecorated, fixed, not closable", false, false, false, false, true, false, false, 4},
      {"full-size content", false, true, false, true, true, true, true, 0x800F},
  };
  for (const auto& c : cases) {
    WindowAttributes a;
    a.decorations = c.decorations;
    a.resizable = c.resizable;
    a.minimizable = c.minimizable;
    a.closable = c.closable;
    // Left unset unless the row asks for it, so the other rows keep the attributes' default
    // full-screen value.
    if (c.fullscreen) a.fullscreen = Fullscreen{Fullscreen::Borderless{}};
    PlatformWindowAttributes p;
    p.titlebar_hidden = c.titlebar_hidden;
    p.fullsize_content_view = c.fullsize;
    EXPECT_EQ(creation_style_mask(a, p), c.mask) << c.name;
  }
}

// Each case restarts the fixture because start() adds the only screen with the case's scale. The
// expected content rects follow from a 28-point title bar, which is also seen in the minimum-size
// test below.
TEST_F(WindowTest, ContentSizeAndPlacement) {
  struct Case {
    const char* name;
    double scale;
    std::optional<Size> inner_size;
    std::optional<Position> position;
    WindowSizeConstraints constraints;
    const char* content;  // x,y widthxheight in AppKit's coordinates
  };
  // With no size, the 800x600 pixels are centred as a frame that includes the title bar: at scale
  // 1, x = (1440 - 800) / 2 = 320 and y = (875 - 628) / 2 = 123.5. At scale 2 the content is
  // 400x300, so x = 520 and y = (875 - 328) / 2 = 273.5.
  const Case cases[] = {
      // No size: 800 x 600 pixels, centred in the visible frame (0,0 1440x875).
      {"default size at scale 1", 1.0, std::nullopt, std::nullopt, {}, "320,123.5 800x600"},
      {"default size at scale 2", 2.0, std::nullopt, std::nullopt, {}, "520,273.5 400x300"},
      // A position counts down from the top of the main display.
      {"logical position", 1.0, LogicalSize<double>{400, 300}, LogicalPosition<double>{100, 50}, {},
       "100,550 400x300"},
      {"physical position at scale 2", 2.0, LogicalSize<double>{400, 300}, PhysicalPosition<std::int32_t>{200, 100},
       {}, "100,550 400x300"},
      // The size is held within the constraints, each converted at the screen's scale.
      {"maximum width", 2.0, PhysicalSize<std::uint32_t>{800, 600}, LogicalPosition<double>{0, 0},
       {std::nullopt, std::nullopt, PixelUnit::logical(300), std::nullopt}, "0,600 300x300"},
      {"minimum height", 1.0, LogicalSize<double>{400, 100}, LogicalPosition<double>{0, 0},
       {std::nullopt, PixelUnit::physical(250), std::nullopt, std::nullopt}, "0,650 400x250"},
  };
  // The position sets the content's top-left corner: y = 900 - 50 - 300 = 550. The constraints are
  // given in the order min width, min height, max width, max height. At scale 2, 800 physical
  // pixels are 400 points, which the 300-point maximum cuts to 300, and the y is 900 - 300 = 600.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // finish() drops the windows and the handler before the driver is reset, so no window outlives
    // its simulated screen.
    finish();
    start(c.scale);
    WindowAttributes a = attributes();
    a.inner_size = c.inner_size;
    a.position = c.position;
    a.inner_size_constraints = c.constraints;
    TestWindow& w = create("a", a);
    EXPECT_EQ(rect_text(content_rect(w.window())), c.content);
  }
}

// Contradictory constraints throw a Panic out of create; they do not come back as an OsError
// inside the result.
TEST_F(WindowTest, MinimumAboveMaximumStopsCreation) {
  WindowAttributes a = attributes();
  a.inner_size_constraints.min_width = PixelUnit::logical(500);
  a.inner_size_constraints.max_width = PixelUnit::logical(400);
  EXPECT_THROW(NativeWindow::create(a, {}), Panic);
}

// The limits handed to AppKit are frame sizes: each content limit plus the 28-point title bar (150
// becomes 178, 500 becomes 528). The user resizes then clamp the content to 200x150 and 600x500.
TEST_F(WindowTest, MinimumAndMaximumSizesIncludeTheTitleBarAndHoldForTheUser) {
  WindowAttributes a = attributes();
  a.inner_size = LogicalSize<double>{400, 300};
  a.inner_size_constraints = {PixelUnit::logical(200), PixelUnit::logical(150), PixelUnit::logical(600),
                              PixelUnit::logical(500)};
  TestWindow& w = create("a", a);
  // The record is a copy of the state macsim keeps for the window, read once after creation.
  const auto record = driver::window_record(w.window());
  EXPECT_TRUE(NSEqualSizes(record.min_size, NSMakeSize(200, 178)));
  EXPECT_TRUE(NSEqualSizes(record.max_size, NSMakeSize(600, 528)));
  driver::resize_by_user(w.window(), NSMakeSize(100, 100));
  EXPECT_TRUE(NSEqualSizes(content_rect(w.window()).size, NSMakeSize(200, 150)));
  driver::resize_by_user(w.window(), NSMakeSize(2000, 2000));
  EXPECT_TRUE(NSEqualSizes(content_rect(w.window()).size, NSMakeSize(600, 500)));
}

TEST_F(WindowTest, WindowAttributesReachTheWindow) {
  TestWindow& parent = create("parent");
  WindowAttributes a = attributes();
  a.title = "Ostrel";
  a.always_on_top = true;
  a.always_on_bottom = true;
  a.content_protection = true;
  a.maximizable = false;
  a.visible_on_all_workspaces = true;
  a.focusable = false;
  PlatformWindowAttributes p;
  p.parent = parent.window();
  p.resize_increments = std::pair{2.0, 3.0};
  p.tabbing_identifier = "group";
  p.movable_by_window_background = true;
  p.titlebar_transparent = true;
  p.title_hidden = true;
  p.titlebar_buttons_hidden = true;
  p.has_shadow = false;
  p.disallow_hidpi = false;
  TestWindow& w = create("a", a, p);

  const auto r = driver::window_record(w.window());
  EXPECT_EQ(ns::string::to_std(ns::window::title(w.window())), "Ostrel");
  EXPECT_EQ(ns::window::level(w.window()), -1);  // on top, then on bottom: bottom wins
  // Content protection gives a sharing type of 0; the undecorated default window further down
  // reports 1.
  EXPECT_EQ(r.sharing_type, 0u);
  EXPECT_TRUE(NSEqualSizes(r.resize_increments, NSMakeSize(2, 3)));
  EXPECT_EQ(r.parent, parent.window());
  EXPECT_EQ(r.tabbing_identifier, "group");
  EXPECT_TRUE(r.movable_by_window_background);
  EXPECT_TRUE(r.titlebar_appears_transparent);
  // title_hidden shows up as a title visibility of 1.
  EXPECT_EQ(r.title_visibility, 1);
  EXPECT_FALSE(r.has_shadow);
  EXPECT_EQ(r.collection_behavior & NSWindowCollectionBehaviorCanJoinAllSpaces, 1u);
  // Exactly one dragged type is registered, the file-name type; the drag-and-drop test below
  // relies on it.
  EXPECT_THAT(r.dragged_types, ElementsAre("NSFilenamesPboardType"));
  EXPECT_FALSE(r.released_when_closed);
  EXPECT_TRUE(r.accepts_mouse_moved_events);
  EXPECT_EQ(r.initial_first_responder, w.view());
  EXPECT_EQ(ns::window::content_view(w.window()), w.view());
  // titlebar_buttons_hidden hides all four standard buttons. The zoom button is also disabled,
  // because maximizable is false.
  for (NSWindowButton kind : {NSWindowCloseButton, NSWindowMiniaturizeButton, NSWindowZoomButton,
                              NSWindowFullScreenButton}) {
    EXPECT_TRUE(ns::view::is_hidden(ns::window::standard_window_button(w.window(), kind))) << kind;
  }
  EXPECT_FALSE(ns::button::is_enabled(ns::window::standard_window_button(w.window(), NSWindowZoomButton)));
  // Not focusable: it cannot become key, though asked to.
  EXPECT_FALSE(ns::window::is_key_window(w.window()));
  EXPECT_TRUE(ns::window::is_visible(w.window()));
  // With disallow_hidpi false the view asks for the best-resolution surface, and it is
  // layer-backed.
  EXPECT_TRUE(msg_send<BOOL>(w.view(), objc::sel<"wantsBestResolutionOpenGLSurface">()));
  EXPECT_TRUE(msg_send<BOOL>(w.view(), objc::sel<"wantsLayer">()));

  // Resize increments below one point are left alone; the defaults keep the
  // window in the current space only, on the normal level, with a shadow.
  PlatformWindowAttributes small;
  // A 0.5 width stops the whole pair from being applied: the record keeps 1x1 and not 1x3.
  small.resize_increments = std::pair{0.5, 3.0};
  TestWindow& plain = create("b", attributes(), small);
  const auto q = driver::window_record(plain.window());
  EXPECT_TRUE(NSEqualSizes(q.resize_increments, NSMakeSize(1, 1)));
  EXPECT_EQ(q.collection_behavior & NSWindowCollectionBehaviorCanJoinAllSpaces, 0u);
  EXPECT_EQ(ns::window::level(plain.window()), 0);
  EXPECT_TRUE(q.has_shadow);
  EXPECT_EQ(q.sharing_type, 1u);
  // A focusable window becomes key when it is created, unlike the unfocusable one above.
  EXPECT_TRUE(ns::window::is_key_window(plain.window()));

  WindowAttributes on_top = attributes();
  on_top.always_on_top = true;
  EXPECT_EQ(ns::window::level(create("c", on_top).window()), 5);  // the floating level
}

// When a colour is given, its name comes out empty, hence the leading space in the expected text.
// 51 / 255 = 0.2 gives the blue of the coloured case. A given colour replaces clearColor even on a
// transparent window, and transparency alone still makes the window non-opaque.
TEST_F(WindowTest, BackgroundFollowsTransparencyAndColour) {
  struct Case {
    const char* name;
    bool transparent;
    std::optional<std::array<std::uint8_t, 4>> color;
    bool opaque;
    const char* background;  // "none", or name r g b a
  };
  const Case cases[] = {
      {"plain", false, std::nullopt, true, "none"},
      {"transparent", true, std::nullopt, false, "clearColor 0 0 0 0"},
      {"coloured", false, std::array<std::uint8_t, 4>{255, 0, 51, 255}, true, " 1 0 0.2 1"},
      {"transparent and coloured", true, std::array<std::uint8_t, 4>{0, 0, 0, 0}, false, " 0 0 0 0"},
  };
  for (const auto& c : cases) {
    WindowAttributes a = attributes();
    a.transparent = c.transparent;
    a.background_color = c.color;
    TestWindow& w = create(c.name, a);
    const auto r = driver::window_record(w.window());
    EXPECT_EQ(r.opaque, c.opaque) << c.name;
    std::string background = "none";
    // A null background means none was set on the window, which is written as "none".
    if (r.background_color != nullptr) {
      const auto info = driver::color_info(r.background_color);
      std::ostringstream out;
      out << info.name << ' ' << info.red << ' ' << info.green << ' ' << info.blue << ' ' << info.alpha;
      background = out.str();
    }
    EXPECT_EQ(background, c.background) << c.name;
    EXPECT_EQ(w.native->transparent(), c.transparent);
  }
}

// The tabbing setting belongs to the whole process: the first window leaves it allowed, and one
// window created with automatic_tabbing off clears it for every window.
TEST_F(WindowTest, TurningTabbingOffOnOneWindowTurnsItOffForAll) {
  create("a");
  EXPECT_TRUE(driver::allows_automatic_window_tabbing());
  PlatformWindowAttributes p;
  p.automatic_tabbing = false;
  create("b", attributes(), p);
  EXPECT_FALSE(driver::allows_automatic_window_tabbing());
}

// The zoom is posted to the main queue, one item per window, so nothing changes until flush() runs
// the queue.
TEST_F(WindowTest, MaximizedAtCreationZoomsOnTheMainQueue) {
  WindowAttributes a = attributes();
  a.inner_size = LogicalSize<double>{400, 300};
  a.maximized = true;
  TestWindow& titled = create("a", a);
  a.decorations = false;
  TestWindow& borderless = create("b", a);
  // Posted, not done yet.
  EXPECT_FALSE(ns::window::is_zoomed(titled.window()));
  EXPECT_EQ(driver::pending_main_queue_items(), 2u);
  flush();
  EXPECT_TRUE(ns::window::is_zoomed(titled.window()));
  // A window without a title bar is "maximized" by setting its frame to the visible frame. Its
  // restore frame is the centred 400x300 it had before: (1440 - 400) / 2 = 520 and (875 - 300) / 2
  // = 287.5, with no title bar to add.
  EXPECT_EQ(rect_text(ns::window::frame(borderless.window())), "0,0 1440x875");
  const auto shared = borderless.native->shared_state()->lock();
  EXPECT_TRUE(shared->maximized);
  ASSERT_TRUE(shared->restore_frame.has_value());
  EXPECT_EQ(rect_text(*shared->restore_frame), "520,287.5 400x300");
}

TEST_F(WindowTest, SetMaximizedStepOnAWindowWithoutTitleBar) {
  WindowAttributes a = attributes();
  a.decorations = false;
  a.inner_size = LogicalSize<double>{400, 300};
  TestWindow& w = create("a", a);
  // A weak pointer is passed, as the step takes it; the NativeWindow keeps the state alive for the
  // whole test.
  const std::weak_ptr<Mutex<WindowSharedState>> shared = w.native->shared_state();

  // Never saved, not maximized: the frame falls back to 50,50 800x600.
  set_maximized_step(shared, w.window(), true, false);
  EXPECT_EQ(rect_text(ns::window::frame(w.window())), "50,50 800x600");
  EXPECT_FALSE(w.native->shared_state()->lock()->restore_frame.has_value());

  // While a full screen is recorded only the flag and the frame are kept.
  w.native->shared_state()->lock()->fullscreen = Fullscreen{Fullscreen::Borderless{}};
  // A borderless full screen is written straight into the shared state, so this call sees it. The
  // frame is not touched, but the maximized flag and the current frame as the restore frame are
  // recorded.
  set_maximized_step(shared, w.window(), false, true);
  EXPECT_EQ(rect_text(ns::window::frame(w.window())), "50,50 800x600");
  EXPECT_TRUE(w.native->shared_state()->lock()->maximized);
  EXPECT_EQ(rect_text(*w.native->shared_state()->lock()->restore_frame), "50,50 800x600");
}

// Sizes within half a point of the 1440x875 visible frame count as filling it; 1.1 points short of
// the height does not.
TEST_F(WindowTest, ZoomedMeansFillingTheVisibleFrameForAWindowWithoutTitleBar) {
  WindowAttributes a = attributes();
  a.decorations = false;
  TestWindow& w = create("a", a);
  EXPECT_FALSE(is_zoomed(w.window()));
  ns::window::set_frame(w.window(), NSMakeRect(0, 0, 1440.5, 874.5), NO);
  EXPECT_TRUE(is_zoomed(w.window()));
  ns::window::set_frame(w.window(), NSMakeRect(0, 0, 1440, 873.9), NO);
  EXPECT_FALSE(is_zoomed(w.window()));
}

TEST_F(WindowTest, TheCloseButtonAsksAndTheWindowStays) {
  TestWindow& w = create("a");
  // Drains the creation events (such as Focused(true)), so that the next flush holds only what the
  // click causes.
  flush();
  ASSERT_TRUE(driver::press_window_button(w.window(), NSWindowCloseButton));
  EXPECT_THAT(flush(), ElementsAre("a: CloseRequested"));
  EXPECT_TRUE(ns::window::is_visible(w.window()));
  EXPECT_FALSE(driver::window_record(w.window()).closed);
}

// live_objects is a macsim count. Comparing it before and after a full create-and-drop cycle shows
// that the window, delegate and traffic-light code leave nothing behind.
TEST_F(WindowTest, DroppingTheWindowReportsDestroyedOnceAndFreesEverything) {
  // What the classes make once per process (constants they keep) is made by
  // a first window.
  windows_.clear();
  // Creating and then clearing a warm-up window makes the per-process objects before the count is
  // taken, so they are not counted as leaks.
  create("warm-up");
  windows_.clear();
  flush();
  const long before = driver::live_objects();
  {
    WindowAttributes a = attributes();
    PlatformWindowAttributes p;
    p.traffic_light_inset = LogicalPosition<double>{12, 16};
    auto created = std::get<CreatedWindow>(NativeWindow::create(a, p));
    labels_[created.window->window_id().value] = "a";
    ASSERT_EQ(ns::window::delegate(created.window->ns_window()), created.delegate.get());
    flush();
    created.window.reset();
    // The window is closed and detached from its delegate at once.
    EXPECT_THAT(flush(), ElementsAre("a: Destroyed"));
    created.delegate.reset();
    flush();
  }
  // Autoreleased objects only go away when the pool drains, so the pool is reset before counting.
  // It is re-created afterwards because finish() and the rest of the test expect one.
  pool_.reset();
  EXPECT_EQ(driver::live_objects(), before);
  pool_.emplace();
  EXPECT_THAT(flush(), IsEmpty());
}

TEST_F(WindowTest, ResizesAndMovesAreReportedInPixelsFromTheTop) {
  finish();
  start(2.0);
  WindowAttributes a = attributes();
  a.inner_size = LogicalSize<double>{400, 300};
  a.position = LogicalPosition<double>{100, 50};
  TestWindow& w = create("a", a);
  flush();
  // The frame's top-left corner is at (100, 22) points: the title bar is above the content.
  driver::move_by_user(w.window(), NSMakePoint(110, 550));
  EXPECT_THAT(flush(), ElementsAre("a: Moved(PhysicalPosition { x: 220, y: 44 })"));
  // A resize keeping the top-left corner: only its size.
  driver::resize_by_user(w.window(), NSMakeSize(500, 428));
  EXPECT_THAT(flush(), ElementsAre("a: Resized(PhysicalSize { width: 1000, height: 800 })"));
  // Moving to the same place reports nothing; back after another move, again.
  driver::move_by_user(w.window(), NSMakePoint(110, 450));
  // An origin of (0, 0) puts the top at 428, which is 472 points from the top of the display, or
  // 944 pixels.
  driver::move_by_user(w.window(), NSMakePoint(0, 0));
  driver::move_by_user(w.window(), NSMakePoint(110, 450));
  EXPECT_THAT(flush(), ElementsAre("a: Moved(PhysicalPosition { x: 0, y: 944 })",
                                   "a: Moved(PhysicalPosition { x: 220, y: 44 })"));
  // While checking the zoomed state, resizes are not reported.
  msg_send<void>(w.delegate.get(), objc::sel<"markIsCheckingZoomedIn">());
  driver::resize_by_user(w.window(), NSMakeSize(400, 328));
  EXPECT_THAT(flush(), IsEmpty());
  msg_send<void>(w.delegate.get(), objc::sel<"clearIsCheckingZoomedIn">());
  driver::resize_by_user(w.window(), NSMakeSize(300, 228));
  EXPECT_THAT(flush(), ElementsAre("a: Resized(PhysicalSize { width: 600, height: 400 })"));
  // A resize that keeps the bottom edge moves the top-left corner: both, the
  // size first (AppKit posts no move for it).
  ns::window::set_frame(w.window(), NSMakeRect(110, 650, 300, 128), NO);
  EXPECT_THAT(flush(), ElementsAre("a: Resized(PhysicalSize { width: 600, height: 200 })",
                                   "a: Moved(PhysicalPosition { x: 220, y: 244 })"));
  // A move straight down (x unchanged) is a move too.
  driver::move_by_user(w.window(), NSMakePoint(110, 600));
  EXPECT_THAT(flush(), ElementsAre("a: Moved(PhysicalPosition { x: 220, y: 344 })"));
}

TEST_F(WindowTest, AScaleChangeIsReportedOnceWithTheContentSize) {
  WindowAttributes a = attributes();
  a.inner_size = LogicalSize<double>{400, 300};
  create("a", a);
  flush();
  // The event carries the content size at the new scale: 400x300 points become 800x600 pixels.
  driver::set_screen_scale(display_, 2.0);
  EXPECT_THAT(flush(), ElementsAre("a: ScaleFactorChanged { scale_factor: 2, new_inner_size: PhysicalSize { width: "
                                   "800, height: 600 } }"));
  // The same scale again (another screen's change, say) says nothing.
  msg_send<void>(windows_.back()->delegate.get(), objc::sel<"windowDidChangeBackingProperties:">(), nil);
  EXPECT_THAT(flush(), IsEmpty());
}

// A scale factor that is not a positive finite number is a broken invariant:
// the report stops instead of passing it on.
TEST_F(WindowTest, AScaleReportStopsOnABrokenScaleFactor) {
  TestWindow& w = create("a");
  flush();
  for (double bad : {0.0, -2.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    // Going back to a valid scale before each bad value makes every bad value a real change from a
    // valid one.
    driver::set_screen_scale(display_, 1.0);
    flush();
    // The screen tells its windows at once.
    EXPECT_THROW(driver::set_screen_scale(display_, bad), Panic);
    EXPECT_THROW(msg_send<void>(w.delegate.get(), objc::sel<"windowDidChangeBackingProperties:">(), nil), Panic);
    EXPECT_THAT(flush(), IsEmpty());
  }
}

TEST_F(WindowTest, TheSystemAppearanceSwitchReportsEachRealChange) {
  TestWindow& w = create("a");
  EXPECT_EQ(w.native->shared_state()->lock()->theme, Theme::Light);
  flush();
  driver::set_system_dark_mode(true);
  EXPECT_THAT(flush(), ElementsAre("a: ThemeChanged(Dark)"));
  // The notification is posted with no change in the setting, so nothing is reported: only a real
  // change of the theme is.
  driver::post_distributed_notification("AppleInterfaceThemeChangedNotification");
  EXPECT_THAT(flush(), IsEmpty());
  driver::set_system_dark_mode(false);
  EXPECT_THAT(flush(), ElementsAre("a: ThemeChanged(Light)"));
  EXPECT_EQ(w.native->shared_state()->lock()->theme, Theme::Light);
}

TEST_F(WindowTest, APreferredThemeSetsTheApplicationsAppearance) {
  // The system starts light, so a dark theme here can only come from the preferred theme.
  driver::set_system_dark_mode(false);
  WindowAttributes a = attributes();
  a.preferred_theme = Theme::Dark;
  TestWindow& w = create("a", a);
  EXPECT_EQ(w.native->shared_state()->lock()->theme, Theme::Dark);
  EXPECT_EQ(current_app_theme(), Theme::Dark);
  flush();
  // The application's own appearance wins over the system's switch.
  driver::set_system_dark_mode(false);
  EXPECT_THAT(flush(), IsEmpty());
  // Clearing the application's appearance lets the system setting, still light, decide the theme
  // again.
  set_app_appearance(std::nullopt);
  EXPECT_EQ(current_app_theme(), Theme::Light);
}

TEST_F(WindowTest, DraggedFilesAreReportedOnePerPath) {
  TestWindow& w = create("a");
  flush();
  const std::vector<std::string> files = {"/tmp/one.txt", "/tmp/two words.txt", "/tmp/three"};
  // Entering answers Copy and queues one HoveredFile per path, in the order given; the drop then
  // queues one DroppedFile per path.
  EXPECT_EQ(driver::drag_files_enter(w.window(), files), NSDragOperationCopy);
  EXPECT_TRUE(driver::drag_files_drop(w.window()));
  EXPECT_THAT(flush(), ElementsAre("a: HoveredFile(\"/tmp/one.txt\")", "a: HoveredFile(\"/tmp/two words.txt\")",
                                   "a: HoveredFile(\"/tmp/three\")", "a: DroppedFile(\"/tmp/one.txt\")",
                                   "a: DroppedFile(\"/tmp/two words.txt\")", "a: DroppedFile(\"/tmp/three\")"));

  driver::drag_files_enter(w.window(), files);
  driver::drag_files_exit(w.window());
  EXPECT_THAT(flush(), ElementsAre("a: HoveredFile(\"/tmp/one.txt\")", "a: HoveredFile(\"/tmp/two words.txt\")",
                                   "a: HoveredFile(\"/tmp/three\")", "a: HoveredFileCancelled"));

  // An empty list queues nothing, and the answers stay the same.
  EXPECT_EQ(driver::drag_files_enter(w.window(), {}), NSDragOperationCopy);
  EXPECT_TRUE(driver::drag_files_drop(w.window()));
  EXPECT_THAT(flush(), IsEmpty());
}

TEST_F(WindowTest, FocusChangesAndModifiersHeldWhenLosingFocus) {
  TestWindow& a = create("a");
  EXPECT_THAT(flush(), ElementsAre("a: Focused(true)"));
  // Shift is held while the pointer moves over the window.
  driver::mouse_move(NSMakePoint(10, 10), 0, 0, a.window(), NSEventModifierFlagShift);
  EXPECT_THAT(flush(), ElementsAre("a: CursorEntered { device_id: DeviceId }", "a: ModifiersChanged(SHIFT)",
                                   "a: CursorMoved { device_id: DeviceId, position: PhysicalPosition { x: 10, y: "
                                   "590 }, modifiers: SHIFT }"));
  create("b");
  // The held modifiers are cleared before focus is lost, so a reports ModifiersChanged((empty))
  // ahead of Focused(false).
  EXPECT_THAT(flush(), ElementsAre("a: ModifiersChanged((empty))", "a: Focused(false)", "b: Focused(true)"));
  // Losing focus again with nothing held reports only the focus.
  ns::window::make_key_and_order_front(a.window(), nil);
  // The reference returned by create("b") was not kept, so windows_.back() reaches window b.
  ns::window::make_key_and_order_front(windows_.back()->window(), nil);
  EXPECT_THAT(flush(), ElementsAre("b: Focused(false)", "a: Focused(true)", "a: Focused(false)", "b: Focused(true)"));
}

TEST_F(WindowTest, LeftMouseDownDragsAWindowMovableByItsBackground) {
  PlatformWindowAttributes movable;
  movable.movable_by_window_background = true;
  TestWindow& a = create("a", attributes(), movable);
  TestWindow& b = create("b");
  // Only a primary click (0) on the window that is movable by its background starts a drag. The
  // same click on b, and a click with button 1 on a, start none.
  driver::click(0, NSMakePoint(20, 20), a.window());
  driver::click(0, NSMakePoint(20, 20), b.window());
  driver::click(1, NSMakePoint(20, 20), a.window());
  flush();
  EXPECT_EQ(driver::window_record(a.window()).window_drags, 1);
  EXPECT_EQ(driver::window_record(b.window()).window_drags, 0);
}

TEST_F(WindowTest, ScreenForPositionFindsTheDisplayHoldingThePoint) {
  finish();
  start(1.0);
  // A second display to the right of the main one, 800 points high, at scale 2.
  driver::ScreenSpec right;
  // The second screen's top edge is at 800 in AppKit's upward coordinates, 100 below the main
  // display's top at 900.
  right.frame = NSMakeRect(1440, 0, 1000, 800);
  right.scale = 2.0;
  driver::add_screen(right);
  id screens = ns::screen::screens();
  struct Case {
    std::optional<Position> position;
    int screen;  // index into NSScreen screens, -1 for none
  };
  // The main display's far edges are exclusive: 1439,899 is inside it, 1440 is not. For the case
  // 4879,1799 to find display 1, it must be read at scale 2, as (2439.5, 899.5), just inside that
  // display. 4880,200 then falls on its exclusive right edge, and 2880,199 (99.5 points down)
  // lands above its top.
  const Case cases[] = {
      {std::nullopt, -1},
      {LogicalPosition<double>{0, 0}, 0},
      {LogicalPosition<double>{1439, 899}, 0},
      // The second display's top edge is 100 points below the main one's.
      {LogicalPosition<double>{1440, 100}, 1},
      {PhysicalPosition<std::int32_t>{4879, 1799}, 1},
      {PhysicalPosition<std::int32_t>{2880, 1800}, -1},
      {PhysicalPosition<std::int32_t>{4880, 200}, -1},
      {PhysicalPosition<std::int32_t>{2880, 199}, -1},
      {LogicalPosition<double>{-1, 10}, -1},
  };
  for (const auto& c : cases) {
    const auto found = screen_for_position(c.position);
    // The main display was added first, so it is at index 0 of NSScreen's screens and the second
    // display at index 1.
    id expected = c.screen < 0 ? nil : ns::array::object_at_index(screens, static_cast<NSUInteger>(c.screen));
    EXPECT_EQ(found ? found->get() : nil, expected) << c.screen;
  }
}

}  // namespace
}  // namespace zorv::testing
