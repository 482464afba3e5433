/*
 * Implements the printing, hashing, rounding and validation that input.hpp declares. The name
 * tables are built from the same name lists that build the Named enumerations, so each
 * enumerator's value indexes its own text. Each operator<< writes a variant or field name followed
 * by its fields, in the form of a debug print, and texts go through print_quoted. round_to_i32,
 * round_to_u32 and validate_scale_factor guard conversions of floating-point values, and
 * BadIcon::message gives the user-facing wording of an icon error.
 */
#include "zorv/input.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "util/utf8.hpp"
#include "zorv/sync.hpp"

namespace zorv {

namespace {

// Each list entry is stringized in the list's order, which is also the order of the matching
// enumeration, so kKeyCodeNames[KeyCode::Named::X] is the text "X".
#define ZORV_NAME_TEXT(name) #name,
constexpr std::array<std::string_view, KeyCode::kNamedCount> kKeyCodeNames = {ZORV_KEY_CODE_NAMES(ZORV_NAME_TEXT)};
constexpr std::array<std::string_view, Key::kNamedCount> kKeyNames = {ZORV_KEY_NAMES(ZORV_NAME_TEXT)};
#undef ZORV_NAME_TEXT

// Pins the list lengths: if a name is added to or removed from either list, the build fails here
// until the counts are updated.
static_assert(KeyCode::kNamedCount == 194, "the physical key list has 194 names");
static_assert(Key::kNamedCount == 305, "the logical key list has 305 names");

// Prints a text the way a diagnostic shows it: quoted, with quotes and
// backslashes and control characters escaped.
void print_quoted(std::ostream& out, std::string_view text) {
  out << '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out << buffer;
    } else {
      // Bytes from 0x20 upward, including every byte of a multibyte UTF-8 sequence, are copied
      // unchanged, so non-ASCII text prints as itself.
      out << c;
    }
  }
  out << '"';
}

// Encodes the code point as UTF-8 between single quotes, with no escaping.
void print_char(std::ostream& out, char32_t c) {
  std::string text;
  util::append_utf8(text, c);
  out << '\'' << text << '\'';
}

// Prints None, or Some("...") with the text quoted and escaped.
void print_optional_text(std::ostream& out, const std::optional<std::string_view>& text) {
  if (!text) {
    out << "None";
    return;
  }
  out << "Some(";
  print_quoted(out, *text);
  out << ')';
}

}  // namespace

// at() throws std::out_of_range for an index past the table; the KeyCode sentinel for unidentified
// keys equals the table size, which is why callers check is_unidentified() first.
std::string_view key_code_name(KeyCode::Named name) { return kKeyCodeNames.at(name); }
std::string_view key_name(Key::Named name) { return kKeyNames.at(name); }

std::ostream& operator<<(std::ostream& out, NativeKeyCode code) {
  switch (code.kind()) {
    case NativeKeyCode::Kind::Unidentified: return out << "Unidentified";
    case NativeKeyCode::Kind::Windows: return out << "Windows(" << code.code() << ')';
    case NativeKeyCode::Kind::MacOS: return out << "MacOS(" << code.code() << ')';
    case NativeKeyCode::Kind::Gtk: return out << "Gtk(" << code.code() << ')';
    case NativeKeyCode::Kind::Android: return out << "Android(" << code.code() << ')';
  }
  // Reached only for a value outside the enumerators (for example, one made by a cast); nothing is
  // printed.
  return out;
}

std::size_t KeyCode::hash() const {
  // Named keys hash by name; unidentified ones by their native variant and code.
  std::size_t h = name_;
  if (is_unidentified()) {
    h = h * 31 + static_cast<std::size_t>(native_.kind());
    h = h * 1000003 + native_.code();
  }
  // Named codes hash only name_, matching operator==, which ignores native_ for them.
  return std::hash<std::size_t>{}(h);
}

std::ostream& operator<<(std::ostream& out, KeyCode code) {
  // Must be tested before name(): the sentinel would index past the name table.
  if (code.is_unidentified()) return out << "Unidentified(" << code.native() << ')';
  return out << key_code_name(code.name());
}

std::ostream& operator<<(std::ostream& out, const Key& key) {
  switch (key.kind()) {
    case Key::Kind::Named: return out << key_name(key.name());
    case Key::Kind::Character:
      out << "Character(";
      print_quoted(out, key.text());
      return out << ')';
    case Key::Kind::Unidentified: return out << "Unidentified(" << key.native() << ')';
    case Key::Kind::Dead:
      out << "Dead(";
      // A dead key without a character prints Dead(None); one with a character prints
      // Dead(Some('c')).
      if (key.dead_char()) {
        out << "Some(";
        print_char(out, *key.dead_char());
        out << ')';
      } else {
        out << "None";
      }
      return out << ')';
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, KeyLocation value) {
  switch (value) {
    case KeyLocation::Standard: return out << "Standard";
    case KeyLocation::Left: return out << "Left";
    case KeyLocation::Right: return out << "Right";
    case KeyLocation::Numpad: return out << "Numpad";
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, ElementState value) {
  return out << (value == ElementState::Pressed ? "Pressed" : "Released");
}

std::ostream& operator<<(std::ostream& out, TouchPhase value) {
  switch (value) {
    case TouchPhase::Started: return out << "Started";
    case TouchPhase::Moved: return out << "Moved";
    case TouchPhase::Ended: return out << "Ended";
    case TouchPhase::Cancelled: return out << "Cancelled";
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, ModifiersState value) {
  // Flags print in a fixed order, SHIFT, CONTROL, ALT, SUPER, joined by " | ", so bits 0x24 print
  // as SHIFT | CONTROL.
  if (value.is_empty()) return out << "(empty)";
  static constexpr std::pair<ModifiersState, std::string_view> kFlags[] = {
      {ModifiersState::SHIFT, "SHIFT"},
      {ModifiersState::CONTROL, "CONTROL"},
      {ModifiersState::ALT, "ALT"},
      {ModifiersState::SUPER, "SUPER"},
  };
  bool first = true;
  for (const auto& [flag, name] : kFlags) {
    if (!value.contains(flag)) continue;
    out << (first ? "" : " | ") << name;
    first = false;
  }
  return out;
}

std::int32_t round_to_i32(double value) {
  using Limits = std::numeric_limits<std::int32_t>;
  // std::round rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
  const double r = std::round(value);
  if (std::isnan(r)) return 0;
  // Clamps out-of-range values, infinities included: 3e9 gives INT32_MAX and -3e9 gives INT32_MIN;
  // the cast below is then always in range.
  if (r <= static_cast<double>(Limits::min())) return Limits::min();
  if (r >= static_cast<double>(Limits::max())) return Limits::max();
  return static_cast<std::int32_t>(r);
}

std::uint32_t round_to_u32(double value) {
  using Limits = std::numeric_limits<std::uint32_t>;
  const double r = std::round(value);
  // Negative, zero and NaN values all fail r > 0, so -0.4 (which rounds to -0) and -7 both give 0.
  if (!(r > 0)) return 0;  // also not a number
  if (r >= static_cast<double>(Limits::max())) return Limits::max();
  return static_cast<std::uint32_t>(r);
}

double validate_scale_factor(double scale_factor) {
  // The first test rejects zero, negatives and NaN; isnormal also rejects infinity and subnormals.
  // For example, 2.0 passes, while 1e-310 panics.
  if (!(scale_factor > 0) || !std::isnormal(scale_factor)) {
    panic("assertion failed: validate_scale_factor(scale_factor)");
  }
  return scale_factor;
}

std::ostream& operator<<(std::ostream& out, MouseButton value) {
  switch (value.kind()) {
    case MouseButton::Kind::Left: return out << "Left";
    case MouseButton::Kind::Right: return out << "Right";
    case MouseButton::Kind::Middle: return out << "Middle";
    case MouseButton::Kind::Other: return out << "Other(" << value.number() << ')';
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const MouseScrollDelta& value) {
  if (const auto* line = std::get_if<MouseScrollDelta::LineDelta>(&value.value)) {
    return out << "LineDelta(" << line->x << ", " << line->y << ')';
  }
  // The variant has two alternatives, so a value that is not a LineDelta is always a PixelDelta
  // and std::get cannot throw.
  return out << "PixelDelta(" << std::get<MouseScrollDelta::PixelDelta>(value.value).position << ')';
}

std::ostream& operator<<(std::ostream& out, const KeyEventExtra& value) {
  out << "KeyEventExtra { text_with_all_modifiers: ";
  print_optional_text(out, value.text_with_all_modifiers);
  return out << ", key_without_modifiers: " << value.key_without_modifiers << " }";
}

std::ostream& operator<<(std::ostream& out, const KeyEvent& value) {
  out << "KeyEvent { physical_key: " << value.physical_key << ", logical_key: " << value.logical_key
      << ", text: ";
  print_optional_text(out, value.text);
  return out << ", location: " << value.location << ", state: " << value.state
             << ", repeat: " << (value.repeat ? "true" : "false")
             << ", platform_specific: " << value.platform_specific << " }";
}

std::ostream& operator<<(std::ostream& out, const RawKeyEvent& value) {
  return out << "RawKeyEvent { physical_key: " << value.physical_key << ", state: " << value.state << " }";
}

std::string BadIcon::message() const {
  std::ostringstream out;
  // One branch per alternative. Example: 10 bytes of RGBA give "The length of the `rgba` argument
  // (10) isn't divisible by 4, ...".
  if (const auto* e = std::get_if<ByteCountNotDivisibleBy4>(&value)) {
    out << "The length of the `rgba` argument (" << e->byte_count
        << ") isn't divisible by 4, making it impossible to interpret as 32bpp RGBA pixels.";
  } else if (const auto* e = std::get_if<DimensionsVsPixelCount>(&value)) {
    out << "The specified dimensions (" << e->width << 'x' << e->height
        << ") don't match the number of pixels supplied by the `rgba` argument (" << e->pixel_count
        << "). For those dimensions, the expected pixel count is " << e->width_x_height << '.';
  } else if (const auto* e = std::get_if<DimensionsZero>(&value)) {
    out << "The specified dimensions (" << e->width << 'x' << e->height << ") must be greater than zero.";
  } else if (const auto* e = std::get_if<DimensionsMultiplyOverflow>(&value)) {
    out << "The specified dimensions multiplication has overflowed (" << e->width << 'x' << e->height << ").";
  } else if (const auto* e = std::get_if<OsError>(&value)) {
    out << "OS error when instantiating the icon: " << e->error.message();
  }
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const BadIcon& value) {
  if (const auto* e = std::get_if<BadIcon::ByteCountNotDivisibleBy4>(&value.value)) {
    return out << "ByteCountNotDivisibleBy4 { byte_count: " << e->byte_count << " }";
  }
  if (const auto* e = std::get_if<BadIcon::DimensionsVsPixelCount>(&value.value)) {
    return out << "DimensionsVsPixelCount { width: " << e->width << ", height: " << e->height
               << ", width_x_height: " << e->width_x_height << ", pixel_count: " << e->pixel_count << " }";
  }
  if (const auto* e = std::get_if<BadIcon::DimensionsZero>(&value.value)) {
    return out << "DimensionsZero { width: " << e->width << ", height: " << e->height << " }";
  }
  if (const auto* e = std::get_if<BadIcon::DimensionsMultiplyOverflow>(&value.value)) {
    return out << "DimensionsMultiplyOverflow { width: " << e->width << ", height: " << e->height << " }";
  }
  // OsError is the only alternative left after the four checks above.
  return out << "OsError(" << std::get<BadIcon::OsError>(value.value).error.message() << ')';
}

}  // namespace zorv
