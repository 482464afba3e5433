// Exec values that survive the desktop environment's reading, and key-file edits
// that keep everything they do not touch.
#include "framework/plugins/desktop_entry.hpp"

#include <gtest/gtest.h>

#include "tests/framework/plugins/test_support.hpp"

namespace fw::plugins::desktop_entry {
namespace {

using fw::plugins::testing::parse_exec;

TEST(DesktopEntryExec, QuotesOnlyWhatNeedsIt) {
  // Plain arguments stay bare. Others are wrapped in double quotes, with a backslash before each
  // double quote, dollar, backtick and backslash. The empty string becomes "" so that it still
  // counts as an argument. A percent sign is doubled even without quotes, and a single quote only
  // causes the quoting.
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"--at-login", "--at-login"},
      {"/opt/ostrel/bin/ostrel", "/opt/ostrel/bin/ostrel"},
      {"/opt/My App/ostrel", "\"/opt/My App/ostrel\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"$HOME", "\"\\$HOME\""},
      {"`id`", "\"\\`id\\`\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"50%", "50%%"},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.arg), c.quoted) << c.arg;
}

TEST(DesktopEntryExec, ArgumentVectorsRoundTrip) {
  const std::vector<std::vector<std::string>> cases = {
      {"/usr/bin/ostrel", "--at-login"},
      {"/home/u/My Apps/ostrel", "--at-login"},
      {"/tmp/we\"ird $dir/`x`/back\\slash/ostrel", "--flag=a b", ""},
      {"/opt/app", "100%", "%u"},
      {"/opt/app", "tab\there", "line\nbreak", " leading"},
      {"/opt/app", "semi;colon", "pipe|amp&", "(paren)", "#hash", "~tilde", "<>", "*?"},
  };
  // Each vector is joined by exec_value and parsed back; it must come back identical and on one
  // line, so a newline inside an argument is written escaped, not raw.
  for (const auto& argv : cases) {
    std::string value = exec_value(argv);
    EXPECT_EQ(value.find('\n'), std::string::npos) << "one line: " << value;
    auto parsed = parse_exec(value);
    ASSERT_TRUE(parsed) << value;
    EXPECT_EQ(*parsed, argv) << value;
  }
}

TEST(DesktopEntryExec, BackslashInQuotedArgumentIsFourInTheFile) {
  // The Exec quoting doubles the backslash, and the key file's value escaping doubles it again, so
  // one backslash becomes four in the file.
  EXPECT_EQ(exec_value({"/a b\\c"}), "\"/a b\\\\\\\\c\"");
  // A field code given as the second parameter is appended as is. "%u" given as an argument in the
  // round-trip cases comes back as literal text instead.
  EXPECT_EQ(exec_value({"/opt/app"}, "%u"), "/opt/app %u");
}

TEST(DesktopEntryValue, EscapesControlCharactersAndALeadingBlank) {
  EXPECT_EQ(escape_value("Ostrel"), "Ostrel");
  // Only a leading blank becomes \s; blanks inside the value stay.
  EXPECT_EQ(escape_value(" a b"), "\\sa b");
  EXPECT_EQ(escape_value("a\\b\nc\td\re"), "a\\\\b\\nc\\td\\re");
}

TEST(KeyFile, GetReadsTheKeyOfItsSectionOnly) {
  const std::string text =
      "# comment\n"
      "[Added Associations]\n"
      "x-scheme-handler/ostrel=other.desktop;\n"
      "[Default Applications]\n"
      "text/html=browser.desktop;\n"
      "  x-scheme-handler/ostrel = mine.desktop;  \r\n";
  // Keys and values are trimmed of surrounding blanks and a trailing CR. A key is looked up only
  // in its own section, so the same key under Added Associations is kept apart.
  EXPECT_EQ(get(text, "Default Applications", "x-scheme-handler/ostrel"), "mine.desktop;");
  EXPECT_EQ(get(text, "Added Associations", "x-scheme-handler/ostrel"), "other.desktop;");
  EXPECT_EQ(get(text, "Default Applications", "x-scheme-handler/none"), std::nullopt);
  EXPECT_EQ(get(text, "Missing", "text/html"), std::nullopt);
}

TEST(KeyFile, GetAllReadsEveryValueOfTheKeyInFileOrder) {
  const std::string text =
      "[Desktop Entry]\nHidden=false\nName=x\n"
      "[Desktop Action a]\nHidden=action\n"
      "[Desktop Entry]\n Hidden = true \r\n";
  // A section may appear more than once: get_all collects the key from every occurrence in file
  // order and skips other groups.
  EXPECT_EQ(get_all(text, "Desktop Entry", "Hidden"), (std::vector<std::string>{"false", "true"}));
  EXPECT_EQ(get_all(text, "Desktop Action a", "Hidden"), (std::vector<std::string>{"action"}));
  EXPECT_TRUE(get_all(text, "Desktop Entry", "Exec").empty());
  EXPECT_TRUE(get_all("", "Desktop Entry", "Hidden").empty());
}

TEST(KeyFile, SetReplacesAddsAndRemovesKeepingTheRest) {
  const std::string text =
      "# keep me\n"
      "[Default Applications]\n"
      "text/html=browser.desktop;\n"
      "x-scheme-handler/ostrel=old.desktop;\n"
      "x-scheme-handler/ostrel=dup.desktop;\n"
      "[Other]\n"
      "a=b\n";
  // A value of nullopt means remove the key. Replacing writes the new value at the first
  // occurrence and drops later repeats. A new key goes at the end of its section even when another
  // section follows, and a new section is appended after a blank line. Removing drops every
  // occurrence, and removing a missing key returns the text unchanged.
  struct Case {
    const char* name;
    std::string section, key;
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {"replace (and drop a repeat)", "Default Applications", "x-scheme-handler/ostrel", "new.desktop;",
       "# keep me\n[Default Applications]\ntext/html=browser.desktop;\nx-scheme-handler/ostrel=new.desktop;\n"
       "[Other]\na=b\n"},
      {"add to a section that is not the last", "Default Applications", "image/png", "viewer.desktop;",
       "# keep me\n[Default Applications]\ntext/html=browser.desktop;\nx-scheme-handler/ostrel=old.desktop;\n"
       "x-scheme-handler/ostrel=dup.desktop;\nimage/png=viewer.desktop;\n[Other]\na=b\n"},
      {"add a section", "New", "k", "v",
       "# keep me\n[Default Applications]\ntext/html=browser.desktop;\nx-scheme-handler/ostrel=old.desktop;\n"
       "x-scheme-handler/ostrel=dup.desktop;\n[Other]\na=b\n\n[New]\nk=v\n"},
      {"remove", "Default Applications", "x-scheme-handler/ostrel", std::nullopt,
       "# keep me\n[Default Applications]\ntext/html=browser.desktop;\n[Other]\na=b\n"},
      {"remove a missing key", "Other", "zzz", std::nullopt, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> value;
    // The string_view points into the case's own string, which outlives the set call.
    if (c.value) value = *c.value;
    EXPECT_EQ(set(text, c.section, c.key, value), c.expected);
  }
  // Empty text gets the section header with no blank line before it.
  EXPECT_EQ(set("", "Default Applications", "k", "v"), "[Default Applications]\nk=v\n");
  // A last line without its line break gets one before the new key.
  EXPECT_EQ(set("[S]\nk=1", "S", "j", "2"), "[S]\nk=1\nj=2\n") << "a last line without a break";
}

}  // namespace
}  // namespace fw::plugins::desktop_entry
