// Strict JSON reading over nlohmann/json.
//
// What the app reads (page arguments, notice frames, small files) must be
// exactly one JSON value: a key given twice in an object is an error, a value
// that must be an integer is checked against the exact range of its target
// type, and a number written with a fraction or an exponent never counts as an
// integer. Errors are values, never exceptions, and their texts say what was
// expected and what was found ("invalid value: integer `-1`, expected u64").
// Parse errors name the line and column; a `Document` can also place the
// errors of its readers in the text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace util {

// A JSON string literal for `text`, with the quotes: backslash before '"' and
// '\\', the short escapes for \b \f \n \r \t, \u00XX for the other control
// characters. Bytes that are not valid UTF-8 become U+FFFD, so the literal is
// always valid UTF-8 and safe to splice into a script.
std::string json_quote(std::string_view text);

namespace json {

using Value = nlohmann::json;

enum class ErrorKind {
  Syntax,     // not one well-formed JSON value, or a key given twice
  Missing,    // a required object member is absent
  Type,       // a value of the wrong JSON type (null included)
  Value,      // the right JSON type, but outside what the target accepts
};

struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  std::string message;
  // The value the error is about, when a reader knows it (the offending
  // element, or the object that lacks a member). Only meaningful while that
  // value lives; `Document` uses it to place the error in the text.
  const Value* where = nullptr;
};

// Either a T or an Error.
template <class T>
using Result = util::Result<T, Error>;

// Parses `text` as exactly one JSON value with only JSON whitespace around it
// (no byte order mark, no comments). Object keys must be unique; arrays and
// objects nest at most 128 levels deep.
Result<Value> parse(std::string_view text);

struct Position {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // 1-based byte column of the character; 0 before the first
  bool operator==(const Position&) const = default;
};

// A parsed text that remembers where each value stands, so that errors found
// while reading it can name a line and column like parse errors do.
class Document {
 public:
  static Result<Document> parse(std::string_view text);

  const Value& root() const { return *root_; }

  // Where `node` (a value inside this document) ends in the text: its last
  // character, the closing bracket for arrays and objects.
  std::optional<Position> position_of(const Value& node) const;

  // `error` with " at line L column C" appended: the position of the value
  // it is about (`Error::where`), else of `fallback`.
  Error locate(Error error, const Value& fallback) const;

  // Reads `node` as T (see `read`), placing an error at the offending value.
  template <class T>
  Result<T> read(const Value& node) const;

  // Reads a member of `object` (see `read_field`), placing an error at the
  // offending value, or at the object when the member is missing.
  template <class T>
  Result<T> read_field(const Value& object, std::string_view key) const;

 private:
  Document() = default;
  std::unique_ptr<Value> root_ = std::make_unique<Value>();
  std::string_view::size_type size_ = 0;
  std::vector<std::size_t> line_starts_;
  std::unordered_map<const Value*, std::size_t> ends_;
};

// --- describing values and building errors ---------------------------------

// What a value is, for error texts: "integer `-1`", "floating point `1.5`",
// "string \"7\"", "boolean `true`", "null", "array", "object".
std::string describe(const Value& value);

// "invalid type: {describe(found)}, expected {expected}"
Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: {describe(found)}, expected {expected}"
Error invalid_value(const Value& found, std::string_view expected);
// "missing field `{key}`", about `object`
Error missing_field(const Value& object, std::string_view key);
// "invalid length {n}, expected {expected}", about the array `found`
Error invalid_length(const Value& found, std::string_view expected);

// --- readers ------------------------------------------------------------------

// An integer at the exact width of T. Only numbers written as integers are
// accepted ("1.0" and "1e2" are not); the value must fit T.
template <class T>
  requires std::integral<T> && (!std::same_as<T, bool>)
Result<T> read_integer(const Value& value);

Result<std::int8_t> read_i8(const Value& value);
Result<std::int16_t> read_i16(const Value& value);
Result<std::int32_t> read_i32(const Value& value);
Result<std::int64_t> read_i64(const Value& value);
Result<std::uint8_t> read_u8(const Value& value);
Result<std::uint16_t> read_u16(const Value& value);
Result<std::uint32_t> read_u32(const Value& value);
Result<std::uint64_t> read_u64(const Value& value);

Result<bool> read_bool(const Value& value);
Result<std::string> read_string(const Value& value);
Result<std::vector<std::string>> read_string_array(const Value& value);

// The members of an object / the elements of an array, without copying.
Result<const Value::object_t*> read_object(const Value& value);
Result<const Value::array_t*> read_array(const Value& value);
// An array of exactly `length` elements (records written in array form).
Result<const Value::array_t*> read_array(const Value& value, std::size_t length);

// Generic reader: T is an integer type, bool, std::string, nlohmann::json
// (any value), std::optional<U> (null reads as none) or std::vector<U>.
template <class T>
Result<T> read(const Value& value);

// The member `key` of `object`, or nullptr when absent. `object` must be an object.
const Value* find_field(const Value& object, std::string_view key);

// Reads the member `key` of `object` as T. A missing member is an error of
// kind Missing, unless T is std::optional (then absent and null are none).
// `object` that is not an object is a Type error.
template <class T>
Result<T> read_field(const Value& object, std::string_view key);

// --- implementation of the templates -----------------------------------------

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};

template <class T>
std::string integer_name() {
  return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
}

}  // namespace detail

template <class T>
  requires std::integral<T> && (!std::same_as<T, bool>)
Result<T> read_integer(const Value& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return invalid_value(value, detail::integer_name<T>());
  }
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return static_cast<T>(i);
    } else {
      if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max())
        return static_cast<T>(i);
    }
    return invalid_value(value, detail::integer_name<T>());
  }
  return invalid_type(value, detail::integer_name<T>());
}

template <class T>
Result<T> read(const Value& value) {
  if constexpr (std::same_as<T, bool>) {
    return read_bool(value);
  } else if constexpr (std::integral<T>) {
    return read_integer<T>(value);
  } else if constexpr (std::same_as<T, std::string>) {
    return read_string(value);
  } else if constexpr (std::same_as<T, Value>) {
    return value;
  } else if constexpr (detail::is_optional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = read<typename T::value_type>(value);
    if (!inner) return inner.error();
    return T{std::move(*inner)};
  } else if constexpr (detail::is_vector<T>::value) {
    auto array = read_array(value);
    if (!array) return array.error();
    T out;
    out.reserve((*array)->size());
    for (const Value& element : **array) {
      auto item = read<typename T::value_type>(element);
      if (!item) return item.error();
      out.push_back(std::move(*item));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

template <class T>
Result<T> read_field(const Value& object, std::string_view key) {
  if (!object.is_object()) return invalid_type(object, "an object");
  const Value* member = find_field(object, key);
  if (member == nullptr) {
    if constexpr (detail::is_optional<T>::value) return T{};
    else return missing_field(object, key);
  }
  return read<T>(*member);
}

template <class T>
Result<T> Document::read(const Value& node) const {
  auto r = json::read<T>(node);
  if (!r) return locate(r.error(), node);
  return r;
}

template <class T>
Result<T> Document::read_field(const Value& object, std::string_view key) const {
  auto r = json::read_field<T>(object, key);
  if (!r) return locate(r.error(), object);
  return r;
}

}  // namespace json
}  // namespace util
