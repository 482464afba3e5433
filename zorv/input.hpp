// Value types carried by the shell's input events: keys, modifiers, buttons,
// scroll deltas, touch phases, and the error of turning pixels into an icon.
//
// All are plain values: copied freely, compared field by field, printable for
// diagnostics with their variant and field names. Texts inside keys are views
// of process-lifetime texts (the keyboard code interns them), never owned.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "zorv/key_names.hpp"

namespace zorv {

// Prints a value with its operator<< into a string.
template <class T>
std::string debug_string(const T& value);

// ---------------------------------------------------------------------------
// NativeKeyCode: the platform code of a key that has no name.

class NativeKeyCode {
 public:
  // Which platform the raw code comes from; Unidentified carries no code.
  enum class Kind : std::uint8_t { Unidentified, Windows, MacOS, Gtk, Android };

  // The platform factories take 16-bit codes, except Android, which takes 32 bits; all are stored
  // widened to 32 bits.
  static constexpr NativeKeyCode Unidentified() { return NativeKeyCode(Kind::Unidentified, 0); }
  static constexpr NativeKeyCode Windows(std::uint16_t code) { return NativeKeyCode(Kind::Windows, code); }
  static constexpr NativeKeyCode MacOS(std::uint16_t code) { return NativeKeyCode(Kind::MacOS, code); }
  static constexpr NativeKeyCode Gtk(std::uint16_t code) { return NativeKeyCode(Kind::Gtk, code); }
  static constexpr NativeKeyCode Android(std::uint32_t code) { return NativeKeyCode(Kind::Android, code); }

  constexpr Kind kind() const { return kind_; }
  // The code; 0 for Unidentified.
  constexpr std::uint32_t code() const { return code_; }

  // Compares kind and code, so Windows(5) and MacOS(5) differ.
  friend constexpr bool operator==(NativeKeyCode, NativeKeyCode) = default;

 private:
  constexpr NativeKeyCode(Kind kind, std::uint32_t code) : kind_(kind), code_(code) {}
  Kind kind_;
  std::uint32_t code_;
};

std::ostream& operator<<(std::ostream& out, NativeKeyCode code);

// ---------------------------------------------------------------------------
// KeyCode: the physical key.

class KeyCode {
 public:
#define ZORV_ENUMERATOR(name) name,
  // Built from the same X-macro list as kKeyCodeNames in input.cpp, so enumerator values run from
  // 0 in list order.
  enum Named : std::uint16_t { ZORV_KEY_CODE_NAMES(ZORV_ENUMERATOR) };
#undef ZORV_ENUMERATOR
  // One past F35, so this count is right only while F35 stays the last name; input.cpp checks the
  // result against 194.
  static constexpr std::uint16_t kNamedCount = F35 + 1;

  // A named code always carries NativeKeyCode::Unidentified() as its native code, which equality
  // and hash ignore.
  constexpr KeyCode(Named name) : name_(name), native_(NativeKeyCode::Unidentified()) {}  // NOLINT: implicit by design
  static constexpr KeyCode Unidentified(NativeKeyCode native) { return KeyCode(kUnidentified, native); }

  constexpr bool is_unidentified() const { return name_ == kUnidentified; }
  // The name; only meaningful when !is_unidentified().
  constexpr Named name() const { return static_cast<Named>(name_); }
  // The native code; only meaningful when is_unidentified().
  constexpr NativeKeyCode native() const { return native_; }

  // Named codes compare by name only; unidentified ones must also match their native code.
  friend constexpr bool operator==(KeyCode a, KeyCode b) {
    return a.name_ == b.name_ && (a.name_ != kUnidentified || a.native_ == b.native_);
  }

  std::size_t hash() const;

 private:
  // The sentinel is one past the last name, so it can never equal a real name; name() on an
  // unidentified code returns this out-of-range value.
  static constexpr std::uint16_t kUnidentified = kNamedCount;
  constexpr KeyCode(std::uint16_t name, NativeKeyCode native) : name_(name), native_(native) {}
  std::uint16_t name_;
  NativeKeyCode native_;
};

std::ostream& operator<<(std::ostream& out, KeyCode code);

// ---------------------------------------------------------------------------
// Key: the logical key.

class Key {
 public:
#define ZORV_ENUMERATOR(name) name,
  enum Named : std::uint16_t { ZORV_KEY_NAMES(ZORV_ENUMERATOR) };
#undef ZORV_ENUMERATOR
  // Counts the logical names the same way as KeyCode does; input.cpp checks the result against
  // 305.
  static constexpr std::uint16_t kNamedCount = F35 + 1;

  enum class Kind : std::uint8_t { Named, Character, Unidentified, Dead };

  // Every field exists for each kind, but only the one that matches kind_ is set; the others keep
  // the defaults below.
  constexpr Key(Named name) : kind_(Kind::Named), name_(name) {}  // NOLINT: implicit by design
  static constexpr Key Character(std::string_view text) {
    Key key(Kind::Character);
    key.text_ = text;
    return key;
  }
  static constexpr Key Unidentified(NativeKeyCode native) {
    Key key(Kind::Unidentified);
    key.native_ = native;
    return key;
  }
  static constexpr Key Dead(std::optional<char32_t> character) {
    Key key(Kind::Dead);
    key.dead_ = character;
    return key;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr Named name() const { return name_; }                          // Kind::Named
  constexpr std::string_view text() const { return text_; }               // Kind::Character
  constexpr NativeKeyCode native() const { return native_; }              // Kind::Unidentified
  constexpr std::optional<char32_t> dead_char() const { return dead_; }   // Kind::Dead

  // Only the field that matches the kind is compared, so fields left at their defaults never
  // affect the result. Character texts compare by content, not by address.
  friend constexpr bool operator==(const Key& a, const Key& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case Kind::Named: return a.name_ == b.name_;
      case Kind::Character: return a.text_ == b.text_;
      case Kind::Unidentified: return a.native_ == b.native_;
      case Kind::Dead: return a.dead_ == b.dead_;
    }
    return false;
  }

 private:
  // Leaves every payload field at its default; each factory then sets exactly the one its kind
  // uses.
  constexpr explicit Key(Kind kind) : kind_(kind) {}
  Kind kind_;
  // Named{} is the enumerator with value 0, the first name in the list.
  Named name_ = Named{};
  std::string_view text_;
  NativeKeyCode native_ = NativeKeyCode::Unidentified();
  std::optional<char32_t> dead_;
};

std::ostream& operator<<(std::ostream& out, const Key& key);

// Names of the named keys, for diagnostics.
std::string_view key_code_name(KeyCode::Named name);
std::string_view key_name(Key::Named name);

// ---------------------------------------------------------------------------
// Small enumerations.

enum class KeyLocation : std::uint8_t { Standard, Left, Right, Numpad };
enum class ElementState : std::uint8_t { Pressed, Released };
enum class TouchPhase : std::uint8_t { Started, Moved, Ended, Cancelled };

std::ostream& operator<<(std::ostream& out, KeyLocation value);
std::ostream& operator<<(std::ostream& out, ElementState value);
std::ostream& operator<<(std::ostream& out, TouchPhase value);

// ---------------------------------------------------------------------------
// ModifiersState: a set of flags in one 32-bit word. The gaps between the bit
// values are part of the format.

class ModifiersState {
 public:
  // The bit values are fixed and not consecutive; from_bits_truncate and bits() pass them
  // unchanged.
  static constexpr std::uint32_t SHIFT_BIT = 0x4;
  static constexpr std::uint32_t CONTROL_BIT = 0x20;
  static constexpr std::uint32_t ALT_BIT = 0x100;
  static constexpr std::uint32_t SUPER_BIT = 0x800;

  static const ModifiersState SHIFT;
  static const ModifiersState CONTROL;
  static const ModifiersState ALT;
  static const ModifiersState SUPER;

  constexpr ModifiersState() = default;
  static constexpr ModifiersState empty() { return ModifiersState(); }
  // Keeps only the four defined flags.
  static constexpr ModifiersState from_bits_truncate(std::uint32_t bits) {
    // Example: 0x25 keeps 0x24 (SHIFT and CONTROL) and drops 0x1.
    return ModifiersState(bits & (SHIFT_BIT | CONTROL_BIT | ALT_BIT | SUPER_BIT));
  }

  constexpr std::uint32_t bits() const { return bits_; }
  constexpr bool is_empty() const { return bits_ == 0; }
  // True when every bit of other is set, so contains(empty()) is always true and contains(SHIFT |
  // ALT) needs both bits.
  constexpr bool contains(ModifiersState other) const { return (bits_ & other.bits_) == other.bits_; }
  constexpr void insert(ModifiersState other) { bits_ |= other.bits_; }
  constexpr void remove(ModifiersState other) { bits_ &= ~other.bits_; }
  constexpr void set(ModifiersState other, bool on) { on ? insert(other) : remove(other); }

  constexpr bool shift_key() const { return (bits_ & SHIFT_BIT) != 0; }
  constexpr bool control_key() const { return (bits_ & CONTROL_BIT) != 0; }
  constexpr bool alt_key() const { return (bits_ & ALT_BIT) != 0; }
  constexpr bool super_key() const { return (bits_ & SUPER_BIT) != 0; }

  friend constexpr ModifiersState operator|(ModifiersState a, ModifiersState b) { return ModifiersState(a.bits_ | b.bits_); }
  friend constexpr ModifiersState operator&(ModifiersState a, ModifiersState b) { return ModifiersState(a.bits_ & b.bits_); }
  friend constexpr bool operator==(ModifiersState, ModifiersState) = default;

 private:
  // Private, so values come only from the constants, from_bits_truncate and the operators, and the
  // bits never leave the four flags.
  constexpr explicit ModifiersState(std::uint32_t bits) : bits_(bits) {}
  std::uint32_t bits_ = 0;
};

// The constants are defined after the class, where the type is complete, as inline constexpr, so
// every file shares one definition.
inline constexpr ModifiersState ModifiersState::SHIFT = ModifiersState(ModifiersState::SHIFT_BIT);
inline constexpr ModifiersState ModifiersState::CONTROL = ModifiersState(ModifiersState::CONTROL_BIT);
inline constexpr ModifiersState ModifiersState::ALT = ModifiersState(ModifiersState::ALT_BIT);
inline constexpr ModifiersState ModifiersState::SUPER = ModifiersState(ModifiersState::SUPER_BIT);

std::ostream& operator<<(std::ostream& out, ModifiersState value);

// ---------------------------------------------------------------------------
// Pointer values.

class MouseButton {
 public:
  enum class Kind : std::uint8_t { Left, Right, Middle, Other };
  static constexpr MouseButton Left() { return MouseButton(Kind::Left, 0); }
  static constexpr MouseButton Right() { return MouseButton(Kind::Right, 0); }
  static constexpr MouseButton Middle() { return MouseButton(Kind::Middle, 0); }
  // The other three buttons store number 0, so defaulted equality compares them by kind alone.
  static constexpr MouseButton Other(std::uint16_t number) { return MouseButton(Kind::Other, number); }

  constexpr Kind kind() const { return kind_; }
  constexpr std::uint16_t number() const { return number_; }  // Kind::Other
  friend constexpr bool operator==(MouseButton, MouseButton) = default;

 private:
  constexpr MouseButton(Kind kind, std::uint16_t number) : kind_(kind), number_(number) {}
  Kind kind_;
  std::uint16_t number_;
};

std::ostream& operator<<(std::ostream& out, MouseButton value);

// Its members are value-initialized, so a default position is (0, 0).
template <class T>
struct PhysicalPosition {
  T x{};
  T y{};
  friend constexpr bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

template <class T>
struct PhysicalSize {
  T width{};
  T height{};
  friend constexpr bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

template <class T>
struct LogicalSize {
  T width{};
  T height{};
  friend constexpr bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// Logical points to physical pixels: rounded to the nearest integer, ties
// away from zero, then clamped to the type's range; not a number gives 0.
std::int32_t round_to_i32(double value);
// Same rounding as round_to_i32, but the floor is 0, so negative inputs give 0.
std::uint32_t round_to_u32(double value);

// The scale factor itself: a positive, finite, normal number, as AppKit
// always reports one. Anything else is a broken invariant and panics.
double validate_scale_factor(double scale_factor);

template <class T>
std::ostream& operator<<(std::ostream& out, const PhysicalPosition<T>& p) {
  return out << "PhysicalPosition { x: " << p.x << ", y: " << p.y << " }";
}
template <class T>
std::ostream& operator<<(std::ostream& out, const PhysicalSize<T>& s) {
  return out << "PhysicalSize { width: " << s.width << ", height: " << s.height << " }";
}
template <class T>
std::ostream& operator<<(std::ostream& out, const LogicalSize<T>& s) {
  return out << "LogicalSize { width: " << s.width << ", height: " << s.height << " }";
}

struct MouseScrollDelta {
  // Lines and columns.
  struct LineDelta {
    float x = 0;
    float y = 0;
    friend constexpr bool operator==(const LineDelta&, const LineDelta&) = default;
  };
  // Physical pixels.
  struct PixelDelta {
    PhysicalPosition<double> position;
    friend constexpr bool operator==(const PixelDelta&, const PixelDelta&) = default;
  };

  // Exactly one of the two forms; a line delta and a pixel delta are never equal, even when both
  // are zero.
  std::variant<LineDelta, PixelDelta> value;

  // The implicit constructors let a LineDelta or PixelDelta be passed wherever a MouseScrollDelta
  // is expected.
  MouseScrollDelta(LineDelta d) : value(d) {}   // NOLINT: implicit by design
  MouseScrollDelta(PixelDelta d) : value(d) {}  // NOLINT: implicit by design
  friend bool operator==(const MouseScrollDelta&, const MouseScrollDelta&) = default;
};

std::ostream& operator<<(std::ostream& out, const MouseScrollDelta& value);

// ---------------------------------------------------------------------------
// Key event records.

struct KeyEventExtra {
  // The text produced with every modifier applied, or none when there is no text.
  std::optional<std::string_view> text_with_all_modifiers;
  Key key_without_modifiers = Key::Unidentified(NativeKeyCode::Unidentified());
  friend bool operator==(const KeyEventExtra&, const KeyEventExtra&) = default;
};

struct KeyEvent {
  // By default, both keys are unidentified with no native code, and the event is a non-repeating
  // press at the standard location.
  KeyCode physical_key = KeyCode::Unidentified(NativeKeyCode::Unidentified());
  Key logical_key = Key::Unidentified(NativeKeyCode::Unidentified());
  std::optional<std::string_view> text;
  KeyLocation location = KeyLocation::Standard;
  ElementState state = ElementState::Pressed;
  bool repeat = false;
  KeyEventExtra platform_specific;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct RawKeyEvent {
  KeyCode physical_key = KeyCode::Unidentified(NativeKeyCode::Unidentified());
  ElementState state = ElementState::Pressed;
  friend bool operator==(const RawKeyEvent&, const RawKeyEvent&) = default;
};

std::ostream& operator<<(std::ostream& out, const KeyEventExtra& value);
std::ostream& operator<<(std::ostream& out, const KeyEvent& value);
std::ostream& operator<<(std::ostream& out, const RawKeyEvent& value);

// ---------------------------------------------------------------------------
// BadIcon: why RGBA pixel data could not become a window icon.

struct BadIcon {
  struct ByteCountNotDivisibleBy4 {
    std::size_t byte_count = 0;
  };
  // width_x_height is the pixel count the dimensions call for; pixel_count is the number supplied.
  // For example, 2x2 with 12 bytes gives 4 against 3.
  struct DimensionsVsPixelCount {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t width_x_height = 0;
    std::size_t pixel_count = 0;
  };
  struct DimensionsZero {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct DimensionsMultiplyOverflow {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct OsError {
    std::error_code error;
  };

  // The first alternative is the default: a ByteCountNotDivisibleBy4 with byte_count 0.
  std::variant<ByteCountNotDivisibleBy4, DimensionsVsPixelCount, DimensionsZero, DimensionsMultiplyOverflow,
               OsError>
      value;

  // The user-facing message of the error.
  std::string message() const;
};

std::ostream& operator<<(std::ostream& out, const BadIcon& value);

// Works for any type with an operator<<; for example, debug_string(ModifiersState::SHIFT) is
// "SHIFT".
template <class T>
std::string debug_string(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace zorv

// Lets KeyCode serve as a key in unordered containers; it uses KeyCode::hash, which agrees with
// operator== on named and unidentified codes.
template <>
struct std::hash<zorv::KeyCode> {
  std::size_t operator()(zorv::KeyCode code) const noexcept { return code.hash(); }
};
