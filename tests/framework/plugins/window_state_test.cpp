// The window-state file, and what is kept and restored of a window.
#include "framework/plugins/window_state.hpp"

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
  std::vector<Area> displays{{0, 0, 2560, 1600, 2}};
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

  WindowState overlapping{800, 600, -700, -500, false, true, true, false};
  EXPECT_TRUE(plan_restore(overlapping, kPosition, one).position) << "partly visible is enough";

  WindowState never_sized{0, 0, 10, 10, false, true, true, false};
  EXPECT_FALSE(plan_restore(never_sized, kSize, one).size);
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
