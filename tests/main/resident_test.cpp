/*
 * Tests the resident helpers by feeding them fixed inputs and, where files are involved, a
 * temporary directory. The start-hidden marker parser turns a word line and a decimal-seconds line
 * into Hidden, Visible or Invalid, judged against a supplied current time. The theme parser
 * accepts only exact words. `util::replace_file` must replace a file whole and leave no extra
 * entries. The credential helpers write a compact JSON form, and `parse_credential` reads back
 * that form and an array form.
 */
#include "src/main/resident.hpp"
#include "util/file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

using resident::MarkerDecision;

// One table row: the marker text, the current time it is judged at, and the expected decision;
// `name` is printed when a row fails.
struct MarkerCase {
  const char* name;
  std::string text;
  std::uint64_t now;
  MarkerDecision expected;
};

// Worked ages for a marker stamped t: now t+600 is still Hidden, t+601 is Invalid, and t-1 (a
// stamp in the future) is Invalid. The word must be lowercase, and the time must be bare decimal
// digits that fit in 64 bits. Each of the two lines may end in at most one carriage return.
TEST(StartHiddenMarker, DecidesByWordAndAge) {
  const std::uint64_t t = 1'700'000'000;
  const std::string ts = std::to_string(t);
  const MarkerCase cases[] = {
      {"hidden at the limit", "hidden\n" + ts, t + 600, MarkerDecision::Hidden},
      {"one second too old", "hidden\n" + ts, t + 601, MarkerDecision::Invalid},
      {"from the future", "hidden\n" + ts, t - 1, MarkerDecision::Invalid},
      {"written this second", "visible\n" + ts, t, MarkerDecision::Visible},
      {"carriage return", "visible\r\n" + ts, t + 5, MarkerDecision::Visible},
      {"carriage return after time", "hidden\n" + ts + "\r", t, MarkerDecision::Hidden},
      // One carriage return goes with the line break, not every one.
      {"two carriage returns", "visible\r\r\n" + ts, t, MarkerDecision::Invalid},
      {"two carriage returns after time", "hidden\n" + ts + "\r\r", t, MarkerDecision::Invalid},
      {"later lines ignored", "hidden\n" + ts + "\nwhatever\n", t, MarkerDecision::Hidden},
      {"capital word", "Hidden\n" + ts, t, MarkerDecision::Invalid},
      {"word alone", "hidden", t, MarkerDecision::Invalid},
      {"empty second line", "hidden\n", t, MarkerDecision::Invalid},
      {"leading blank", "hidden\n 5", 5, MarkerDecision::Invalid},
      {"trailing blank", "hidden\n5 ", 5, MarkerDecision::Invalid},
      {"sign", "hidden\n+5", 5, MarkerDecision::Invalid},
      {"largest value", "hidden\n18446744073709551615", UINT64_MAX, MarkerDecision::Hidden},
      {"beyond 64 bits", "hidden\n18446744073709551616", UINT64_MAX, MarkerDecision::Invalid},
      {"empty text", "", t, MarkerDecision::Invalid},
  };
  // EXPECT rather than ASSERT, so every row runs even after one fails.
  for (const auto& c : cases) {
    EXPECT_EQ(resident::parse_start_hidden_marker(c.text, c.now), c.expected) << c.name;
  }
}

// No trimming or case folding is applied: a newline, a leading blank or a capital letter each give
// an empty optional.
TEST(ThemePreference, ExactWordsOnly) {
  EXPECT_EQ(resident::parse_theme_preference("light"), resident::ThemePreference::Light);
  EXPECT_EQ(resident::parse_theme_preference("dark"), resident::ThemePreference::Dark);
  EXPECT_EQ(resident::parse_theme_preference("system"), resident::ThemePreference::System);
  for (const char* other : {"Dark", "dark\n", " dark", "", "SYSTEM", "auto"}) {
    EXPECT_FALSE(resident::parse_theme_preference(other).has_value()) << other;
  }
}

// Each test gets its own directory, named with the process id and the test name, so parallel runs
// don't collide. Anything left by an earlier killed run is cleared first.
class FileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("resident-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode keeps the bytes exactly as written, so line breaks are compared untranslated.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

// Writing true and then false to the same path shows that a second write replaces the first. The
// text is judged at the real current time, so a fresh stamp must count as Hidden.
TEST_F(FileFixture, MarkerRoundTripsThroughTheParser) {
  auto path = dir_ / "start-hidden";
  ASSERT_TRUE(resident::write_start_hidden_marker(path, true));
  std::string text = read(path);
  EXPECT_EQ(text.rfind("hidden\n", 0), 0u);
  // The written marker ends in the time digits, not a line break.
  EXPECT_EQ(text.back() != '\n', true);
  EXPECT_EQ(resident::parse_start_hidden_marker(text, resident::unix_now()), MarkerDecision::Hidden);
  ASSERT_TRUE(resident::write_start_hidden_marker(path, false));
  EXPECT_EQ(resident::parse_start_hidden_marker(read(path), resident::unix_now()), MarkerDecision::Visible);
}

// The shorter second text must leave no tail of the longer first one.
TEST_F(FileFixture, ReplacingWriteKeepsModeAndLeavesNoTemporary) {
  auto path = dir_ / "notices";
  ASSERT_TRUE(util::replace_file(path, "first, a longer text", 0600));
  ASSERT_TRUE(util::replace_file(path, "second", 0600));
  EXPECT_EQ(read(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry means no temporary file was left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

// A missing parent directory is not created; the result carries the errno-style error instead of a
// value.
TEST_F(FileFixture, ReplacingWriteIntoMissingDirectoryFails) {
  auto written = util::replace_file(dir_ / "absent" / "theme", "dark");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
}

}  // namespace

namespace {

// The keys appear in sorted order with no whitespace. Quotes and backslashes in the token are
// escaped, and the largest account is written in full.
TEST(Credential, FileFormIsCompactAndSortedByKey) {
  EXPECT_EQ(resident::credential_file_text({"t\"o\\k", 7}), R"({"account":7,"token":"t\"o\\k"})");
  EXPECT_EQ(resident::credential_file_text({"", UINT64_MAX}),
            R"({"account":18446744073709551615,"token":""})");
}

// Objects may hold extra keys in any order, and arrays must be exactly [token, account]. Negative,
// fractional, exponent, overflowing or quoted accounts are rejected, as are a repeated key, a null
// token, trailing text and a bare string.
TEST(Credential, ReadsObjectAndArrayFormsStrictly) {
  struct Case {
    const char* text;
    std::optional<resident::Credential> expected;
  };
  const Case cases[] = {
      {R"({"account":7,"token":"abc"})", resident::Credential{"abc", 7}},
      {R"( ["tok", 42] )", resident::Credential{"tok", 42}},
      {R"({"token":"abc","account":7,"x":[1,2]})", resident::Credential{"abc", 7}},
      {"\n{\"account\":18446744073709551615,\"token\":\"\"}\t", resident::Credential{"", UINT64_MAX}},
      {R"({"token":"abc"})", std::nullopt},
      {R"({"account":-1,"token":"abc"})", std::nullopt},
      {R"({"account":7.0,"token":"abc"})", std::nullopt},
      {R"({"account":1e1,"token":"abc"})", std::nullopt},
      {R"({"account":18446744073709551616,"token":"abc"})", std::nullopt},
      {R"({"account":"7","token":"abc"})", std::nullopt},
      {R"({"account":7,"token":"abc","token":"def"})", std::nullopt},
      {R"({"account":7,"token":null})", std::nullopt},
      {R"({"account":7,"token":"abc"} x)", std::nullopt},
      {R"(["tok"])", std::nullopt},
      {R"(["tok", 1, 2])", std::nullopt},
      {R"([42, "tok"])", std::nullopt},
      {"", std::nullopt},
      {"\"tok\"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resident::parse_credential(c.text), c.expected) << c.text;
  }
}

// The token contains a newline and non-ASCII bytes, and the account is wider than 32 bits; both
// must survive a write and read back unchanged.
TEST(Credential, WrittenFormReadsBack) {
  resident::Credential original{"line\nbreak \xE2\x9C\x93", 123456789012345};
  EXPECT_EQ(resident::parse_credential(resident::credential_file_text(original)), original);
}

}  // namespace
