// The content view's pointer side over macsim: positions in pixels from the
// top-left corner, buttons, scrolling, pressure, entering and leaving, the
// tracking rectangle, the cursor over the view, and drawing with the
// title-bar buttons placed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/zorv/window_fixture.hpp"
#include "zorv/cursor.hpp"

namespace zorv::testing {
namespace {

namespace driver = macsim::driver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Shift is the modifier held on the scroll events below; the reports name it SHIFT.
constexpr NSUInteger kShift = NSEventModifierFlagShift;

// Pointer, scroll and drawing tests on one titled window named "a", built afresh by window() for
// each case so that cases can use different screen scales.
class ViewTest : public WindowTest {
 protected:
  // A titled window whose content is 200 x 100 points, at the screen's scale.
  TestWindow& window(double scale, PlatformWindowAttributes p = {}) {
    // finish() and start(scale) come before creating, so a loop can ask for a window at another
    // scale in each pass.
    finish();
    start(scale);
    WindowAttributes a = attributes();
    a.inner_size = LogicalSize<double>{200, 100};
    TestWindow& w = create("a", a, p);
    // Draining here keeps what creating the window reported out of the test's own flush(), whose
    // lines are compared exactly.
    flush();
    return w;
  }

  // Builds a mouse event for the given window's number, with timestamp 0, no context, event number
  // 0, click count 1 and pressure 1.0; only the type, location and modifier flags vary.
  static id mouse(NSEventType type, NSPoint location, id window, NSUInteger flags = 0) {
    return ns::event::mouse_event(type, location, flags, 0, ns::window::window_number(window), nil, 0, 1, 1.0f);
  }
  // Calls the view's handler for the selector directly, so the view gets exactly this event,
  // without the window or the driver deciding where it goes.
  static void send(id view, const char* selector, id event) { msg_send<void>(view, sel_registerName(selector), event); }
};

// The view is 200 x 100 points and the reports are in pixels with y counted down from the top;
// points outside are dropped unless a button is held.
TEST_F(ViewTest, PointerPositionsArePixelsFromTheTopLeftCorner) {
  struct Case {
    const char* name;
    double scale;
    NSPoint location;  // in the window, origin bottom left
    bool button_held;
    std::vector<std::string> events;
  };
  // The expected report for a move in window "a" at the given "x: .., y: .." text, with no
  // modifiers.
  auto moved = [](const char* xy) {
    return std::string("a: CursorMoved { device_id: DeviceId, position: PhysicalPosition { ") + xy +
           " }, modifiers: (empty) }";
  };
  // Worked case: at scale 2, (10, 30) gives x 10 * 2 = 20 and y (100 - 30) * 2 = 140. The right
  // and top edges (200, 100) count as inside, and so does 0, but -0.0 does not. Dragging out above
  // at scale 2, (50, 120) gives y (100 - 120) * 2 = -40.
  const Case cases[] = {
      {"inside at scale 2", 2.0, {10, 30}, false, {moved("x: 20, y: 140")}},
      {"right edge is inside", 1.0, {200, 50}, false, {moved("x: 200, y: 50")}},
      {"top edge is inside, at y 0", 1.0, {50, 100}, false, {moved("x: 50, y: 0")}},
      {"origin is inside", 1.0, {0, 0}, false, {moved("x: 0, y: 100")}},
      {"minus zero is outside", 1.0, {-0.0, 50}, false, {}},
      {"below the view", 1.0, {50, -0.5}, false, {}},
      {"beyond the right edge", 1.0, {200.5, 50}, false, {}},
      {"above the top edge", 1.0, {50, 100.5}, false, {}},
      {"dragged out to the left", 1.0, {-10, 50}, true, {moved("x: -10, y: 50")}},
      {"dragged out above, at scale 2", 2.0, {50, 120}, true, {moved("x: 100, y: -40")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow& w = window(c.scale);
    // A press of button 0 at (5, 5) goes through the driver first, and the flush discards its
    // reports, so the expected list holds only the drag's move.
    if (c.button_held) {
      driver::mouse_down(0, NSMakePoint(5, 5), w.window());
      flush();
    }
    // The selector and the event type are chosen together: a drag while the button is held, a
    // plain move otherwise.
    send(w.view(), c.button_held ? "mouseDragged:" : "mouseMoved:",
         mouse(c.button_held ? NSEventTypeLeftMouseDragged : NSEventTypeMouseMoved, c.location, w.window()));
    EXPECT_EQ(flush(), c.events);
  }
}

// Each press or release first reports the cursor position, then the button, with the modifiers
// held.
TEST_F(ViewTest, ButtonsAreReportedAfterThePosition) {
  struct Case {
    const char* selector;
    NSEventType type;
    const char* report;
  };
  const Case cases[] = {
      {"mouseDown:", NSEventTypeLeftMouseDown, "state: Pressed, button: Left"},
      {"mouseUp:", NSEventTypeLeftMouseUp, "state: Released, button: Left"},
      {"rightMouseDown:", NSEventTypeRightMouseDown, "state: Pressed, button: Right"},
      {"rightMouseUp:", NSEventTypeRightMouseUp, "state: Released, button: Right"},
      {"otherMouseDown:", NSEventTypeOtherMouseDown, "state: Pressed, button: Middle"},
      {"otherMouseUp:", NSEventTypeOtherMouseUp, "state: Released, button: Middle"},
  };
  TestWindow& w = window(1.0);
  // Command is already down, so the buttons bring no modifier change.
  send(w.view(), "mouseMoved:", mouse(NSEventTypeMouseMoved, NSMakePoint(1, 1), w.window(), NSEventModifierFlagCommand));
  // Only the first line is checked: the move brings the modifier change ahead of its own position
  // report.
  EXPECT_EQ(flush().front(), "a: ModifiersChanged(SUPER)");
  for (const auto& c : cases) {
    // (20, 30) in the 100-point-high view is y 100 - 30 = 70 from the top, as each expected
    // position shows.
    send(w.view(), c.selector, mouse(c.type, NSMakePoint(20, 30), w.window(), NSEventModifierFlagCommand));
    EXPECT_THAT(flush(), ElementsAre("a: CursorMoved { device_id: DeviceId, position: PhysicalPosition { x: 20, y: "
                                     "70 }, modifiers: SUPER }",
                                     "a: MouseInput { device_id: DeviceId, " + std::string(c.report) +
                                         ", modifiers: SUPER }"))
        << c.selector;
  }
  // Any other button number is the middle button.
  driver::mouse_down(7, NSMakePoint(20, 30), w.window());
  // Contains rather than an exact list, as the press through the driver brings other lines too;
  // this event carries no modifier flags, so the report shows none.
  EXPECT_THAT(flush(), ::testing::Contains("a: MouseInput { device_id: DeviceId, state: Pressed, button: Middle, "
                                           "modifiers: (empty) }"));
}

// The same wheel event, 3 and -2, reported as (-3, -2): line deltas stay the same at scale 2,
// while precise pixel deltas double to (-6, -4). Began and MayBegin report Started, Ended reports
// Ended, and every other phase here, Cancelled included, reports Moved.
TEST_F(ViewTest, ScrollDeltasAndPhases) {
  struct Case {
    const char* name;
    double scale;
    bool precise;
    NSEventPhase phase;
    const char* delta;
    const char* phase_text;
  };
  const Case cases[] = {
      {"precise at scale 2", 2.0, true, NSEventPhaseChanged, "PixelDelta(PhysicalPosition { x: -6, y: -4 })", "Moved"},
      {"lines", 2.0, false, NSEventPhaseNone, "LineDelta(-3, -2)", "Moved"},
      {"began", 1.0, false, NSEventPhaseBegan, "LineDelta(-3, -2)", "Started"},
      {"may begin", 1.0, false, NSEventPhaseMayBegin, "LineDelta(-3, -2)", "Started"},
      {"ended", 1.0, false, NSEventPhaseEnded, "LineDelta(-3, -2)", "Ended"},
      {"cancelled", 1.0, false, NSEventPhaseCancelled, "LineDelta(-3, -2)", "Moved"},
      {"stationary", 1.0, true, NSEventPhaseStationary, "PixelDelta(PhysicalPosition { x: -3, y: -2 })", "Moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWindow& w = window(c.scale);
    // Outside the view with no button held: no position, so the modifiers come with the wheel.
    send(w.view(), "scrollWheel:", driver::scroll_event(3, -2, c.precise, c.phase, NSMakePoint(-5, 5), w.window(), kShift));
    // The order is the modifier change, then the device event, then the window's wheel event, with
    // the same delta in both wheel lines.
    EXPECT_THAT(flush(), ElementsAre("a: ModifiersChanged(SHIFT)",
                                     std::string("device: MouseWheel { delta: ") + c.delta + " }",
                                     std::string("a: MouseWheel { device_id: DeviceId, delta: ") + c.delta +
                                         ", phase: " + c.phase_text + ", modifiers: SHIFT }"));
  }
}

// Inside the view a scroll also reports the position, between the modifier change and the wheel
// events.
TEST_F(ViewTest, AScrollInsideReportsModifiersPositionDeviceThenWindowEvent) {
  TestWindow& w = window(1.0);
  driver::scroll(1, 1, false, NSEventPhaseNone, NSMakePoint(20, 30), w.window(), kShift);
  const auto lines = flush();
  // The size check keeps the slice of the last four lines in range; any lines the driver's scroll
  // reports before those are not checked.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
              ElementsAre("a: ModifiersChanged(SHIFT)",
                          "a: CursorMoved { device_id: DeviceId, position: PhysicalPosition { x: 20, y: 70 }, "
                          "modifiers: SHIFT }",
                          "device: MouseWheel { delta: LineDelta(-1, 1) }",
                          "a: MouseWheel { device_id: DeviceId, delta: LineDelta(-1, 1), phase: Moved, modifiers: "
                          "SHIFT }"));
}

// The position is reported first, then the pressure and stage exactly as the event carried them.
TEST_F(ViewTest, PressureIsReportedWithItsStage) {
  TestWindow& w = window(1.0);
  send(w.view(), "pressureChangeWithEvent:", driver::pressure_event(0.5f, 2, NSMakePoint(20, 30), w.window()));
  EXPECT_THAT(flush(), ElementsAre("a: CursorMoved { device_id: DeviceId, position: PhysicalPosition { x: 20, y: 70 "
                                   "}, modifiers: (empty) }",
                                   "a: TouchpadPressure { device_id: DeviceId, pressure: 0.5, stage: 2 }"));
}

// The view keeps a single tracking rectangle over its current bounds, and crossings of it give one
// enter and one leave.
TEST_F(ViewTest, EnteringAndLeavingFollowTheOneTrackingRectangle) {
  TestWindow& w = window(1.0);
  EXPECT_THAT(driver::tracking_rects(w.view()), ::testing::SizeIs(1));
  // AppKit moving the view again, and a frame change: still one, over the new frame.
  msg_send<void>(w.view(), objc::sel<"viewDidMoveToWindow">());
  // After a resize to 300 x 150 the one rectangle must cover the new size rather than the old 200
  // x 100.
  ns::window::set_content_size(w.window(), NSMakeSize(300, 150));
  const auto rects = driver::tracking_rects(w.view());
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_TRUE(NSEqualRects(rects[0], NSMakeRect(0, 0, 300, 150)));
  // Drops the reports of the resize, so only the moves below are counted.
  flush();

  // (20, 30) is inside and enters, (25, 30) stays inside, and (20, 160) is above the 150-point
  // height and leaves.
  driver::mouse_move(NSMakePoint(20, 30), 0, 0, w.window());
  driver::mouse_move(NSMakePoint(25, 30), 0, 0, w.window());
  driver::mouse_move(NSMakePoint(20, 160), 0, 0, w.window());
  const auto lines = flush();
  std::vector<std::string> crossings;
  // Keeps the lines that name the cursor but are not moves, which leaves only the enter and leave
  // reports.
  for (const auto& l : lines) {
    if (l.find("Cursor") != std::string::npos && l.find("Moved") == std::string::npos) crossings.push_back(l);
  }
  EXPECT_THAT(crossings, ElementsAre("a: CursorEntered { device_id: DeviceId }", "a: CursorLeft { device_id: DeviceId }"));
}

// The cursor table, entry by entry.
TEST(CursorTable, EveryIconHasItsCursor) {
  using S = CursorSource;
  // One row: the icon, where its cursor comes from, and the name looked up, null for the system's
  // default.
  struct Entry {
    CursorIcon icon;
    S source;
    const char* name;
  };
  // Some icons share a cursor: Wait and Progress, NotAllowed and NoDrop, Move and AllScroll,
  // EwResize and ColResize, NsResize and RowResize.
  const Entry table[] = {
      {CursorIcon::Default, S::SystemDefault, nullptr},
      {CursorIcon::Crosshair, S::NativeCursor, "crosshairCursor"},
      {CursorIcon::Hand, S::NativeCursor, "pointingHandCursor"},
      {CursorIcon::Arrow, S::NativeCursor, "arrowCursor"},
      {CursorIcon::Move, S::CursorFile, "move"},
      {CursorIcon::Text, S::NativeCursor, "IBeamCursor"},
      {CursorIcon::Wait, S::PrivateCursor, "busyButClickableCursor"},
      {CursorIcon::Help, S::PrivateCursor, "_helpCursor"},
      {CursorIcon::Progress, S::PrivateCursor, "busyButClickableCursor"},
      {CursorIcon::NotAllowed, S::NativeCursor, "operationNotAllowedCursor"},
      {CursorIcon::ContextMenu, S::NativeCursor, "contextualMenuCursor"},
      {CursorIcon::Cell, S::CursorFile, "cell"},
      {CursorIcon::VerticalText, S::NativeCursor, "IBeamCursorForVerticalLayout"},
      {CursorIcon::Alias, S::NativeCursor, "dragLinkCursor"},
      {CursorIcon::Copy, S::NativeCursor, "dragCopyCursor"},
      {CursorIcon::NoDrop, S::NativeCursor, "operationNotAllowedCursor"},
      {CursorIcon::Grab, S::NativeCursor, "openHandCursor"},
      {CursorIcon::Grabbing, S::NativeCursor, "closedHandCursor"},
      {CursorIcon::AllScroll, S::CursorFile, "move"},
      {CursorIcon::ZoomIn, S::PrivateCursor, "_zoomInCursor"},
      {CursorIcon::ZoomOut, S::PrivateCursor, "_zoomOutCursor"},
      {CursorIcon::EResize, S::NativeCursor, "resizeRightCursor"},
      {CursorIcon::NResize, S::NativeCursor, "resizeUpCursor"},
      {CursorIcon::NeResize, S::PrivateCursor, "_windowResizeNorthEastCursor"},
      {CursorIcon::NwResize, S::PrivateCursor, "_windowResizeNorthWestCursor"},
      {CursorIcon::SResize, S::NativeCursor, "resizeDownCursor"},
      {CursorIcon::SeResize, S::PrivateCursor, "_windowResizeSouthEastCursor"},
      {CursorIcon::SwResize, S::PrivateCursor, "_windowResizeSouthWestCursor"},
      {CursorIcon::WResize, S::NativeCursor, "resizeLeftCursor"},
      {CursorIcon::EwResize, S::NativeCursor, "resizeLeftRightCursor"},
      {CursorIcon::NsResize, S::NativeCursor, "resizeUpDownCursor"},
      {CursorIcon::NeswResize, S::PrivateCursor, "_windowResizeNorthEastSouthWestCursor"},
      {CursorIcon::NwseResize, S::PrivateCursor, "_windowResizeNorthWestSouthEastCursor"},
      {CursorIcon::ColResize, S::NativeCursor, "resizeLeftRightCursor"},
      {CursorIcon::RowResize, S::NativeCursor, "resizeUpDownCursor"},
  };
  // The table must have one row for each icon, and the check below holds it to the enum's order,
  // so a new icon fails until it gets a row here.
  static_assert(std::size(table) == kCursorIconCount);
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const Entry& e = table[i];
    // The row's position must equal the icon's numeric value, which is what lets the index name
    // the failing row.
    EXPECT_EQ(static_cast<std::size_t>(e.icon), i);
    EXPECT_EQ(cursor_for_icon(e.icon), (CursorChoice{e.source, e.name})) << i;
  }
}

// View tests with a temporary folder set as the system root, where the cursor files are installed.
class CursorTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    std::string dir = (std::filesystem::temp_directory_path() / "zorv-system-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the string's own buffer, which data() may write through, so
    // dir then holds the created path.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    root_ = dir;
  }
  // A window, with the system's cursor folder holding "move" and "cell".
  TestWindow& cursor_window() {
    TestWindow& w = window(1.0);
    // The root is set before installing, so the files land under root_: "move" with hot spot (8,
    // 9.5) and "cell" with (3, 4).
    driver::set_system_root(root_);
    EXPECT_TRUE(driver::install_system_cursor("move", 8, 9.5));
    EXPECT_TRUE(driver::install_system_cursor("cell", 3, 4));
    return w;
  }
  void TearDown() override {
    // The base teardown runs first, then the folder is removed.
    ViewTest::TearDown();
    std::filesystem::remove_all(root_);
  }

  // Sets the view's cursor as a window operation would, and lets AppKit rebuild the rectangles.
  static void show(const TestWindow& w, CursorChoice cursor, bool visible = true) {
    {
      // The guard lives only in this block, so it is released before the rectangles are rebuilt
      // from this same state.
      auto state = w.native->cursor_state().lock()->lock();
      state->cursor = cursor;
      state->visible = visible;
    }
    // Invalidating makes the rectangles be rebuilt, so the shown() that follows sees the new
    // choice.
    ns::window::invalidate_cursor_rects_for_view(w.window(), w.view());
  }
  // "none", or what the one cursor rectangle over the whole view shows.
  static std::string shown(const TestWindow& w) {
    // No rectangle means the system's cursor shows; several, or one not over the whole bounds, are
    // named as such rather than read.
    const auto rects = driver::cursor_rects(w.view());
    if (rects.empty()) return "none";
    if (rects.size() != 1) return "several";
    if (!NSEqualRects(rects[0].first, ns::view::bounds(w.view()))) return "not over the bounds";
    const auto info = driver::cursor_info(rects[0].second);
    // A named cursor is reported by its name; an image cursor by its size and hot spot.
    if (!info.name.empty()) return info.name;
    std::ostringstream out;
    out << "image " << info.image_size.width << "x" << info.image_size.height << " at " << info.hot_spot.x << ","
        << info.hot_spot.y;
    return out.str();
  }

  std::string root_;
};

TEST_F(CursorTest, EachIconShowsItsCursorOverTheView) {
  TestWindow& w = cursor_window();
  // The Default icon likewise adds no rectangle, as its first case shows.
  EXPECT_EQ(shown(w), "none");  // a new view shows the system's cursor
  const std::pair<CursorIcon, const char*> cases[] = {
      {CursorIcon::Default, "none"},
      {CursorIcon::Crosshair, "crosshairCursor"},
      {CursorIcon::Text, "IBeamCursor"},
      {CursorIcon::Wait, "busyButClickableCursor"},
      {CursorIcon::NwseResize, "_windowResizeNorthWestSouthEastCursor"},
      // Private cursors this system lacks fall back to the arrow.
      {CursorIcon::ZoomIn, "arrowCursor"},
      {CursorIcon::ZoomOut, "arrowCursor"},
      // Cursor files: the image with the hot spot of the folder's info.plist.
      {CursorIcon::Move, "image 0x0 at 8,9.5"},
      {CursorIcon::Cell, "image 0x0 at 3,4"},
      {CursorIcon::AllScroll, "image 0x0 at 8,9.5"},
  };
  // Move and AllScroll both use the "move" file, so both show its hot spot (8, 9.5).
  for (const auto& [icon, expected] : cases) {
    show(w, cursor_for_icon(icon));
    EXPECT_EQ(shown(w), expected) << static_cast<int>(icon);
  }
}

// A hidden cursor adds the invisible cursor's rectangle, a 16 x 16 image with hot spot (0, 0),
// even for Default, which otherwise adds none.
TEST_F(CursorTest, AHiddenCursorIsTheInvisibleOneWhateverTheIcon) {
  TestWindow& w = cursor_window();
  for (CursorIcon icon : {CursorIcon::Default, CursorIcon::Hand, CursorIcon::ZoomIn, CursorIcon::Cell}) {
    show(w, cursor_for_icon(icon), false);
    EXPECT_EQ(shown(w), "image 16x16 at 0,0") << static_cast<int>(icon);
    EXPECT_EQ(driver::cursor_rects(w.view())[0].second, invisible_cursor());
  }
}

TEST_F(CursorTest, AnUnreadableCursorFileAddsNoRectangle) {
  TestWindow& w = cursor_window();
  // With the hot-spot file gone, the move cursor cannot be built and no rectangle is added.
  std::filesystem::remove(root_ + kSystemCursorFolder + std::string("/move/info.plist"));
  show(w, cursor_for_icon(CursorIcon::Move));
  EXPECT_EQ(shown(w), "none");
  // An info.plist without a hot spot is no better.
  driver::install_system_cursor("move", 1, 1);
  {
    // Overwrites the file just installed with one holding only hotx.
    std::ofstream info(root_ + kSystemCursorFolder + std::string("/move/info.plist"));
    info << "<plist><dict><key>hotx</key><real>1</real></dict></plist>";
  }
  show(w, cursor_for_icon(CursorIcon::Move));
  EXPECT_EQ(shown(w), "none");
  // A missing image is handled the same way as a missing or partial info.plist.
  std::filesystem::remove(root_ + kSystemCursorFolder + std::string("/cell/cursor.pdf"));
  show(w, cursor_for_icon(CursorIcon::Cell));
  EXPECT_EQ(shown(w), "none");
}

TEST_F(ViewTest, DrawingPlacesTheButtonsBeforeReportingTheRedraw) {
  PlatformWindowAttributes p;
  // The title-bar buttons are to start 12 points in and 16 down.
  p.traffic_light_inset = LogicalPosition<double>{12, 16};
  TestWindow& w = window(1.0, p);
  id close = ns::window::standard_window_button(w.window(), NSWindowCloseButton);
  std::optional<double> close_x_at_redraw;
  // Records the close button's x at the moment the redraw is reported, to show the buttons were
  // placed before it.
  handler_->on_event = [&](const StaticEvent& e) {
    if (std::holds_alternative<StaticEvent::RedrawRequested>(e.value)) close_x_at_redraw = ns::view::frame(close).origin.x;
  };
  driver::display_windows();
  EXPECT_THAT(take(), ElementsAre("a: RedrawRequested"));
  EXPECT_EQ(close_x_at_redraw, 12.0);
  std::vector<double> xs;
  // The three buttons sit 20 points apart, 12, 32 and 52, each at y 6 within its own container.
  for (NSWindowButton kind : {NSWindowCloseButton, NSWindowMiniaturizeButton, NSWindowZoomButton}) {
    const NSRect f = ns::view::frame(ns::window::standard_window_button(w.window(), kind));
    xs.push_back(f.origin.x);
    EXPECT_EQ(f.origin.y, 6);  // the button's own y
  }
  EXPECT_THAT(xs, ElementsAre(12, 32, 52));
  // The container reaches from the top edge down to the inset plus one button height.
  const NSRect container = ns::view::frame(ns::view::superview(ns::view::superview(close)));
  const double frame_height = ns::window::frame(w.window()).size.height;
  EXPECT_EQ(container.size.height, 32);
  EXPECT_EQ(container.origin.y, frame_height - 32);
}

TEST_F(ViewTest, DrawingWithoutInsetOrWithoutButtonsStillReportsTheRedraw) {
  TestWindow& plain = window(1.0);
  driver::display_windows();
  EXPECT_THAT(take(), ElementsAre("a: RedrawRequested"));
  // Without an inset the close button stays at 7, where it was first placed.
  EXPECT_EQ(ns::view::frame(ns::window::standard_window_button(plain.window(), NSWindowCloseButton)).origin.x, 7);

  // A window without a title bar has no buttons to place: the inset is skipped.
  WindowAttributes a = attributes();
  a.decorations = false;
  PlatformWindowAttributes p;
  p.traffic_light_inset = LogicalPosition<double>{12, 16};
  TestWindow& bare = create("b", a, p);
  // Hiding the first window leaves "b" as the only one drawn, and take() clears what came before,
  // so the list holds b's redraw alone.
  ns::window::order_out(plain.window(), nil);
  ASSERT_EQ(ns::window::standard_window_button(bare.window(), NSWindowCloseButton), nil);
  take();
  driver::display_windows();
  EXPECT_THAT(take(), ElementsAre("b: RedrawRequested"));
}

}  // namespace
}  // namespace zorv::testing
