// Monitors (displays by CoreGraphics id) and the dock progress bar, over
// macsim's screens and drawing record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "macsim/driver.hpp"
#include "zorv/bridge/bridge.hpp"
#include "zorv/monitor.hpp"
#include "zorv/progress_bar.hpp"

namespace zorv {
namespace {

namespace driver = macsim::driver;
using ::testing::ElementsAre;

// Each test starts from a freshly reset simulated system with three displays side by side and
// resets it again afterwards; the fields hold the ids that add_screen returned.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver::reset();
    // The main display: scale 2, a 25-point menu bar at the top, no dock.
    driver::ScreenSpec main;
    main.frame = NSMakeRect(0, 0, 1440, 900);
    main.visible_frame = NSMakeRect(0, 0, 1440, 875);
    main.scale = 2.0;
    main.model_number = 42;
    main_ = driver::add_screen(main);
    // Right of it and 180 points taller: scale 1, a 60-point dock at the bottom.
    driver::ScreenSpec right;
    right.frame = NSMakeRect(1440, 0, 1920, 1080);
    right.visible_frame = NSMakeRect(1440, 60, 1920, 1020);
    right.model_number = 7;
    right_ = driver::add_screen(right);
    // Left of the main one, without an NSScreen (its scale setting is never seen).
    driver::ScreenSpec bare;
    bare.frame = NSMakeRect(-800, 0, 800, 600);
    bare.scale = 2.0;
    bare.has_ns_screen = false;
    bare_ = driver::add_screen(bare);
  }
  void TearDown() override { driver::reset(); }

  CGDirectDisplayID main_ = 0;
  CGDirectDisplayID right_ = 0;
  CGDirectDisplayID bare_ = 0;
};

TEST_F(MonitorTest, RecordsOfEachDisplay) {
  // Sizes and rects are in pixels: 1440 x 900 points at scale 2 give 2880 x 1800, and the 25-point
  // menu bar moves the work area down 50 pixels, leaving 1750. The right display's expected y of
  // -180 is 900 minus its top edge at 1080. The bare display's top at 600 gives 300 the same way.
  EXPECT_EQ(monitor_record(main_), (MonitorRecord{"Monitor #42", {2880, 1800}, {0, 0}, {{0, 50}, {2880, 1750}}, 2.0}));
  EXPECT_EQ(monitor_record(right_),
            (MonitorRecord{"Monitor #7", {1920, 1080}, {1440, -180}, {{1440, -180}, {1920, 1020}}, 1.0}));
  // No NSScreen: scale 1 and the work area is the whole display.
  EXPECT_EQ(monitor_record(bare_), (MonitorRecord{"Monitor #0", {800, 600}, {-800, 300}, {{-800, 300}, {800, 600}}, 1.0}));
  EXPECT_FALSE(monitor_ns_screen(bare_));
}

// A screen that reports no screen number is never matched to its display. The 2.0 scale it was
// given goes unused, and its 1024 x 768 points come out as pixels at scale 1.
TEST_F(MonitorTest, ScreenWithoutAScreenNumberIsSkipped) {
  driver::ScreenSpec unnumbered;
  unnumbered.frame = NSMakeRect(0, 900, 1024, 768);
  unnumbered.scale = 2.0;
  unnumbered.has_screen_number = false;
  const CGDirectDisplayID display = driver::add_screen(unnumbered);
  EXPECT_FALSE(monitor_ns_screen(display));
  EXPECT_EQ(monitor_scale_factor(display), 1.0);
  EXPECT_EQ(monitor_size(display), (PhysicalSize<std::uint32_t>{1024, 768}));
}

// Points use the same flipped space. The right display spans y -180 to 900, so (1500, -100) lands
// on it. The bare display spans y 300 to 900, so x = -1 finds it at 400 but not at 100.
TEST_F(MonitorTest, PointsFindTheirDisplay) {
  EXPECT_EQ(monitor_from_point(100, 100), Monitor{main_});
  EXPECT_EQ(monitor_from_point(1500, -100), Monitor{right_});
  EXPECT_EQ(monitor_from_point(-1, 400), Monitor{bare_});
  EXPECT_EQ(monitor_from_point(5000, 5000), std::nullopt);
  EXPECT_EQ(monitor_from_point(-1, 100), std::nullopt);  // above the bare display
}

// A failing display list empties the listing and also makes point lookups find nothing; the error
// is set back to success before the test ends.
TEST_F(MonitorTest, ListingFailuresGiveNoDisplays) {
  EXPECT_THAT(available_monitors(), ElementsAre(Monitor{main_}, Monitor{right_}, Monitor{bare_}));
  driver::set_display_list_error(kCGErrorFailure);
  EXPECT_TRUE(available_monitors().empty());
  EXPECT_EQ(monitor_from_point(100, 100), std::nullopt);
  driver::set_display_list_error(kCGErrorSuccess);
}

TEST_F(MonitorTest, ScreensMatchDisplaysByUuid) {
  // A second display id with the main display's UUID is the same monitor to
  // AppKit: its NSScreen is the first screen with that UUID.
  driver::ScreenSpec twin;
  twin.frame = NSMakeRect(0, -600, 800, 600);
  twin.uuid = CFUUIDGetUUIDBytes(CGDisplayCreateUUIDFromDisplayID(main_));
  twin.scale = 1.0;
  const CGDirectDisplayID twin_id = driver::add_screen(twin);
  // The 2.0 is the main display's screen scale, not the 1.0 given to the twin, so the lookup went
  // through the shared UUID.
  EXPECT_EQ(monitor_scale_factor(twin_id), 2.0);

  const VideoMode mode({2880, 1800}, 32, 60, Monitor{main_}, nullptr);
  struct Case {
    VideoMode other;
    bool equal;
  };
  // Each unequal case changes one thing from `mode`: the monitor, refresh rate, bit depth or
  // height. A different display id with the same UUID still compares equal.
  const Case cases[] = {
      {VideoMode({2880, 1800}, 32, 60, Monitor{main_}, nullptr), true},
      {VideoMode({2880, 1800}, 32, 60, Monitor{twin_id}, nullptr), true},
      {VideoMode({2880, 1800}, 32, 60, Monitor{right_}, nullptr), false},
      {VideoMode({2880, 1800}, 32, 59, Monitor{main_}, nullptr), false},
      {VideoMode({2880, 1800}, 30, 60, Monitor{main_}, nullptr), false},
      {VideoMode({2880, 1801}, 32, 60, Monitor{main_}, nullptr), false},
  };
  for (const auto& c : cases) EXPECT_EQ(video_mode_eq(mode, c.other), c.equal) << c.other.monitor;
}

TEST_F(MonitorTest, ModeOfAnUnpluggedDisplayStillEqualsItself) {
  // Once a display is gone it has no UUID; two lookups that both find none
  // agree, and one that finds none never matches a live display.
  const VideoMode gone({1920, 1080}, 32, 60, Monitor{right_}, nullptr);
  driver::remove_screen(right_);
  ASSERT_EQ(CGDisplayCreateUUIDFromDisplayID(right_), nullptr);
  struct Case {
    VideoMode other;
    bool equal;
  };
  const Case cases[] = {
      {gone, true},
      {VideoMode({1920, 1080}, 32, 60, Monitor{right_}, nullptr), true},
      {VideoMode({1920, 1080}, 32, 50, Monitor{right_}, nullptr), false},
      {VideoMode({1920, 1080}, 32, 60, Monitor{main_}, nullptr), false},
  };
  // Every case is checked in both argument orders, so the result must not depend on which side has
  // the missing UUID.
  for (const auto& c : cases) {
    EXPECT_EQ(video_mode_eq(gone, c.other), c.equal) << c.other.monitor << " at " << c.other.refresh_rate;
    EXPECT_EQ(video_mode_eq(c.other, gone), c.equal) << c.other.monitor << " at " << c.other.refresh_rate;
  }
}

TEST_F(MonitorTest, AScreenIsFoundOnlyThroughAUuidThatExists) {
  // The screen list can lag behind the displays: this screen still reports the
  // number of a display that has gone, so that number has no UUID either.
  driver::ScreenSpec stale;
  stale.frame = NSMakeRect(0, 900, 1024, 768);
  stale.scale = 2.0;
  stale.screen_number = 4040;
  driver::add_screen(stale);
  const CGDirectDisplayID gone = 4041;
  ASSERT_EQ(CGDisplayCreateUUIDFromDisplayID(gone), nullptr);

  // With no UUID there is no screen for `gone`, so its scale falls back to 1.0 rather than the
  // stale screen's 2.0. The main display still resolves to the first entry of the screen list.
  EXPECT_FALSE(monitor_ns_screen(gone));
  EXPECT_EQ(monitor_scale_factor(gone), 1.0);
  EXPECT_EQ(monitor_ns_screen(main_).get(), ns::array::object_at_index(ns::screen::screens(), 0));
}

// Only the exact layouts given a depth are recognised. A layout with extra leading characters, one
// a character short and the empty string all give 0.
TEST(PixelEncoding, BitDepthOfEachLayout) {
  struct Case {
    const char* encoding;
    std::uint16_t depth;
  };
  const Case cases[] = {
      {"--------RRRRRRRRGGGGGGGGBBBBBBBB", 32},
      {"--RRRRRRRRRRGGGGGGGGGGBBBBBBBBBB", 30},
      {"-RRRRRGGGGGBBBBB", 16},
      {"PPPPPPPPPPPPPPPPRRRRRRRRGGGGGGGGBBBBBBBB", 0},  // not a layout the system reports
      {"--------RRRRRRRRGGGGGGGGBBBBBBB", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pixel_encoding_bit_depth(c.encoding), c.depth) << c.encoding;
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { driver::reset(); }
  void TearDown() override { driver::reset(); }

  // Draws a 128 x 16 indicator with the given value and state and returns what the drawing record
  // captured. The record is read before the indicator is released, and the pool drains whatever
  // the calls autoreleased.
  static std::vector<driver::DrawOp> draw(double value, ProgressState state) {
    objc::AutoreleasePool pool;
    id indicator = ns::view::init_with_frame(ns::object::alloc(zorv_progress_indicator_class()),
                                             NSMakeRect(0, 0, 128, 16));
    ns::progress_indicator::set_double_value(indicator, value);
    progress_indicator_state(indicator) = static_cast<std::uint8_t>(state);
    ns::view::display(indicator);
    auto ops = driver::view_drawing(indicator);
    ns::object::release(indicator);
    return ops;
  }
};

// Matches one fill when its rect, its x and y corner radii and its colour name all agree. A
// negative white_alpha skips the component check; otherwise the fill must be white at exactly that
// alpha.
MATCHER_P4(FillOf, rect, radius, colour_name, white_alpha, "") {
  return arg.kind == driver::DrawOp::Kind::Fill && NSEqualRects(arg.rect, rect) && arg.x_radius == radius &&
         arg.y_radius == radius && arg.color_name == colour_name &&
         (white_alpha < 0 || (arg.red == 1.0 && arg.green == 1.0 && arg.blue == 1.0 && arg.alpha == white_alpha));
}

// Track and border are 8 high at y 4 with radius 4, and the border is inset by 0.5. The fill is
// inset by 1, so its full width is 126: a value of 50 gives 63, 6 high with radius 3.
TEST_F(ProgressTest, TrackAndHalfFill) {
  EXPECT_THAT(draw(50, ProgressState::Normal),
              ElementsAre(FillOf(NSMakeRect(0, 4, 128, 8), 4.0, "", 0.05),
                          FillOf(NSMakeRect(0.5, 4.5, 127, 7), 3.5, "", 0.05),
                          FillOf(NSMakeRect(1, 5, 63, 6), 3.0, "systemBlueColor", -1.0)));
}

TEST_F(ProgressTest, ValueIsClampedToTheBar) {
  struct Case {
    double value;
    double fill_width;
  };
  // Values above 100 stop at the full 126 and negative ones at 0; the fill starts at x = 1 in
  // every case.
  for (const auto& c : {Case{150, 126}, Case{100, 126}, Case{-20, 0}, Case{0, 0}}) {
    const auto ops = draw(c.value, ProgressState::Normal);
    ASSERT_EQ(ops.size(), 3u) << c.value;
    EXPECT_EQ(ops[2].rect.size.width, c.fill_width) << c.value;
    EXPECT_EQ(ops[2].rect.origin.x, 1.0) << c.value;
  }
}

TEST_F(ProgressTest, ColourFollowsTheState) {
  struct Case {
    ProgressState state;
    const char* colour;
  };
  // Error and Paused have their own colours; every other state, None included, draws blue.
  const Case cases[] = {{ProgressState::Error, "systemRedColor"},
                        {ProgressState::Paused, "systemYellowColor"},
                        {ProgressState::Normal, "systemBlueColor"},
                        {ProgressState::Indeterminate, "systemBlueColor"},
                        {ProgressState::None, "systemBlueColor"}};
  for (const auto& c : cases) {
    const auto ops = draw(30, c.state);
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[2].color_name, c.colour) << static_cast<int>(c.state);
  }
}

}  // namespace
}  // namespace zorv
