/*
 * Implements JSON quoting and the strict parse: nlohmann's SAX parser walks the text through a
 * `TrackingIterator` that writes the furthest byte read into a shared `Progress`, and `Builder`
 * turns each event into a node of the value tree. `Builder` reads `Progress` to place its own
 * errors and, when recording, each value's end offset. `Document::parse` turns the recorded paths
 * into node addresses mapped to offsets, so `position_of` and `locate` can later name a line and
 * column. The readers check a value's JSON type and return `Error`s whose `where` points at the
 * offending value.
 */
#include "util/json.hpp"

#include "util/utf8.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace util {

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two extra bytes for the quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  out += '"';
  for (char32_t c : decode_utf8(text)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

namespace json {

namespace {

// Iterator over the text that records how far the parser has read, so that
// positions can be given for events the SAX interface reports without one.
struct Progress {
  // Only ever raised; `run_parser` sets it to the text's start before parsing.
  const char* furthest = nullptr;
};

// Each increment advances `furthest`, so when an event fires, `Builder::consumed()` knows how many
// bytes the parser has read. Copies share one `Progress`, and equality compares positions only.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, Progress* progress) : p_(p), progress_(progress) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (p_ > progress_->furthest) progress_->furthest = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  Progress* progress_;
};

// Characters a JSON number may contain; used to tell whether the last byte read still belongs to a
// number.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::vector<std::size_t> line_starts_of(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') starts.push_back(i + 1);
  return starts;
}

// `consumed` bytes have been read; the position is that of the last one.
Position position_after(const std::vector<std::size_t>& line_starts, std::size_t consumed) {
  // The line holding byte consumed-1 is the last line start <= consumed-1; a
  // just-read line break still belongs to its own line.
  if (consumed == 0) return {1, 0};
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), consumed - 1);
  std::size_t line = static_cast<std::size_t>(it - line_starts.begin());
  return {line, consumed - line_starts[line - 1]};
}

std::string at_position(Position p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// Builds the value tree from the parser's events, refusing repeated keys.
class Builder {
 public:
  // `record` is true only for `Document::parse`, which needs `ends`.
  Builder(std::string_view text, Progress* progress, bool record)
      : text_(text), progress_(progress), record_(record) {}

  bool null() { return scalar(Value(nullptr), false); }
  bool boolean(bool b) { return scalar(Value(b), false); }
  bool number_integer(Value::number_integer_t i) { return scalar(Value(i), true); }
  bool number_unsigned(Value::number_unsigned_t u) { return scalar(Value(u), true); }
  bool number_float(Value::number_float_t d, const Value::string_t&) {
    // Integers beyond 64 bits arrive here too; they stay floating point
    // numbers, so no integer reader ever accepts them.
    return scalar(Value(d), true);
  }
  bool string(Value::string_t& s) { return scalar(Value(std::move(s)), false); }
  // Returning false stops the parse; with no `error` set, `run_parser` reports "invalid JSON".
  bool binary(Value::binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A member is only inserted when its value arrives through `place`, so this checks names already
  // finished in the current object and holds the new one in the frame until then.
  bool key(Value::string_t& k) {
    Frame& f = frames_.back();
    const auto& members = f.node->get_ref<const Value::object_t&>();
    if (members.find(k) != members.end()) {
      fail("duplicate key `" + k + "`", consumed());
      return false;
    }
    f.key = std::move(k);
    return true;
  }

  // `position` is the library's byte offset, passed through `position_after` like the builder's
  // own offsets.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's text reads "[json.exception.parse_error.N] parse error at
    // line L, column C: what went wrong"; keep what went wrong and give the
    // position in this layer's own form.
    std::string what = ex.what();
    if (what.starts_with("[json.exception.")) {
      if (auto close = what.find("] "); close != std::string::npos) what = what.substr(close + 2);
    }
    if (what.starts_with("parse error")) {
      if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    }
    fail(what, position);
    return false;
  }

  std::optional<Error> error;
  Value root;
  // Each recorded value: its path from the root and the offset just past its last byte.
  std::vector<std::pair<Value::json_pointer, std::size_t>> ends;

 private:
  // Deeper values are refused: the library's writer and destructor, and the
  // readers above, walk nested values recursively, so an unbounded depth
  // would let a short text exhaust the stack.
  static constexpr std::size_t kMaxDepth = 128;

  struct Frame {
    Value* node;
    std::string key;  // the member being read, in an object
  };

  std::size_t consumed() const {
    return static_cast<std::size_t>(progress_->furthest - text_.data());
  }

  void fail(std::string message, std::size_t consumed_bytes) {
    // Only the first message is kept, so a later failure cannot replace the one that caused it.
    if (error) return;
    error = Error{ErrorKind::Syntax,
                  std::move(message) + at_position(position_after(line_starts_of(text_), consumed_bytes))};
  }

  // The top-level value becomes `root`; otherwise it is appended to the open array or inserted
  // under the frame's pending key. A container's parent receives nothing else while that container
  // is open, so the address pushed as its frame stays valid.
  Value* place(Value v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      auto& elements = f.node->get_ref<Value::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    auto& members = f.node->get_ref<Value::object_t&>();
    return &members.emplace(f.key, std::move(v)).first->second;
  }

  // Called right after a value is placed, so an array frame's last element is that value. In
  // "[1,[2]]" the 2 gets the path /1/0.
  Value::json_pointer path() const {
    Value::json_pointer p;
    for (const Frame& f : frames_) {
      if (f.node->is_array())
        p /= f.node->get_ref<const Value::array_t&>().size() - 1;
      else
        p /= f.key;
    }
    return p;
  }

  void record(std::size_t end) {
    if (record_) ends.emplace_back(path(), end);
  }

  bool scalar(Value v, bool number) {
    place(std::move(v));
    std::size_t end = consumed();
    // A number is only known to end when the next byte has been read.
    if (number && end > 0 && !is_number_char(text_[end - 1])) --end;
    record(end);
    return true;
  }

  bool open(Value container) {
    // `frames_` holds one frame per open container, so the 129th nested opening is refused.
    if (frames_.size() == kMaxDepth) {
      fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels", consumed());
      return false;
    }
    Value* slot = place(std::move(container));
    frames_.push_back(Frame{slot, {}});
    return true;
  }

  bool close() {
    // The event arrives just after the closing bracket is read, so `consumed()` is one past it.
    // After the pop, `path()` names the closed container through its parent, or gives the empty
    // pointer for the root.
    frames_.pop_back();
    record(consumed());
    return true;
  }

  std::string_view text_;
  Progress* progress_;
  bool record_;
  std::vector<Frame> frames_;
};

bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF";
}

// A byte order mark is refused before parsing. An error the builder recorded takes precedence; the
// generic message, placed at the end of the text, is used only when the parser fails without one.
std::optional<Error> run_parser(std::string_view text, Builder& builder, Progress& progress) {
  if (starts_with_bom(text))
    return Error{ErrorKind::Syntax, "unexpected byte order mark at line 1 column 1"};
  progress.furthest = text.data();
  TrackingIterator first(text.data(), &progress), last(text.data() + text.size(), &progress);
  bool ok = Value::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  if (builder.error) return builder.error;
  if (!ok) return Error{ErrorKind::Syntax, "invalid JSON" + at_position(position_after(line_starts_of(text), text.size()))};
  return std::nullopt;
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Progress progress;
  Builder builder(text, &progress, /*record=*/false);
  if (auto error = run_parser(text, builder, progress)) return *error;
  return std::move(builder.root);
}

Result<Document> Document::parse(std::string_view text) {
  Progress progress;
  Builder builder(text, &progress, /*record=*/true);
  if (auto error = run_parser(text, builder, progress)) return *error;
  Document doc;
  *doc.root_ = std::move(builder.root);
  doc.size_ = text.size();
  doc.line_starts_ = line_starts_of(text);
  // Paths are resolved only against the finished tree, because appending to an array while
  // building can move the elements already placed.
  for (const auto& [path, end] : builder.ends) {
    const Value& node = doc.root_->at(path);
    doc.ends_[&node] = end;
  }
  return doc;
}

// Only values of this document have entries; any other value gives none.
std::optional<Position> Document::position_of(const Value& node) const {
  auto it = ends_.find(&node);
  if (it == ends_.end()) return std::nullopt;
  return position_after(line_starts_, it->second);
}

// Falls back to `fallback` when the error names no value or one this document does not know; with
// neither position, the message stays as it is.
Error Document::locate(Error error, const Value& fallback) const {
  std::optional<Position> p;
  if (error.where != nullptr) p = position_of(*error.where);
  if (!p) p = position_of(fallback);
  if (p) error.message += at_position(*p);
  return error;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
    // Signed and unsigned integers are described alike; `dump()` gives the number's JSON text.
    case Value::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Value::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Value::value_t::string: return "string " + json_quote(value.get_ref<const std::string&>());
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::binary: return "binary data";
    case Value::value_t::discarded: return "discarded value";
  }
  return "value";
}

Error invalid_type(const Value& found, std::string_view expected) {
  // `where` points at `found`, so `Document::locate` can place the error at it.
  return {ErrorKind::Type, "invalid type: " + describe(found) + ", expected " + std::string(expected),
          &found};
}

Error invalid_value(const Value& found, std::string_view expected) {
  return {ErrorKind::Value, "invalid value: " + describe(found) + ", expected " + std::string(expected),
          &found};
}

Error missing_field(const Value& object, std::string_view key) {
  // `where` is the object, because there is no member to point at.
  return {ErrorKind::Missing, "missing field `" + std::string(key) + "`", &object};
}

Error invalid_length(const Value& found, std::string_view expected) {
  return {ErrorKind::Value,
          "invalid length " + std::to_string(found.size()) + ", expected " + std::string(expected),
          &found};
}

// Fixed-width entry points built on the `read_integer` template.
Result<std::int8_t> read_i8(const Value& v) { return read_integer<std::int8_t>(v); }
Result<std::int16_t> read_i16(const Value& v) { return read_integer<std::int16_t>(v); }
Result<std::int32_t> read_i32(const Value& v) { return read_integer<std::int32_t>(v); }
Result<std::int64_t> read_i64(const Value& v) { return read_integer<std::int64_t>(v); }
Result<std::uint8_t> read_u8(const Value& v) { return read_integer<std::uint8_t>(v); }
Result<std::uint16_t> read_u16(const Value& v) { return read_integer<std::uint16_t>(v); }
Result<std::uint32_t> read_u32(const Value& v) { return read_integer<std::uint32_t>(v); }
Result<std::uint64_t> read_u64(const Value& v) { return read_integer<std::uint64_t>(v); }

Result<bool> read_bool(const Value& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<std::string> read_string(const Value& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<std::vector<std::string>> read_string_array(const Value& value) {
  return read<std::vector<std::string>>(value);
}

Result<const Value::object_t*> read_object(const Value& value) {
  if (!value.is_object()) return invalid_type(value, "an object");
  return &value.get_ref<const Value::object_t&>();
}

Result<const Value::array_t*> read_array(const Value& value) {
  if (!value.is_array()) return invalid_type(value, "an array");
  return &value.get_ref<const Value::array_t&>();
}

Result<const Value::array_t*> read_array(const Value& value, std::size_t length) {
  // The text serves for both the type error and the length error, e.g. "an array of 2 elements"
  // or, for 1, "an array of 1 element".
  std::string expected = "an array of " + std::to_string(length) +
                         (length == 1 ? " element" : " elements");
  if (!value.is_array()) return invalid_type(value, expected);
  const auto& elements = value.get_ref<const Value::array_t&>();
  if (elements.size() != length) return invalid_length(value, expected);
  return &elements;
}

const Value* find_field(const Value& object, std::string_view key) {
  // `get_ref` requires `object` to be an object, so callers must check first, as `read_field`
  // does.
  const auto& members = object.get_ref<const Value::object_t&>();
  auto it = members.find(std::string(key));
  return it == members.end() ? nullptr : &it->second;
}

}  // namespace json
}  // namespace util
