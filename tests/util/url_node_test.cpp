// Differential test of the URL parser against Node's built-in URL and
// URLSearchParams. The table and Node's answers come from url_node_table.mjs,
// which ctest runs first and which writes the file named by
// OSTREL_URL_NODE_RESULTS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "util/json.hpp"
#include "util/url.hpp"

namespace {

using util::json::Value;

// Our answer in the shape the script gives Node's.
Value describe_url(const std::string& input, const Value& base) {
  // A base that is not a string (for instance null in the table) means the input is parsed with no
  // base.
  std::optional<util::Url> url =
      base.is_string() ? util::parse_url(input, base.get<std::string>()) : util::parse_url(input);
  // A parse failure is described as the single field `failure`, the same shape the script records
  // for Node.
  if (!url) return Value{{"failure", true}};
  return Value{
      {"href", url->href()},         {"origin", url->origin().serialize()}, {"protocol", url->protocol()},
      {"username", url->username()}, {"password", url->password()},         {"host", url->host()},
      {"hostname", url->hostname()}, {"port", url->port()},                 {"pathname", url->pathname()},
      {"search", url->search()},     {"hash", url->hash()},
  };
}

// Serializing the parsed pairs again checks that parsing and serializing agree with Node's round
// trip.
Value describe_form_parse(const std::string& input) {
  Value pairs = Value::array();
  auto parsed = util::form_urlencoded_parse(input);
  for (const auto& [name, value] : parsed) pairs.push_back(Value::array({name, value}));
  return Value{{"pairs", pairs}, {"serialized", util::form_urlencoded_serialize(parsed)}};
}

Value describe_form_serialize(const Value& pairs) {
  std::vector<std::pair<std::string, std::string>> list;
  for (const Value& pair : pairs) list.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  return Value{{"serialized", util::form_urlencoded_serialize(list)}};
}

// The entry's input is parsed without a base, and if it parses, one name/value pair is appended to
// its query before the href is compared.
Value describe_append(const Value& entry) {
  auto url = util::parse_url(entry.at("input").get<std::string>());
  if (!url) return Value{{"failure", true}};
  util::append_query_pair(*url, entry.at("name").get<std::string>(), entry.at("value").get<std::string>());
  return Value{{"href", url->href()}};
}

// The fields of `expected` that `ours` answers differently, as text.
std::string differences(const Value& ours, const Value& expected) {
  // Only fields present in `expected` are compared, so extra fields in `ours` never count as a
  // difference.
  std::string out;
  for (const auto& [key, value] : expected.items()) {
    if (!ours.contains(key)) {
      out += "\n  " + key + ": missing, expected " + value.dump();
    } else if (ours.at(key) != value) {
      out += "\n  " + key + ": got " + ours.at(key).dump() + ", expected " + value.dump();
    }
  }
  // Covers a failure on one side only. If we failed where success was expected, it says so;
  // otherwise it shows the href we produced, or null when there is none.
  if (expected.contains("failure") != ours.contains("failure"))
    out += ours.contains("failure") ? "\n  failed" : "\n  parsed as " + ours.value("href", Value()).dump();
  return out;
}

// Builds a one-line description of an entry from whichever of its fields are present, for use in
// failure messages.
std::string label(const Value& entry) {
  std::string text = entry.at("kind").get<std::string>() + " ";
  if (entry.contains("input")) text += entry.at("input").dump();
  if (entry.contains("pairs")) text += entry.at("pairs").dump();
  if (entry.contains("base") && entry.at("base").is_string()) text += " against " + entry.at("base").dump();
  if (entry.contains("name")) text += " + " + entry.at("name").dump() + "=" + entry.at("value").dump();
  return text;
}

TEST(UrlNode, AgreesWithNodeEntryByEntry) {
  const char* path = std::getenv("OSTREL_URL_NODE_RESULTS");
  // Without the variable the test is skipped, not failed, so a plain run of the binary still
  // passes.
  if (path == nullptr) GTEST_SKIP() << "OSTREL_URL_NODE_RESULTS is not set: run this test through ctest";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no results at " << path << " (the Node step should have written them)";
  std::stringstream text;
  text << in.rdbuf();
  auto results = util::json::parse(text.str());
  ASSERT_TRUE(results) << results.error().message;
  const Value& entries = results->at("entries");
  ASSERT_FALSE(entries.empty());

  int agree = 0, deliberate = 0, failed = 0;
  for (const Value& entry : entries) {
    // An unknown kind hits FAIL(), which ends the whole test at that entry.
    const std::string kind = entry.at("kind").get<std::string>();
    Value ours;
    if (kind == "url") ours = describe_url(entry.at("input").get<std::string>(), entry.at("base"));
    else if (kind == "form-parse") ours = describe_form_parse(entry.at("input").get<std::string>());
    else if (kind == "form-serialize") ours = describe_form_serialize(entry.at("pairs"));
    else if (kind == "append") ours = describe_append(entry);
    else FAIL() << "unknown kind " << kind;

    const Value& node = entry.at("node");
    // An entry listed as differing must match the recorded answer for ours and must still differ
    // from Node. If it now agrees with Node it fails too, so the list of deliberate differences
    // has to be updated.
    if (entry.contains("differs")) {
      const Value& differs = entry.at("differs");
      std::string mismatch = differences(ours, differs.at("ours"));
      std::string with_node = differences(ours, node);
      if (!mismatch.empty()) {
        ++failed;
        ADD_FAILURE() << label(entry) << mismatch;
      } else if (with_node.empty()) {
        ++failed;
        ADD_FAILURE() << label(entry) << " is listed as differing (" << differs.at("reason").get<std::string>()
                      << ") but agrees with Node now";
      } else {
        ++deliberate;
      }
      continue;
    }
    std::string mismatch = differences(ours, node);
    if (mismatch.empty()) {
      ++agree;
    } else {
      ++failed;
      ADD_FAILURE() << label(entry) << mismatch;
    }
  }
  // The summary is printed even when entries failed; `node` is the version the script reported, or
  // `?` when it gave none.
  std::cout << "[ node-url ] " << entries.size() << " entries from Node " << results->value("node", "?") << ": "
            << agree << " agree, " << deliberate << " differ as listed, " << failed << " failed\n";
}

}  // namespace
