/*
 * Checks the JSON layer from text to typed values. parse accepts exactly one value and rejects
 * everything else with a Syntax error whose message ends in a line and column. The typed readers
 * turn a Value into exact-width integers, strings, booleans, arrays and optionals, with messages
 * naming both what was found and what was expected. A Document parsed from the same text also
 * remembers where each value sits, so its readers append that position to their errors. json_quote
 * is checked to produce literals that parse back as strings.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using util::json::ErrorKind;
using util::json::Value;

// Used for texts expected to be valid: a parse failure is recorded as a nonfatal failure carrying
// the error message, and the test goes on with a default Value instead of dereferencing an empty
// result.
Value parsed(std::string_view text) {
  auto r = util::json::parse(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : Value();
}

// The expected dump shows how values print back: object keys come out sorted (`b` before `a` in
// the input, `a` first in the dump), escapes are decoded, and -0 prints as 0.
TEST(JsonParse, AcceptsOneValueWithWhitespaceAround) {
  struct Case {
    const char* text;
    const char* dump;
  };
  const Case cases[] = {
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"0", "0"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"\"a\\u00e9\\n\"", "\"a\xc3\xa9\\n\""},
      {"{\"b\":[1,{\"c\":null}],\"a\":{}}", "{\"a\":{},\"b\":[1,{\"c\":null}]}"},
      {"[]", "[]"},
      // The same key in different objects is no repetition.
      {"{\"a\":{\"a\":1},\"b\":{\"a\":2}}", "{\"a\":{\"a\":1},\"b\":{\"a\":2}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text).dump(), c.dump);
  }
}

TEST(JsonParse, LimitsNesting) {
  // 128 levels is exactly the deepest nesting accepted.
  std::string deepest = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(util::json::parse(deepest));
  // One object around the same 128 arrays makes 129 levels. `{"a":` fills columns 1 to 5 and the
  // brackets fill columns 6 to 133, so the bracket opening level 129 sits at column 133, where the
  // error is placed.
  std::string deeper = "{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}";
  auto r = util::json::parse(deeper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nesting deeper than 128 levels at line 1 column 133");
  // A text far deeper than any stack stays an ordinary error.
  EXPECT_FALSE(util::json::parse(std::string(1000000, '[')));
}

// Every rejection has kind Syntax and a message ending in a 1-based line and column, whatever the
// fault.
TEST(JsonParse, RejectsWithLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;  // exact, or empty to check only the position suffix
    const char* position;
  };
  const Case cases[] = {
      {"{\"a\":1,\"a\":2}", "duplicate key `a` at line 1 column 10", ""},
      {"{\"a\": 1,\n \"b\": {\"x\": 1, \"x\": 2}}", "duplicate key `x` at line 2 column 18", ""},
      // Escapes are decoded before keys are compared.
      {"{\"a\":1,\"\\u0061\":2}", "duplicate key `a` at line 1 column 15", ""},
      {"{\"a\":[{\"k\":1,\"k\":1}]}", "duplicate key `k` at line 1 column 16", ""},
      {"", "", " at line 1 column 1"},  // end of input: where the value should start
      {"   ", "", " at line 1 column 4"},
      {"{} x", "", " at line 1 column 4"},
      {"1 2", "", " at line 1 column 3"},
      {"[1,]", "", " at line 1 column 4"},
      {"{\"a\":1,}", "", " at line 1 column 8"},
      {"[1,\n tru]", "", " at line 2 column 5"},
      {"// c\n1", "", " at line 1 column 1"},
      {"'a'", "", " at line 1 column 1"},
      {"01", "", " at line 1 column 2"},
      {"NaN", "", " at line 1 column 1"},
      {"1e999", "", " at line 1 column 5"},
      {"\"\xff\"", "", " at line 1 column 2"},
      {"\"a\nb\"", "", " at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1 column 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = util::json::parse(c.text);
    // ASSERT ends the whole test, so the first text that unexpectedly parses stops the remaining
    // cases from running.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Syntax);
    if (*c.message != '\0') {
      EXPECT_EQ(r.error().message, c.message);
    }
    const std::string& m = r.error().message;
    std::string suffix = c.position;
    if (!suffix.empty()) {
      // Guards the substr below: with a message shorter than the suffix the unsigned subtraction
      // would wrap and substr would throw instead of reporting.
      ASSERT_GE(m.size(), suffix.size()) << m;
      EXPECT_EQ(m.substr(m.size() - suffix.size()), suffix) << m;
    }
    // No message may contain the text `json.exception`, whatever the input.
    EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
  }
}

// Reads `text` as T and gives the value in decimal or the error's text.
template <class T>
std::string integer_outcome(const char* text) {
  // For invalid text, parsed has already recorded a failure and the reader then sees a default
  // Value.
  auto r = util::json::read_integer<T>(parsed(text));
  if (!r) return r.error().message;
  return std::to_string(*r);
}

// Each row holds one instantiation of integer_outcome wrapped in std::function, so one table
// covers every width. An integer out of range is an "invalid value"; anything else is an "invalid
// type". A number written with a fraction or an exponent counts as floating point even when whole,
// and prints with a decimal point, as `1e2` gives `100.0`.
TEST(JsonIntegers, ExactWidthsAndWrittenForm) {
  struct Case {
    std::function<std::string(const char*)> read;
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {integer_outcome<std::uint8_t>, "255", "255"},
      {integer_outcome<std::uint8_t>, "256", "invalid value: integer `256`, expected u8"},
      {integer_outcome<std::int8_t>, "-128", "-128"},
      {integer_outcome<std::int8_t>, "127", "127"},
      {integer_outcome<std::int8_t>, "-129", "invalid value: integer `-129`, expected i8"},
      {integer_outcome<std::int8_t>, "128", "invalid value: integer `128`, expected i8"},
      {integer_outcome<std::uint16_t>, "65535", "65535"},
      {integer_outcome<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16"},
      {integer_outcome<std::int16_t>, "-32769", "invalid value: integer `-32769`, expected i16"},
      {integer_outcome<std::uint32_t>, "4294967295", "4294967295"},
      {integer_outcome<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {integer_outcome<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32"},
      {integer_outcome<std::int32_t>, "-2147483648", "-2147483648"},
      {integer_outcome<std::int32_t>, "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {integer_outcome<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {integer_outcome<std::uint64_t>, "0", "0"},
      {integer_outcome<std::uint64_t>, "-0", "0"},
      {integer_outcome<std::uint64_t>, "-1", "invalid value: integer `-1`, expected u64"},
      {integer_outcome<std::int64_t>, "9223372036854775807", "9223372036854775807"},
      {integer_outcome<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {integer_outcome<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
      // Fractions and exponents never count as integers, whatever their value.
      {integer_outcome<std::uint64_t>, "1.0", "invalid type: floating point `1.0`, expected u64"},
      {integer_outcome<std::uint64_t>, "1e2", "invalid type: floating point `100.0`, expected u64"},
      {integer_outcome<std::int32_t>, "-5E0", "invalid type: floating point `-5.0`, expected i32"},
      {integer_outcome<std::uint32_t>, "0.5", "invalid type: floating point `0.5`, expected u32"},
      // Beyond 64 bits the reader holds no integer at all.
      {integer_outcome<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {integer_outcome<std::uint64_t>, "\"7\"", "invalid type: string \"7\", expected u64"},
      {integer_outcome<std::uint32_t>, "true", "invalid type: boolean `true`, expected u32"},
      {integer_outcome<std::uint32_t>, "null", "invalid type: null, expected u32"},
      {integer_outcome<std::uint32_t>, "[1]", "invalid type: array, expected u32"},
      {integer_outcome<std::uint32_t>, "{}", "invalid type: object, expected u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.read(c.text), c.outcome);
  }
}

// 300 fits 16 bits but not 8, and -70000 fits 32 and 64 signed bits but neither i16 nor any
// unsigned width. Being out of range is ErrorKind::Value, while a fraction is ErrorKind::Type.
TEST(JsonIntegers, NamedHelpersMatchTheirWidth) {
  Value big = parsed("300");
  EXPECT_FALSE(util::json::read_u8(big));
  EXPECT_EQ(*util::json::read_u16(big), 300);
  EXPECT_FALSE(util::json::read_i8(big));
  EXPECT_EQ(*util::json::read_i16(big), 300);
  Value negative = parsed("-70000");
  EXPECT_FALSE(util::json::read_i16(negative));
  EXPECT_EQ(*util::json::read_i32(negative), -70000);
  EXPECT_EQ(*util::json::read_i64(negative), -70000);
  EXPECT_FALSE(util::json::read_u32(negative));
  EXPECT_FALSE(util::json::read_u64(negative));
  EXPECT_EQ(util::json::read_u64(negative).error().kind, ErrorKind::Value);
  EXPECT_EQ(util::json::read_u64(parsed("1.0")).error().kind, ErrorKind::Type);
}

// A string array reports its first bad element with that element's own message. An optional maps
// null to nullopt but still fails on a wrong type, and vectors apply the element reader to each
// item.
TEST(JsonReaders, TextsBooleansArraysAndOptionals) {
  using util::json::read;
  Value v = parsed(R"({"s":"x","b":false,"list":["a","b"],"mixed":["a",1],"n":null,"u":7})");

  EXPECT_EQ(*util::json::read_string(v["s"]), "x");
  EXPECT_EQ(util::json::read_string(v["n"]).error().message, "invalid type: null, expected a string");
  EXPECT_EQ(util::json::read_string(v["u"]).error().message, "invalid type: integer `7`, expected a string");
  EXPECT_EQ(*util::json::read_bool(v["b"]), false);
  EXPECT_EQ(util::json::read_bool(v["s"]).error().message,
            "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(*util::json::read_string_array(v["list"]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(util::json::read_string_array(v["mixed"]).error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(util::json::read_string_array(v["s"]).error().message,
            "invalid type: string \"x\", expected an array");

  EXPECT_EQ(*read<std::optional<bool>>(v["n"]), std::nullopt);
  EXPECT_EQ(*read<std::optional<bool>>(v["b"]), false);
  EXPECT_FALSE(read<std::optional<bool>>(v["s"]));
  EXPECT_EQ(*read<std::vector<std::uint32_t>>(parsed("[1,2]")), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(read<std::vector<std::uint32_t>>(parsed("[1,-2]")).error().message,
            "invalid value: integer `-2`, expected u32");
  EXPECT_EQ(*read<std::vector<std::optional<std::string>>>(parsed(R"(["a",null])")),
            (std::vector<std::optional<std::string>>{"a", std::nullopt}));
}

// read_field keeps three outcomes apart. A member that is absent is Missing, one of the wrong type
// is Type, and a null member is a Type error unless the field is optional, in which case absent
// and null both give nullopt. find_field returns a pointer that is nullptr when the member is
// absent.
TEST(JsonReaders, FieldsTellMissingFromWrongType) {
  using util::json::read_field;
  Value v = parsed(R"({"token":"t","account":"7","nothing":null})");

  auto missing = read_field<std::string>(v, "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Missing);
  EXPECT_EQ(missing.error().message, "missing field `absent`");

  auto wrong = read_field<std::uint64_t>(v, "account");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::Type);
  EXPECT_EQ(wrong.error().message, "invalid type: string \"7\", expected u64");

  // Null where a value is required is a type error, not a missing member.
  auto null_required = read_field<std::string>(v, "nothing");
  ASSERT_FALSE(null_required);
  EXPECT_EQ(null_required.error().kind, ErrorKind::Type);

  EXPECT_EQ(*read_field<std::optional<std::string>>(v, "absent"), std::nullopt);
  EXPECT_EQ(*read_field<std::optional<std::string>>(v, "nothing"), std::nullopt);
  EXPECT_EQ(*read_field<std::optional<std::string>>(v, "token"), "t");
  EXPECT_FALSE(read_field<std::optional<bool>>(v, "token"));

  auto not_object = read_field<std::string>(parsed("[1]"), "token");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "invalid type: array, expected an object");
  EXPECT_EQ(util::json::find_field(v, "token")->get<std::string>(), "t");
  EXPECT_EQ(util::json::find_field(v, "absent"), nullptr);
}

// read_array succeeds only at the exact length and then yields a pointer to the array. Its
// messages say "element" for a length of 1 and "elements" otherwise.
TEST(JsonReaders, ArraysOfAnExactLength) {
  Value pair = parsed(R"(["t",42])");
  auto ok = util::json::read_array(pair, 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->size(), 2u);
  EXPECT_EQ(util::json::read_array(parsed(R"(["t"])"), 2).error().message,
            "invalid length 1, expected an array of 2 elements");
  EXPECT_EQ(util::json::read_array(parsed(R"({})"), 1).error().message,
            "invalid type: object, expected an array of 1 element");
  EXPECT_EQ(util::json::read_object(parsed("3")).error().message,
            "invalid type: integer `3`, expected an object");
}

TEST(JsonDocument, PlacesReaderErrorsInTheText) {
  const char* text = "{\n  \"prevent_sleep\": \"yes\",\n  \"n\": [1, 2.5],\n  \"o\": {}\n}";
  auto doc = util::json::Document::parse(text);
  ASSERT_TRUE(doc);
  const Value& root = doc->root();

  auto sleep = doc->read_field<std::optional<bool>>(root, "prevent_sleep");
  ASSERT_FALSE(sleep);
  EXPECT_EQ(sleep.error().message,
            "invalid type: string \"yes\", expected a boolean at line 2 column 24");

  // An error inside an array is placed at the element, not at the array.
  auto n = doc->read_field<std::vector<std::uint8_t>>(root, "n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "invalid type: floating point `2.5`, expected u8 at line 3 column 14");

  // A missing member is placed at the end of its object.
  auto inner = doc->read_field<bool>(root.at("o"), "x");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().kind, ErrorKind::Missing);
  EXPECT_EQ(inner.error().message, "missing field `x` at line 4 column 9");
  EXPECT_EQ(doc->read_field<bool>(root, "x").error().message, "missing field `x` at line 5 column 1");

  auto first = doc->read<std::uint8_t>(root.at("n").at(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(doc->position_of(root.at("n").at(0)), (util::json::Position{3, 9}));
  EXPECT_EQ(doc->position_of(root.at("n")), (util::json::Position{3, 15}));

  // Moving the document keeps the positions.
  util::json::Document moved = std::move(*doc);
  // Positions stay tied to the values after the Document is moved.
  EXPECT_EQ(moved.position_of(moved.root().at("o")), (util::json::Position{4, 9}));
}

TEST(JsonDocument, NumbersAtTheEndOfTheTextArePlaced) {
  auto doc = util::json::Document::parse("\n  -12");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->read<std::uint8_t>(doc->root()).error().message,
            "invalid value: integer `-12`, expected u8 at line 2 column 5");
  // Document::parse rejects duplicate keys just as parse does.
  EXPECT_FALSE(util::json::Document::parse("{\"a\":1,\"a\":1}"));
}

TEST(JsonQuote, EscapesWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain /path?x=1", R"("plain /path?x=1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"</script>\xe2\x80\xa8", "\"</script>\xe2\x80\xa8\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      // Invalid UTF-8 becomes U+FFFD, one for each maximal invalid part: a
      // lone continuation byte, a truncated sequence, an encoded surrogate.
      {"a\x80z", "\"a\xef\xbf\xbdz\""},
      {"\xe2\x80", "\"\xef\xbf\xbd\""},
      {"\xe2\x80\"", "\"\xef\xbf\xbd\\\"\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    std::string quoted = util::json_quote(c.text);
    EXPECT_EQ(quoted, c.literal);
    // Whatever went in, the literal reads back as one JSON string.
    EXPECT_TRUE(parsed(quoted).is_string());
  }
  // When the input is valid UTF-8, quoting and then parsing gives back exactly the original bytes.
  EXPECT_EQ(parsed(util::json_quote("a\"\\\n\x01")).get<std::string>(), "a\"\\\n\x01");
}

}  // namespace
