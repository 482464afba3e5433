// The notices cursor: its file's text, the atomic write and the first message.
#include "src/notices/cursor.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// A cursor file's text and the cursor it should read as, where nullopt means no cursor.
struct CursorCase {
  std::string text;
  std::optional<std::uint64_t> cursor;
};

class CursorText : public ::testing::TestWithParam<CursorCase> {};

// The text is streamed into the failure message, so a failing case names its input.
TEST_P(CursorText, Reads) { EXPECT_EQ(notices::parse_cursor(GetParam().text), GetParam().cursor) << GetParam().text; }

// Whitespace around the number is trimmed. A single leading plus and leading zeros are allowed,
// and the whole 64-bit range reads: 18446744073709551615 is accepted, one more is not. A minus,
// inner spaces, a decimal point, a second plus or any non-ASCII digit gives nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cursor, CursorText,
    ::testing::Values(CursorCase{"17\n", 17}, CursorCase{" 17 ", 17}, CursorCase{"\t17\r\n", 17}, CursorCase{"+17", 17},
                      CursorCase{"0017", 17}, CursorCase{"0", 0},
                      CursorCase{"\xC2\xA0" "17\xE3\x80\x80", 17},  // no-break and ideographic spaces trim too
                      CursorCase{"18446744073709551615", 18446744073709551615ull},
                      CursorCase{"-1", std::nullopt}, CursorCase{"17a", std::nullopt}, CursorCase{"", std::nullopt},
                      CursorCase{"  \n", std::nullopt}, CursorCase{"+", std::nullopt}, CursorCase{"++17", std::nullopt},
                      CursorCase{"1 7", std::nullopt}, CursorCase{"17.0", std::nullopt},
                      CursorCase{"18446744073709551616", std::nullopt}, CursorCase{"99999999999999999999", std::nullopt},
                      CursorCase{"\xEF\xBC\x91\xEF\xBC\x97", std::nullopt},  // full-width digits are not digits
                      // U+0137 and U+0130: letters whose code points end in the bytes of "7" and "0".
                      CursorCase{"1\xC4\xB7", std::nullopt}, CursorCase{"\xC4\xB0", std::nullopt}));

class CursorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep parallel runs and tests apart. remove_all first clears
    // anything left by an earlier run that stopped early.
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-cursor-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(CursorFile, IsNamedPerAccount) {
  EXPECT_EQ(notices::cursor_file_name(42), "notices-after-42");
  EXPECT_EQ(notices::cursor_file_name(18446744073709551615ull), "notices-after-18446744073709551615");
}

TEST_F(CursorFile, ReadsNothingFromAMissingOrNonUtf8File) {
  EXPECT_EQ(notices::read_cursor(dir_ / "missing"), std::nullopt);
  // The file is written in binary mode, so the lone 0xA0 byte stays, which is not valid UTF-8 and
  // makes the read give nothing.
  std::ofstream(dir_ / "latin1", std::ios::binary) << "17\xA0";
  EXPECT_EQ(notices::read_cursor(dir_ / "latin1"), std::nullopt);
  std::ofstream(dir_ / "fine") << " 23\n";
  EXPECT_EQ(notices::read_cursor(dir_ / "fine"), 23u);
  EXPECT_EQ(notices::read_cursor(dir_), std::nullopt);  // a directory is unreadable as a file
}

TEST_F(CursorFile, AWriteReplacesTheWholeFileAndLeavesNothingBeside) {
  const auto path = dir_ / "notices-after-7";
  // The old text is longer than the new one, so a write that did not replace the whole file would
  // leave digits after "50".
  std::ofstream(path) << "123456789012345";
  ASSERT_TRUE(notices::write_cursor(path, 50));
  std::stringstream held;
  held << std::ifstream(path).rdbuf();
  EXPECT_EQ(held.str(), "50");
  EXPECT_EQ(notices::read_cursor(path), 50u);
  // A single entry in the directory shows that no temporary file was left next to the cursor.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary left behind
  // A missing parent directory makes the write report failure.
  EXPECT_FALSE(notices::write_cursor(dir_ / "no-such-dir" / "c", 1));
}

TEST(FirstMessage, CarriesTheCursorOrNull) {
  EXPECT_EQ(notices::first_message(17), R"({"after":17})");
  // The size of 12 rules out a trailing newline or any spacing around the JSON.
  EXPECT_EQ(notices::first_message(17).size(), 12u);
  EXPECT_EQ(notices::first_message(std::nullopt), R"({"after":null})");
  EXPECT_EQ(notices::first_message(18446744073709551615ull), R"({"after":18446744073709551615})");
}

}  // namespace
