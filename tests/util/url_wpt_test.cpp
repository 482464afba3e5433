// The URL conformance tables of the web-platform-tests project, read from the
// shared test data beside the project (never copied into it). Each table is
// skipped with a message when the data is absent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "util/json.hpp"
#include "util/url.hpp"

namespace {

namespace fs = std::filesystem;
using util::json::Value;

// Cases this parser deliberately answers differently, by input, with the reason.
// A listed case that starts passing fails the test, so the list stays current.
const std::map<std::string, std::string>& url_deviations() {
  static const std::map<std::string, std::string> list = {};  // none
  return list;
}

const std::map<std::string, std::string>& toascii_deviations() {
  // Domains go through the UTS #46 data of this system's ICU (72, Unicode
  // 15.0). The table expects the mapping data of a later Unicode version, in
  // which these code points changed status; the answer follows whichever data
  // the system carries.
  static const std::string kNewerData =
      "needs UTS #46 mapping data newer than this system's ICU (Unicode 15.0)";
  static const std::map<std::string, std::string> list = {
      {"look\u180Eout.net", kNewerData + ": U+180E is ignored there, disallowed here"},
      {"look\u206Bout.net", kNewerData + ": U+206B is ignored there, disallowed here"},
      {"\u04C0.com", kNewerData + ": U+04C0 is mapped there, disallowed here"},
      {"\U0002F868.com", kNewerData + ": U+2F868 maps to U+36FC there, disallowed here"},
      {"\u2183.com", kNewerData + ": U+2183 is mapped there, disallowed here"},
      {"\u1E9E.com", kNewerData + ": U+1E9E maps to \"\u00DF\" there, to \"ss\" here"},
      {"\u1E9E.foo.com", kNewerData + ": U+1E9E maps to \"\u00DF\" there, to \"ss\" here"},
  };
  return list;
}

fs::path data_dir() { return fs::path(OSTREL_SOURCE_DIR) / ".." / "shared" / "testdata" / "wpt-url"; }

// The table's entries (comments, which are plain strings, left out), or none
// when the file is absent.
std::optional<std::vector<Value>> load(const char* name) {
  fs::path path = data_dir() / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = util::json::parse(text.str());
  if (!parsed || !parsed->is_array()) {
    ADD_FAILURE() << path << " is not a JSON array: " << (parsed ? "" : parsed.error().message);
    return std::vector<Value>{};
  }
  std::vector<Value> entries;
  for (const Value& e : *parsed)
    if (e.is_object()) entries.push_back(e);
  return entries;
}

struct Tally {
  const char* table;
  int passed = 0, failed = 0, listed = 0;
  ~Tally() {
    std::cout << "[ wpt-url  ] " << table << ": " << passed << " passed, " << failed << " failed, "
              << listed << " left out (listed with reasons)\n";
  }
};

// Compares one case; `mismatch` collects the differences.
void expect_field(std::string& mismatch, const char* name, const std::string& got, const Value& expected) {
  if (!expected.is_string()) return;
  if (got != expected.get<std::string>())
    mismatch += std::string("\n  ") + name + ": got \"" + got + "\", expected \"" + expected.get<std::string>() + "\"";
}

// Outcome of a case: empty when it behaves as the table says, else what differs.
std::string check_url_case(const Value& c) {
  const std::string input = c.at("input").get<std::string>();
  std::optional<util::Url> url;
  if (c.contains("base") && c.at("base").is_string())
    url = util::parse_url(input, c.at("base").get<std::string>());
  else
    url = util::parse_url(input);

  if (c.value("failure", false)) return url ? "\n  parsed as \"" + url->href() + "\", expected failure" : "";
  if (!url) return "\n  failed, expected \"" + c.value("href", std::string()) + "\"";
  std::string mismatch;
  expect_field(mismatch, "href", url->href(), c.value("href", Value()));
  if (c.contains("origin")) expect_field(mismatch, "origin", url->origin().serialize(), c.at("origin"));
  expect_field(mismatch, "protocol", url->protocol(), c.value("protocol", Value()));
  expect_field(mismatch, "username", url->username(), c.value("username", Value()));
  expect_field(mismatch, "password", url->password(), c.value("password", Value()));
  expect_field(mismatch, "host", url->host(), c.value("host", Value()));
  expect_field(mismatch, "hostname", url->hostname(), c.value("hostname", Value()));
  expect_field(mismatch, "port", url->port(), c.value("port", Value()));
  expect_field(mismatch, "pathname", url->pathname(), c.value("pathname", Value()));
  expect_field(mismatch, "search", url->search(), c.value("search", Value()));
  expect_field(mismatch, "hash", url->hash(), c.value("hash", Value()));
  return mismatch;
}

void run_table(Tally& tally, const std::vector<Value>& cases, const std::map<std::string, std::string>& deviations,
               const std::function<std::string(const Value&)>& check) {
  for (const Value& c : cases) {
    std::string input = c.at("input").get<std::string>();
    std::string label = util::json_quote(input);
    if (c.contains("base") && c.at("base").is_string()) label += " against " + util::json_quote(c.at("base").get<std::string>());
    std::string mismatch = check(c);
    auto listed = deviations.find(input);
    if (listed != deviations.end()) {
      ++tally.listed;
      EXPECT_FALSE(mismatch.empty()) << label << " is listed as a deviation (" << listed->second
                                     << ") but now passes: remove it from the list";
      continue;
    }
    if (mismatch.empty()) {
      ++tally.passed;
    } else {
      ++tally.failed;
      ADD_FAILURE() << label << mismatch;
    }
  }
}

TEST(UrlWpt, UrlTestData) {
  auto cases = load("urltestdata.json");
  if (!cases) GTEST_SKIP() << "no URL test data at " << data_dir() << "; table skipped";
  Tally tally{"urltestdata.json"};
  run_table(tally, *cases, url_deviations(), check_url_case);
  EXPECT_GT(tally.passed, 0);
}

TEST(UrlWpt, PercentEncoding) {
  auto cases = load("percent-encoding.json");
  if (!cases) GTEST_SKIP() << "no URL test data at " << data_dir() << "; table skipped";
  Tally tally{"percent-encoding.json (utf-8)"};
  // Only the UTF-8 outputs apply: queries are always encoded as UTF-8 here.
  run_table(tally, *cases, {}, [](const Value& c) -> std::string {
    std::string input = c.at("input").get<std::string>();
    std::string expected = c.at("output").at("utf-8").get<std::string>();
    auto url = util::parse_url("https://doesnotmatter.invalid/?" + input + "#" + input);
    if (!url) return "\n  failed to parse";
    std::string mismatch;
    expect_field(mismatch, "search", url->search(), "?" + expected);
    expect_field(mismatch, "hash", url->hash(), "#" + expected);
    return mismatch;
  });
  EXPECT_GT(tally.passed, 0);
}

TEST(UrlWpt, ToAscii) {
  auto cases = load("toascii.json");
  if (!cases) GTEST_SKIP() << "no URL test data at " << data_dir() << "; table skipped";
  Tally tally{"toascii.json"};
  run_table(tally, *cases, toascii_deviations(), [](const Value& c) -> std::string {
    std::string input = c.at("input").get<std::string>();
    auto url = util::parse_url("https://" + input + "/x");
    if (c.at("output").is_null()) return url ? "\n  parsed as \"" + url->href() + "\", expected failure" : "";
    std::string expected = c.at("output").get<std::string>();
    if (!url) return "\n  failed, expected host \"" + expected + "\"";
    std::string mismatch;
    expect_field(mismatch, "host", url->host(), expected);
    expect_field(mismatch, "hostname", url->hostname(), expected);
    expect_field(mismatch, "pathname", url->pathname(), "/x");
    expect_field(mismatch, "href", url->href(), "https://" + expected + "/x");
    return mismatch;
  });
  EXPECT_GT(tally.passed, 0);
}

}  // namespace
