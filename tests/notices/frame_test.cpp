// Frames read from message texts and what each does on one connection.
#include "src/notices/frame.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using notices::handle_frame;

// One call of the show effect, with its three strings in call order; the defaulted == lets
// EXPECT_EQ compare whole vectors of calls.
struct Shown {
  std::string title, body, page;
  bool operator==(const Shown&) const = default;
};

// Gives gtest a readable form for Shown, so a failed vector comparison prints each call as {title
// | body | page}.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << "{" << s.title << " | " << s.body << " | " << s.page << "}";
}

// The calls expected when each item of notices_frame(count, "", from) is shown on its own: item i
// gives "ti", "bi" and "/n/i". For example, items_shown(2, 1) is {t1, b1, /n/1}, {t2, b2, /n/2},
// and a count of 0 gives an empty vector.
std::vector<Shown> items_shown(int count, int from = 0) {
  std::vector<Shown> out;
  for (int i = from; i < from + count; ++i)
    out.push_back({"t" + std::to_string(i), "b" + std::to_string(i), "/n/" + std::to_string(i)});
  return out;
}

// A "notices" frame of `count` items named as items_shown names them.
std::string notices_frame(int count, const std::string& extra = "", int from = 0) {
  std::string items;
  for (int i = from; i < from + count; ++i) {
    // A comma goes only between items, so a count of 0 yields "items":[] and a count of 1 has no
    // comma.
    if (!items.empty()) items += ",";
    items += R"({"title":"t)" + std::to_string(i) + R"(","body":"b)" + std::to_string(i) + R"(","url":"/n/)" +
             std::to_string(i) + R"("})";
  }
  // `extra` is spliced after the items array and before the closing brace, so it must begin with a
  // comma, as in R"(,"latest":9)". Here "kind" is always the first key.
  return R"({"kind":"notices","items":[)" + items + "]" + extra + "}";
}

// Marks a case whose cursor file must still hold the "77" that each case writes before its
// messages.
constexpr const char* kUntouched = "untouched";

// One row of the table: the messages, then the show calls, badge calls, cursor file and flag
// expected once every message has been handled.
struct Case {
  std::string name;
  std::vector<std::string> messages;  // in arrival order, on one fresh connection
  // Every show call across all messages, in order; a summary is one call with an empty body and
  // page "/inbox".
  std::vector<Shown> shown;
  std::vector<std::uint32_t> badges;
  std::string cursor;       // the cursor file afterwards; kUntouched: as before ("77")
  // Starts true for every case. An accepted "notices" frame clears it, even with empty items. In
  // EmptyItemsUseUpTheFlagAndStoreTheCursor, the empty first frame clears it, so the later four
  // items are shown one by one rather than summarised.
  bool first_frame_after;   // the connection's flag afterwards
};

class FrameTable : public ::testing::TestWithParam<Case> {};

TEST_P(FrameTable, Applies) {
  const Case& c = GetParam();
  // One directory per process id; each case fills it and removes it. EXPECT failures do not return
  // early, so the remove_all at the end still runs.
  auto dir = std::filesystem::temp_directory_path() / ("ostrel-frames-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cursor = dir / "notices-after-42";
  // The seed lets a case tell an untouched file from a written one. NoLatestWritesZero, for
  // example, must turn "77" into "0".
  std::ofstream(cursor) << "77";

  std::vector<Shown> shown;
  std::vector<std::uint32_t> badges;
  // The effects are given in order: show(title, body, page), then badge(count). Both only record
  // their arguments, so the table can check every call.
  notices::FrameEffects effects{
      [&](std::string t, std::string b, std::string p) { shown.push_back({t, b, p}); },
      [&](std::uint32_t count) { badges.push_back(count); },
  };
  // A single flag for all the messages of a case, as on one fresh connection.
  bool first = true;
  for (const auto& message : c.messages) handle_frame(effects, message, first, cursor);

  EXPECT_EQ(shown, c.shown);
  EXPECT_EQ(badges, c.badges);
  std::stringstream held;
  // The whole file is read, so any leftover or extra bytes would fail the comparison below.
  held << std::ifstream(cursor).rdbuf();
  EXPECT_EQ(held.str(), c.cursor == kUntouched ? "77" : c.cursor);
  EXPECT_EQ(first, c.first_frame_after);
  std::filesystem::remove_all(dir);
}

// The summary title expected when a first frame carries four or more items and "away" is absent or
// null. When "away" is a string, even an empty one, that string is the title instead.
const std::string kSummary4 = "离开期间有 4 条新通知";

// Takes `a` by value, appends `b` and returns the copy. It is used to expect the items of two
// frames in arrival order.
std::vector<Shown> concat(std::vector<Shown> a, const std::vector<Shown>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each instance is named by Case::name, so every name must be unique and a valid gtest identifier.
// As an example, FourItemsFirstAreOneSummary gives one call {summary, "", "/inbox"}, a cursor of
// "9" and a cleared flag, while the same frame with three items gives three separate calls.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTable,
    ::testing::Values(
        // The summary after an absence: first "notices" frame with 4 or more items.
        Case{"FourItemsFirstAreOneSummary", {notices_frame(4, R"(,"latest":9)")}, {{kSummary4, "", "/inbox"}}, {}, "9", false},
        Case{"ThreeItemsFirstAreShownEach", {notices_frame(3, R"(,"latest":9)")}, items_shown(3), {}, "9", false},
        Case{"TenItemsWithAwayUseItsTitle", {notices_frame(10, R"(,"latest":12,"away":"欢迎回来")")},
             {{"欢迎回来", "", "/inbox"}}, {}, "12", false},
        Case{"EmptyAwayIsStillTheTitle", {notices_frame(4, R"(,"away":"")")}, {{"", "", "/inbox"}}, {}, "0", false},
        Case{"NullAwayFallsBackToTheCount", {notices_frame(4, R"(,"away":null)")}, {{kSummary4, "", "/inbox"}}, {}, "0", false},
        Case{"WaitingAndBeatKeepTheFirstFrameFlag",
             {R"({"kind":"waiting","count":7})", R"({"kind":"beat"})", notices_frame(4)},
             {{kSummary4, "", "/inbox"}}, {7}, "0", false},
        Case{"ALaterTenItemFrameIsShownEach",
             {notices_frame(1, R"(,"latest":1)"), notices_frame(10, R"(,"latest":11)", 1)},
             concat(items_shown(1), items_shown(10, 1)), {}, "11", false},
        Case{"EmptyItemsUseUpTheFlagAndStoreTheCursor",
             {R"({"kind":"notices","items":[],"latest":50})", notices_frame(4, R"(,"latest":54)")},
             items_shown(4), {}, "54", false},
        Case{"EmptyItemsWithLatest50", {R"({"kind":"notices","items":[],"latest":50})"}, {}, {}, "50", false},
        Case{"NoLatestWritesZero", {notices_frame(1)}, items_shown(1), {}, "0", false},
        Case{"NullLatestWritesZero", {notices_frame(1, R"(,"latest":null)")}, items_shown(1), {}, "0", false},
        Case{"LargestLatest", {notices_frame(0, R"(,"latest":18446744073709551615)")}, {}, {}, "18446744073709551615", false},
        Case{"KindLastInTheObject", {R"({"items":[],"latest":3,"kind":"notices"})"}, {}, {}, "3", false},
        Case{"WaitingCounts", {R"({"kind":"waiting","count":0})", R"({"kind":"waiting","count":4294967295})"}, {}, {0, 4294967295u}, kUntouched, true},
        Case{"ExtraKeysAreIgnored",
             {R"({"kind":"notices","v":2,"items":[{"title":"t0","body":"b0","url":"/n/0","icon":"x"}],"latest":5,"extra":{"a":[1]}})",
              R"({"count":3,"kind":"waiting","kind2":"beat"})", R"({"kind":"beat","count":"x"})"},
             items_shown(1), {3}, "5", false},
        Case{"ArrayForms",
             {R"(["waiting",3])", R"(["beat"])", R"(["notices",5,[["t0","b0","/n/0"],{"title":"t1","body":"b1","url":"/n/1"}],null])"},
             items_shown(2), {3}, "5", false},
        Case{"ArrayFormSummaryWithAway", {R"(["notices",null,[["a","","/a"],["b","","/b"],["c","","/c"],["d","","/d"]],"x"])"},
             {{"x", "", "/inbox"}}, {}, "0", false},
        // Dropped frames: nothing happens and the flag stays.
        Case{"CapitalKind", {R"({"Kind":"notices","items":[],"latest":1})", R"({"kind":"Notices","items":[]})"}, {}, {}, kUntouched, true},
        Case{"NullUrlSpoilsTheWholeFrame",
             {R"({"kind":"notices","latest":8,"items":[{"title":"a","body":"b","url":"/a"},{"title":"a","body":"b","url":null}]})"},
             {}, {}, kUntouched, true},
        Case{"MissingNoticeFieldOrWrongType",
             {R"({"kind":"notices","items":[{"title":"a","body":"b"}]})", R"({"kind":"notices","items":[{"title":1,"body":"b","url":"/"}]})",
              R"({"kind":"notices","items":[["a","b"]]})", R"({"kind":"notices","items":[["a","b","/","x"]]})"},
             {}, {}, kUntouched, true},
        Case{"CountOutOfRange", {R"({"kind":"waiting","count":-1})", R"({"kind":"waiting","count":4294967296})"}, {}, {}, kUntouched, true},
        Case{"LatestOutOfRange", {R"({"kind":"notices","items":[],"latest":-1})", R"({"kind":"notices","items":[],"latest":18446744073709551616})"},
             {}, {}, kUntouched, true},
        Case{"FractionsAndExponents",
             {R"({"kind":"waiting","count":1.0})", R"({"kind":"waiting","count":1e1})", R"({"kind":"notices","items":[],"latest":5.0})",
              R"({"kind":"notices","items":[],"latest":5E0})"},
             {}, {}, kUntouched, true},
        Case{"WrongTypes",
             {R"({"kind":"waiting","count":"7"})", R"({"kind":"notices","items":{}})", R"({"kind":"notices","items":[],"away":3})",
              R"({"kind":"notices","items":[],"latest":"5"})", R"({"kind":7})"},
             {}, {}, kUntouched, true},
        Case{"DuplicateKeys",
             {R"({"kind":"waiting","count":1,"count":2})", R"({"kind":"beat","kind":"waiting","count":1})",
              R"({"kind":"notices","items":[{"title":"a","title":"b","body":"","url":"/"}]})"},
             {}, {}, kUntouched, true},
        Case{"MissingFieldsOrKind",
             {R"({"kind":"waiting"})", R"({"kind":"notices","latest":3})", R"({"count":3})", R"({"kind":"other"})"},
             {}, {}, kUntouched, true},
        Case{"ArrayFormsOfTheWrongLength",
             {R"(["notices",5,[]])", R"(["waiting"])", R"(["waiting",1,2])", R"(["beat",1])", R"([])", R"([1,2])"},
             {}, {}, kUntouched, true},
        Case{"NotOneJsonValue", {"", "{", R"({"kind":"beat"} x)", R"({"kind":"waiting","count":1}{"kind":"beat"})", "null", "\"beat\""},
             {}, {}, kUntouched, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// No cursor path: the items are still shown. Only the show calls are checked, and the badge effect
// is a no-op.
TEST(FrameWithoutCursorPath, NoticesAreShownAndNothingIsWritten) {
  std::vector<Shown> shown;
  notices::FrameEffects effects{[&](std::string t, std::string b, std::string p) { shown.push_back({t, b, p}); },
                                [](std::uint32_t) {}};
  // Starting false, as for a later frame. With two items, each is shown on its own either way.
  bool first = false;
  handle_frame(effects, notices_frame(2, R"(,"latest":3)"), first, std::nullopt);
  EXPECT_EQ(shown, items_shown(2));
}

TEST(FrameCursor, AFailedWriteIsIgnored) {
  std::vector<Shown> shown;
  notices::FrameEffects effects{[&](std::string t, std::string b, std::string p) { shown.push_back({t, b, p}); },
                                [](std::uint32_t) {}};
  bool first = true;
  // The cursor's directory does not exist, so the write fails. handle_frame must still show the
  // item and clear the flag. An exception escaping would fail the test.
  handle_frame(effects, notices_frame(1, R"(,"latest":3)"), first, std::filesystem::path("/nonexistent/dir/cursor"));
  EXPECT_EQ(shown, items_shown(1));
  EXPECT_FALSE(first);
}

}  // namespace
