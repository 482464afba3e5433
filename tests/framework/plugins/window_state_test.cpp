// The window-state file, and what is kept and restored of a window.
#include "framework/plugins/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/framework/plugins/test_support.hpp"

namespace fw::plugins::window_state {
namespace {

using fw::plugins::testing::slurp;
using fw::plugins::testing::TempDir;
using fw::plugins::testing::write_text;

constexpr std::uint32_t kAppFlags = kAll & ~kVisible;

const char* kGood = R"({"main": {"width": 1280, "height": 820.5, "x": -100, "y": 40, "maximized": false,
  "visible": true, "decorated": true, "fullscreen": false, "extra": "ignored"}})";

TEST(WindowStateFile, ParsesAndWritesTheSameStates) {
  auto states = parse(kGood);
  ASSERT_TRUE(states.ok()) << states.error().message;
  ASSERT_EQ(states->size(), 1u);
  WindowState main = states->at("main");
  EXPECT_EQ(main, (WindowState{1280, 820.5, -100, 40, false, true, true, false}));

  StateMap two = *states;
  two["second"] = WindowState{640, 480, 2147483647, -2147483648, true, false, false, true};
  auto again = parse(serialize(two));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, two);
}

TEST(WindowStateFile, AnyMalformedEntryRejectsTheWholeFile) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"main": 1})",
      R"({"main": {"width": 1, "height": 1, "x": 0, "y": 0, "maximized": false, "visible": true, "decorated": true}})",
      R"({"main": {"width": 1, "height": 1, "x": 0.5, "y": 0, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": 1, "height": 1, "x": 2147483648, "y": 0, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": -1, "height": 1, "x": 0, "y": 0, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": 1e400, "height": 1, "x": 0, "y": 0, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": 1, "height": NaN, "x": 0, "y": 0, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"main": {"width": 1, "height": 1, "x": 0, "y": 0, "maximized": "false", "visible": true, "decorated": true, "fullscreen": false}})",
      R"({"ok": {"width": 1, "height": 1, "x": 0, "y": 0, "maximized": false, "visible": true, "decorated": true, "fullscreen": false}, "bad": {}})",
  };
  for (const char* text : cases) EXPECT_FALSE(parse(text).ok()) << text;
}

TEST(WindowStateFile, LoadAndSave) {
  TempDir dir;
  std::string path = dir / "config/.window-state.json";
  auto missing = load(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  StateMap states{{"main", WindowState{1280, 820, 10, 20, false, true, true, false}}};
  ASSERT_TRUE(save(path, states).ok());
  EXPECT_EQ(load(path).value(), states);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "config")) {
    ++files;
    EXPECT_EQ(e.path().filename(), ".window-state.json");
  }
  EXPECT_EQ(files, 1) << "no temporary file stays behind";

  write_text(path, "{\"main\": {\"width\": ");
  EXPECT_FALSE(load(path).ok());
  std::filesystem::create_directories(dir / "dir-in-the-way/.window-state.json");
  EXPECT_FALSE(load(dir / "dir-in-the-way/.window-state.json").ok());
}

TEST(WindowStateCapture, KeepsTheNormalPlacementWhileMaximizedOrMinimized) {
  Observed normal{1000, 700, 50, 60, false, false, false, true, true};
  WindowState s = capture(std::nullopt, normal, kAppFlags);
  EXPECT_EQ(s, (WindowState{1000, 700, 50, 60, false, true, true, false}));

  Observed maximized{1920, 1080, 0, 0, true, false, false, true, true};
  s = capture(s, maximized, kAppFlags);
  EXPECT_EQ(s, (WindowState{1000, 700, 50, 60, true, true, true, false}));

  Observed minimized{1000, 700, -32000, -32000, false, true, false, true, true};
  s = capture(s, minimized, kAppFlags);
  EXPECT_EQ(s.x, 50);
  EXPECT_FALSE(s.maximized);

  Observed fullscreen{2560, 1440, 0, 0, false, false, true, false, true};
  s = capture(s, fullscreen, kAppFlags);
  EXPECT_EQ(s, (WindowState{1000, 700, 50, 60, false, true, false, true}));

  Observed hidden_zero{0, 0, 5, 5, false, false, false, true, false};
  s = capture(s, hidden_zero, kAppFlags);
  EXPECT_EQ(s.width, 1000) << "a zero size is no size";
  EXPECT_TRUE(s.visible) << "visibility is not among the app's flags";
  EXPECT_FALSE(capture(s, hidden_zero, kAll).visible);
}

TEST(WindowStateCapture, OnlyTheFlaggedPartsChange) {
  WindowState before{800, 600, 1, 2, true, true, false, true};
  Observed now{1000, 700, 50, 60, false, false, false, true, false};
  EXPECT_EQ(capture(before, now, kSize), (WindowState{1000, 700, 1, 2, true, true, false, true}));
  EXPECT_EQ(capture(before, now, kPosition | kDecorations),
            (WindowState{800, 600, 50, 60, true, true, true, true}));
  EXPECT_EQ(capture(before, now, 0), before);
}

TEST(WindowStateRestore, AppliesTheFlaggedPartsAndNeverVisibilityForTheApp) {
  WindowState saved{1280, 820, 100, 100, true, false, false, true};
  std::vector<Area> displays{{0, 0, 2880, 1800, 2}};
  Restore r = plan_restore(saved, kAppFlags, displays);
  ASSERT_TRUE(r.size && r.position && r.maximized && r.decorated && r.fullscreen);
  EXPECT_EQ(*r.size, std::make_pair(1280.0, 820.0));
  EXPECT_EQ(*r.position, std::make_pair(100, 100));
  EXPECT_TRUE(*r.maximized);
  EXPECT_FALSE(*r.decorated);
  EXPECT_TRUE(*r.fullscreen);
  EXPECT_FALSE(r.visible.has_value());
  EXPECT_EQ(plan_restore(saved, kAll, displays).visible, false);

  Restore none = plan_restore(saved, 0, displays);
  EXPECT_FALSE(none.size || none.position || none.maximized || none.decorated || none.fullscreen || none.visible);
}

TEST(WindowStateRestore, APositionOffEveryDisplayIsNotRestored) {
  WindowState saved{800, 600, 3000, 100, false, true, true, false};
  std::vector<Area> one{{0, 0, 1920, 1080, 1}};
  std::vector<Area> two{{0, 0, 1920, 1080, 1}, {1920, 0, 1920, 1080, 1}};
  EXPECT_FALSE(plan_restore(saved, kPosition, one).position) << "the second display is gone";
  EXPECT_TRUE(plan_restore(saved, kPosition, two).position);
  EXPECT_TRUE(plan_restore(saved, kPosition, {}).position) << "no display known: no check";

  WindowState overlapping{800, 600, -700, 400, false, true, true, false};
  EXPECT_TRUE(plan_restore(overlapping, kPosition, one).position) << "partly visible is enough";

  WindowState never_sized{0, 0, 10, 10, false, true, true, false};
  EXPECT_FALSE(plan_restore(never_sized, kSize, one).size);
}

// A position comes back only where the title bar can be reached on a display
// and enough of the window shows to be used; anything less leaves the window
// at its default place.
TEST(WindowStateRestore, APositionComesBackOnlyWithTheTitleBarReachableAndAUsablePartShown) {
  const std::vector<Area> hd{{0, 0, 1920, 1080, 1}};
  const std::vector<Area> retina{{0, 0, 2880, 1800, 2}};
  struct Case {
    std::int32_t x, y;
    const std::vector<Area>* displays;
    bool restored;
  };
  const Case cases[] = {
      {-1279, 300, &hd, false},   // a 1-pixel strip at the left edge
      {300, -819, &hd, false},    // the title bar far above the screen
      {1919, 1079, &hd, false},   // a 1-pixel corner at the bottom right
      {300, -1, &hd, false},      // the top edge just above the screen
      {300, 1060, &hd, false},    // the title bar cut by the bottom edge
      {-1230, 300, &hd, false},   // 50 pixels of the title bar
      {1870, 300, &hd, false},
      {100, 100, &hd, true},
      {0, 0, &hd, true},
      {-500, 200, &hd, true},     // most of the window shows
      {1000, 500, &hd, true},     // its bottom right off the screen
      {1820, 1000, &hd, true},    // 100 pixels across, the title bar inside
      {-1279 * 2, 600, &retina, false},
      {2780, 1700, &retina, false},  // 100 physical pixels are 50 points there
      {2680, 1700, &retina, true},
  };
  for (const auto& c : cases) {
    WindowState saved{1280, 820, c.x, c.y, false, true, true, false};
    Restore r = plan_restore(saved, kPosition | kSize, *c.displays);
    EXPECT_EQ(r.position.has_value(), c.restored) << c.x << "," << c.y;
  }
}

// A size is bounded by the display the window comes back on (the first one
// when its position does not come back); with no display known, a size beyond
// any display is not restored. Nothing here is computed with a value that
// does not fit its type (this test also runs under the undefined-behaviour
// sanitizer).
TEST(WindowStateRestore, SizesAreBoundedByTheScreen) {
  const std::vector<Area> hd{{0, 0, 1920, 1080, 1}};
  const std::vector<Area> two{{0, 0, 1920, 1080, 1}, {1920, 0, 2880, 1800, 2}};
  const std::vector<Area> none;
  const double huge = 1e308;
  const double max = std::numeric_limits<double>::max();
  struct Case {
    double width, height;
    std::int32_t x, y;
    const std::vector<Area>* displays;
    std::optional<std::pair<double, double>> size;
    bool position;
  };
  using P = std::pair<double, double>;
  const Case cases[] = {
      {huge, huge, 0, 0, &hd, P{1920, 1080}, true},
      {huge, huge, -5, -5, &hd, P{1920, 1080}, false},
      {max, max, 2147483647, -2147483648, &hd, P{1920, 1080}, false},
      {1e6, 1e6, 100, 100, &hd, P{1920, 1080}, true},
      {1e6, 700, 100, 100, &hd, P{1920, 700}, true},
      {1280, huge, 100, 100, &hd, P{1280, 1080}, true},
      {1280, 820, 100, 100, &hd, P{1280, 820}, true},
      {1e6, 1e6, 2000, 100, &two, P{1440, 900}, true},   // bounded by the second display, in points
      {1e6, 1e6, -40000, 100, &two, P{1920, 1080}, false},  // off every display: bounded by the first
      {huge, huge, 100, 100, &none, std::nullopt, true},
      {1e6, 1e6, 100, 100, &none, std::nullopt, true},
      {1280, 820, 100, 100, &none, P{1280, 820}, true},
      {0, 820, 100, 100, &hd, std::nullopt, true},
  };
  for (const auto& c : cases) {
    WindowState saved{c.width, c.height, c.x, c.y, false, true, true, false};
    Restore r = plan_restore(saved, kPosition | kSize, *c.displays);
    EXPECT_EQ(r.size, c.size) << c.width << "x" << c.height << " at " << c.x << "," << c.y;
    EXPECT_EQ(r.position.has_value(), c.position) << c.width << "x" << c.height << " at " << c.x << "," << c.y;
  }
  // Broken display descriptions are not trusted with arithmetic either.
  const std::vector<Area> broken{{0, 0, 1920, 1080, std::nan("")}, {0, 0, 1920, 1080, 0},
                                 {0, 0, 1920, 1080, -1}, {0, 0, 1920, 1080, huge}};
  Restore r = plan_restore(WindowState{huge, huge, 0, 0, false, true, true, false}, kPosition | kSize, broken);
  EXPECT_FALSE(r.size);
  EXPECT_FALSE(r.position);
}

TEST(WindowStateFile, AFileOverTheLimitIsRefusedWithoutBeingRead) {
  TempDir dir;
  std::string path = dir / ".window-state.json";
  // At the limit a file is read; one byte more is refused.
  StateMap states{{"main", WindowState{1280, 820, 10, 20, false, true, true, false}}};
  std::string text = serialize(states);
  text.resize(kMaxFileBytes, ' ');
  write_text(path, text);
  EXPECT_EQ(load(path).value(), states);
  write_text(path, text + " ");
  ASSERT_FALSE(load(path).ok());

  // A sparse file of 4 GiB: reading it whole would take seconds and the memory
  // of its size; the limit refuses it at once.
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
    ::close(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  auto loaded = load(path);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message.find("larger than"), std::string::npos) << loaded.error().message;
  EXPECT_LT(took, std::chrono::seconds(1)) << "the read stopped early";
  EXPECT_EQ(std::filesystem::file_size(path), std::uintmax_t{4} << 30) << "the file is left as it is";
}

TEST(WindowStateStore, UpdatesPerLabel) {
  Store store(StateMap{{"main", WindowState{800, 600, 0, 0, false, true, true, false}}});
  EXPECT_EQ(store.get("other"), std::nullopt);
  store.update("main", Observed{1000, 700, 5, 6, true, false, false, true, true}, kAppFlags);
  store.update("other", Observed{300, 200, 7, 8, false, false, false, true, true}, kAppFlags);
  StateMap snap = store.snapshot();
  EXPECT_EQ(snap.at("main"), (WindowState{800, 600, 0, 0, true, true, true, false}));
  EXPECT_EQ(snap.at("other"), (WindowState{300, 200, 7, 8, false, true, true, false}));
}

}  // namespace
}  // namespace fw::plugins::window_state
