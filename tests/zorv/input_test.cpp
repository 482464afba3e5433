/*
 * Unit tests for the plain input value types: modifier bit sets, physical key codes and logical
 * keys, key and pointer events, icon error messages, and the pixel rounding and scale-factor
 * checks. Each test builds values directly and compares them with literal expectations, covering
 * equality, hashing, fixed enum positions and debug strings. No window, event loop or shared
 * fixture state is involved. Expected debug strings are written out in full, so any change to
 * debug_string formatting or field order fails here.
 */
#include "zorv/input.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include "zorv/sync.hpp"

namespace zorv {
namespace {

// The four flags sit on scattered bits rather than consecutive ones. Pinning each exact value
// catches any renumbering in the header.
TEST(ModifiersState, FlagsHaveTheirFixedBitValues) {
  EXPECT_EQ(ModifiersState::SHIFT.bits(), 0x4u);
  EXPECT_EQ(ModifiersState::CONTROL.bits(), 0x20u);
  EXPECT_EQ(ModifiersState::ALT.bits(), 0x100u);
  EXPECT_EQ(ModifiersState::SUPER.bits(), 0x800u);
  // Combining flags ORs their bits: 0x4 | 0x800 = 0x804.
  EXPECT_EQ((ModifiersState::SHIFT | ModifiersState::SUPER).bits(), 0x804u);
  // An empty set has no bits. In the truncation check that follows, 0xffffffff keeps only 0x4 |
  // 0x20 | 0x100 | 0x800 = 0x924.
  EXPECT_EQ(ModifiersState::empty().bits(), 0u);
  // Bits outside the four flags never survive.
  EXPECT_EQ(ModifiersState::from_bits_truncate(0xffffffff).bits(), 0x924u);
}

// Walks one set through insert, remove and set, checking it after each step. contains with several
// flags needs every one of them present, so ALT | SHIFT fails while only ALT and CONTROL are set.
TEST(ModifiersState, SetOperations) {
  ModifiersState m;
  EXPECT_TRUE(m.is_empty());
  m.insert(ModifiersState::ALT);
  m.insert(ModifiersState::CONTROL);
  EXPECT_TRUE(m.contains(ModifiersState::ALT | ModifiersState::CONTROL));
  EXPECT_FALSE(m.contains(ModifiersState::ALT | ModifiersState::SHIFT));
  EXPECT_TRUE(m.alt_key());
  EXPECT_FALSE(m.shift_key());
  // & intersects the two sets: {ALT, CONTROL} & {ALT, SHIFT} leaves ALT alone.
  EXPECT_EQ(m & (ModifiersState::ALT | ModifiersState::SHIFT), ModifiersState::ALT);
  m.remove(ModifiersState::ALT);
  EXPECT_EQ(m, ModifiersState::CONTROL);
  m.set(ModifiersState::SUPER, true);
  m.set(ModifiersState::CONTROL, false);
  EXPECT_EQ(m, ModifiersState::SUPER);
  // Every set contains the empty set, even a non-empty one.
  EXPECT_TRUE(m.contains(ModifiersState::empty()));
}

// Names are joined in the fixed order SHIFT, CONTROL, ALT, SUPER, whatever order the flags were
// combined in, as the last case shows.
TEST(ModifiersState, DiagnosticJoinsSetFlagNames) {
  EXPECT_EQ(debug_string(ModifiersState::SHIFT | ModifiersState::SUPER), "SHIFT | SUPER");
  EXPECT_EQ(debug_string(ModifiersState::ALT), "ALT");
  EXPECT_EQ(debug_string(ModifiersState::SUPER | ModifiersState::CONTROL | ModifiersState::ALT | ModifiersState::SHIFT),
            "SHIFT | CONTROL | ALT | SUPER");
}

// An unidentified key compares its native platform as well as its code, so MacOS(5) and Windows(5)
// differ.
TEST(KeyCode, EqualityOfNamedAndUnidentifiedKeys) {
  struct Case {
    KeyCode a;
    KeyCode b;
    bool equal;
  };
  const Case cases[] = {
      {KeyCode::Unidentified(NativeKeyCode::MacOS(0x34)), KeyCode::Unidentified(NativeKeyCode::MacOS(0x34)), true},
      {KeyCode::Unidentified(NativeKeyCode::MacOS(0x34)), KeyCode::Unidentified(NativeKeyCode::MacOS(0x42)), false},
      {KeyCode::Unidentified(NativeKeyCode::MacOS(5)), KeyCode::Unidentified(NativeKeyCode::Windows(5)), false},
      {KeyCode::Unidentified(NativeKeyCode::Unidentified()), KeyCode::Unidentified(NativeKeyCode::Unidentified()),
       true},
      {KeyCode::Unidentified(NativeKeyCode::Android(70000)), KeyCode::Unidentified(NativeKeyCode::Android(70000)),
       true},
      // A named key never equals an unidentified one, whatever the code.
      {KeyCode::KeyA, KeyCode::Unidentified(NativeKeyCode::MacOS(0)), false},
      {KeyCode::Backquote, KeyCode::Unidentified(NativeKeyCode::Unidentified()), false},
      {KeyCode::ShiftLeft, KeyCode::ShiftLeft, true},
      {KeyCode::ShiftLeft, KeyCode::ShiftRight, false},
  };
  for (const auto& c : cases) {
    // Each pair is checked both ways round so that == must be symmetric. The streamed operands
    // name the failing pair in the output.
    EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(c.b == c.a, c.equal) << c.b << " vs " << c.a;
  }
}

// ShiftLeft and MacOS(0x34) are each inserted twice but stored once, leaving four entries. This
// holds only if hashing agrees with equality for both named and unidentified keys.
TEST(KeyCode, HashSetKeepsDistinctKeysApart) {
  std::unordered_set<KeyCode> set;
  set.insert(KeyCode::ShiftLeft);
  set.insert(KeyCode::ShiftRight);
  set.insert(KeyCode::ShiftLeft);
  set.insert(KeyCode::Unidentified(NativeKeyCode::MacOS(0x34)));
  set.insert(KeyCode::Unidentified(NativeKeyCode::MacOS(0x42)));
  set.insert(KeyCode::Unidentified(NativeKeyCode::MacOS(0x34)));
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(KeyCode::ShiftRight));
  EXPECT_TRUE(set.contains(KeyCode::Unidentified(NativeKeyCode::MacOS(0x42))));
  // The same code 0x42 on another platform is a different key.
  EXPECT_FALSE(set.contains(KeyCode::Unidentified(NativeKeyCode::Gtk(0x42))));
  // Erasing one side's key leaves its left/right partner in place.
  set.erase(KeyCode::ShiftLeft);
  EXPECT_FALSE(set.contains(KeyCode::ShiftLeft));
  EXPECT_TRUE(set.contains(KeyCode::ShiftRight));
}

// Pins the numeric position of sampled entries in both enums, together with their debug names.
// Inserting or reordering entries ahead of a sampled one fails here.
TEST(KeyNames, OrderAndNamesFollowTheFixedLists) {
  struct Case {
    KeyCode::Named code;
    int position;
    const char* name;
  };
  const Case codes[] = {
      {KeyCode::Backquote, 0, "Backquote"}, {KeyCode::KeyA, 19, "KeyA"},
      {KeyCode::Minus, 45, "Minus"},        {KeyCode::AltLeft, 51, "AltLeft"},
      {KeyCode::Delete, 73, "Delete"},      {KeyCode::Escape, 115, "Escape"},
      {KeyCode::Katakana, 158, "Katakana"}, {KeyCode::F1, 159, "F1"},
      {KeyCode::F35, 193, "F35"},
  };
  for (const auto& c : codes) {
    // The cast exposes the enumerator's position in its list; the streamed name labels a failure.
    EXPECT_EQ(static_cast<int>(c.code), c.position) << c.name;
    EXPECT_EQ(debug_string(KeyCode(c.code)), c.name);
  }
  struct KeyCase {
    Key::Named key;
    int position;
    const char* name;
  };
  const KeyCase keys[] = {
      {Key::Alt, 0, "Alt"},         {Key::Enter, 13, "Enter"},         {Key::Escape, 41, "Escape"},
      {Key::Soft1, 90, "Soft1"},    {Key::TV, 168, "TV"},              {Key::ZoomToggle, 269, "ZoomToggle"},
      {Key::F1, 270, "F1"},         {Key::F35, 304, "F35"},
  };
  for (const auto& c : keys) {
    EXPECT_EQ(static_cast<int>(c.key), c.position) << c.name;
    EXPECT_EQ(debug_string(Key(c.key)), c.name);
  }
}

// Character keys compare by text content: a1 and a2 are separate strings holding equal text. Dead
// keys compare their optional character, and Enter is never equal to a carriage-return character
// key.
TEST(Key, EqualityComparesVariantAndPayload) {
  const std::string a1 = "a";
  const std::string a2 = "a";  // equal text, other storage
  struct Case {
    Key a;
    Key b;
    bool equal;
  };
  const Case cases[] = {
      {Key::Character(a1), Key::Character(a2), true},
      {Key::Character("a"), Key::Character("A"), false},
      {Key::Dead(std::nullopt), Key::Dead(std::nullopt), true},
      {Key::Dead(U'^'), Key::Dead(std::nullopt), false},
      {Key::Dead(U'^'), Key::Dead(U'^'), true},
      {Key::Unidentified(NativeKeyCode::MacOS(7)), Key::Unidentified(NativeKeyCode::MacOS(7)), true},
      {Key::Unidentified(NativeKeyCode::MacOS(7)), Key::Unidentified(NativeKeyCode::Gtk(7)), false},
      {Key::Enter, Key::Character("\r"), false},
      {Key::Shift, Key::Shift, true},
      {Key::Shift, Key::Control, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
}

// Debug strings put the payload in parentheses after the variant name, quote and escape character
// text, and show a dead key's optional character as None or Some('…').
TEST(Key, DiagnosticShowsVariantAndPayload) {
  EXPECT_EQ(debug_string(Key::Character("a\"b")), R"(Character("a\"b"))");
  EXPECT_EQ(debug_string(Key::Unidentified(NativeKeyCode::MacOS(52))), "Unidentified(MacOS(52))");
  EXPECT_EQ(debug_string(Key::Dead(std::nullopt)), "Dead(None)");
  EXPECT_EQ(debug_string(Key::Dead(U'\u00b4')), "Dead(Some('\u00b4'))");
  // An unidentified KeyCode whose native code is itself unidentified prints the inner variant
  // bare, without parentheses.
  EXPECT_EQ(debug_string(KeyCode::Unidentified(NativeKeyCode::Unidentified())), "Unidentified(Unidentified)");
}

// Builds one fully populated event, then changes one field at a time. Every field, including both
// fields in platform_specific, must take part in ==.
TEST(KeyEvent, EqualityIsFieldByField) {
  KeyEvent base;
  base.physical_key = KeyCode::KeyA;
  base.logical_key = Key::Character("a");
  base.text = "a";
  base.platform_specific.text_with_all_modifiers = "a";
  base.platform_specific.key_without_modifiers = Key::Character("a");

  KeyEvent same = base;
  EXPECT_EQ(base, same);

  // Copies base, applies the change to the copy only, and reports whether the copy now differs.
  auto differs = [&](auto change) {
    KeyEvent other = base;
    change(other);
    return !(other == base);
  };
  EXPECT_TRUE(differs([](KeyEvent& e) { e.physical_key = KeyCode::KeyB; }));
  EXPECT_TRUE(differs([](KeyEvent& e) { e.logical_key = Key::Character("b"); }));
  EXPECT_TRUE(differs([](KeyEvent& e) { e.text = std::nullopt; }));
  // location, state and repeat keep their defaults in base (Standard, Pressed and false, as the
  // debug string below shows). Moving each away from its default must be noticed.
  EXPECT_TRUE(differs([](KeyEvent& e) { e.location = KeyLocation::Numpad; }));
  EXPECT_TRUE(differs([](KeyEvent& e) { e.state = ElementState::Released; }));
  EXPECT_TRUE(differs([](KeyEvent& e) { e.repeat = true; }));
  EXPECT_TRUE(differs([](KeyEvent& e) { e.platform_specific.text_with_all_modifiers = "A"; }));
  EXPECT_TRUE(differs([](KeyEvent& e) { e.platform_specific.key_without_modifiers = Key::Dead(std::nullopt); }));

  // Fields print in declaration order, and optional texts print as Some(...).
  EXPECT_EQ(debug_string(base),
            "KeyEvent { physical_key: KeyA, logical_key: Character(\"a\"), text: Some(\"a\"), location: Standard, "
            "state: Pressed, repeat: false, platform_specific: KeyEventExtra { text_with_all_modifiers: Some(\"a\"), "
            "key_without_modifiers: Character(\"a\") } }");
}

// Other carries a number that takes part in equality. MouseScrollDelta is a variant, so a line
// delta never equals a pixel delta holding the same numbers.
TEST(PointerValues, EqualityAndDiagnostics) {
  EXPECT_EQ(MouseButton::Other(4), MouseButton::Other(4));
  EXPECT_NE(MouseButton::Other(4), MouseButton::Other(5));
  EXPECT_NE(MouseButton::Left(), MouseButton::Right());
  EXPECT_EQ(debug_string(MouseButton::Other(4)), "Other(4)");

  MouseScrollDelta lines = MouseScrollDelta::LineDelta{-1.5f, 2.0f};
  MouseScrollDelta pixels = MouseScrollDelta::PixelDelta{{-1.5, 2.0}};
  EXPECT_EQ(lines, MouseScrollDelta(MouseScrollDelta::LineDelta{-1.5f, 2.0f}));
  EXPECT_NE(lines, pixels);
  // The y value 2.0 prints as 2, without a decimal part.
  EXPECT_EQ(debug_string(pixels), "PixelDelta(PhysicalPosition { x: -1.5, y: 2 })");

  // The extra parentheses keep the commas of the braced initialisers from splitting the macro
  // arguments. RawKeyEvent compares both its key and its state.
  EXPECT_EQ((RawKeyEvent{KeyCode::Space, ElementState::Released}), (RawKeyEvent{KeyCode::Space, ElementState::Released}));
  EXPECT_NE((RawKeyEvent{KeyCode::Space, ElementState::Released}), (RawKeyEvent{KeyCode::Space, ElementState::Pressed}));
}

// Each BadIcon variant formats its fields into a fixed sentence, and the expected texts must match
// exactly.
TEST(BadIcon, MessageTextOfEachVariant) {
  struct Case {
    BadIcon error;
    std::string message;
  };
  const Case cases[] = {
      {{BadIcon::ByteCountNotDivisibleBy4{7}},
       "The length of the `rgba` argument (7) isn't divisible by 4, making it impossible to interpret as 32bpp RGBA "
       "pixels."},
      // The message names width, height, then the pixels supplied, then the pixels expected.
      {{BadIcon::DimensionsVsPixelCount{2, 3, 6, 5}},
       "The specified dimensions (2x3) don't match the number of pixels supplied by the `rgba` argument (5). For "
       "those dimensions, the expected pixel count is 6."},
      {{BadIcon::DimensionsZero{0, 16}}, "The specified dimensions (0x16) must be greater than zero."},
      {{BadIcon::DimensionsMultiplyOverflow{4294967295u, 4294967295u}},
       "The specified dimensions multiplication has overflowed (4294967295x4294967295)."},
      {{BadIcon::OsError{std::make_error_code(std::errc::no_such_file_or_directory)}},
       "OS error when instantiating the icon: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

// Rounds half away from zero (2.5 to 3, -2.5 to -3), then clamps to the target type. Negatives
// become 0 for u32, values past either end saturate, infinities go to the bounds, and NaN gives 0.
// For example, 2147483647.4 rounds to 2147483647, which still fits in i32. 4294967295.6 rounds to
// 4294967296 and clamps to UINT32_MAX.
TEST(PixelRounding, RoundsHalfAwayFromZeroAndClampsToTheTypesRange) {
  struct Case {
    double value;
    std::int32_t as_i32;
    std::uint32_t as_u32;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.5, 1, 1},           {1.49, 1, 1},        {2.5, 3, 3},
      {-0.5, -1, 0},         {-2.5, -3, 0},       {-0.4, 0, 0},
      {1e12, INT32_MAX, UINT32_MAX},              {-1e12, INT32_MIN, 0},
      {2147483647.4, INT32_MAX, 2147483647u},     {4294967295.6, INT32_MAX, UINT32_MAX},
      {inf, INT32_MAX, UINT32_MAX},               {-inf, INT32_MIN, 0},
      {nan, 0, 0},
  };
  for (const auto& c : cases) {
    // Tags any failure with the input value that caused it.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(round_to_i32(c.value), c.as_i32);
    EXPECT_EQ(round_to_u32(c.value), c.as_u32);
  }
}

// The factor must be positive, finite and normal. Zero, negatives, the subnormal 1e-310, infinity
// and NaN each throw Panic.
TEST(PixelRounding, OnlyAPositiveFiniteNormalScaleFactorPasses) {
  EXPECT_EQ(validate_scale_factor(2.0), 2.0);
  EXPECT_EQ(validate_scale_factor(0.5), 0.5);
  for (double bad : {0.0, -2.0, 1e-310, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(validate_scale_factor(bad), Panic);
  }
}

}  // namespace
}  // namespace zorv
