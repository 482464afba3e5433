// Keyboard and text input over macsim: the key-code, named-key, location and
// dropped-character tables, KeyEvents built from key NSEvents, the input
// method's text and composition, modifier keys, and Command-period.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/zorv/window_fixture.hpp"
#include "zorv/keyboard.hpp"

namespace zorv::testing {
namespace {

namespace driver = macsim::driver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Step = driver::ImeStep;

// Checks every code below 0x7F against the table by its debug string. Empty entries must come out
// as Unidentified(MacOS(code)) with the code in decimal: 0x34, for example, gives
// Unidentified(MacOS(52)). Codes 0x0A and 0x32 both map to Backquote.
TEST(KeyCodeTable, EveryVirtualKeyCodeHasItsPhysicalKey) {
  // Index = virtual key code; "" = no key there.
  const char* const table[0x7F] = {
      "KeyA", "KeyS", "KeyD", "KeyF", "KeyH", "KeyG", "KeyZ", "KeyX",                                    // 00
      "KeyC", "KeyV", "Backquote", "KeyB", "KeyQ", "KeyW", "KeyE", "KeyR",                               // 08
      "KeyY", "KeyT", "Digit1", "Digit2", "Digit3", "Digit4", "Digit6", "Digit5",                        // 10
      "Equal", "Digit9", "Digit7", "Minus", "Digit8", "Digit0", "BracketRight", "KeyO",                  // 18
      "KeyU", "BracketLeft", "KeyI", "KeyP", "Enter", "KeyL", "KeyJ", "Quote",                           // 20
      "KeyK", "Semicolon", "Backslash", "Comma", "Slash", "KeyN", "KeyM", "Period",                      // 28
      "Tab", "Space", "Backquote", "Backspace", "", "Escape", "SuperRight", "SuperLeft",                 // 30
      "ShiftLeft", "CapsLock", "AltLeft", "ControlLeft", "ShiftRight", "AltRight", "ControlRight", "Fn", // 38
      "F17", "NumpadDecimal", "", "NumpadMultiply", "", "NumpadAdd", "", "NumLock",                      // 40
      "", "AudioVolumeDown", "", "NumpadDivide", "NumpadEnter", "", "NumpadSubtract", "F18",             // 48
      "F19", "NumpadEqual", "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5",            // 50
      "Numpad6", "Numpad7", "F20", "Numpad8", "Numpad9", "IntlYen", "", "",                              // 58
      "F5", "F6", "F7", "F3", "F8", "F9", "", "F11",                                                     // 60
      "", "F13", "F16", "F14", "", "F10", "", "F12",                                                     // 68
      "", "F15", "Insert", "Home", "PageUp", "Delete", "F4", "End",                                      // 70
      "F2", "PageDown", "F1", "ArrowLeft", "ArrowRight", "ArrowDown", "ArrowUp",                         // 78
  };
  for (std::uint16_t code = 0; code < 0x7F; ++code) {
    const std::string expected =
        *table[code] != '\0' ? table[code] : "Unidentified(MacOS(" + std::to_string(code) + "))";
    // std::hex makes a failure name the code in the same base as the table's row labels.
    EXPECT_EQ(debug_string(scancode_to_key_code(code)), expected) << std::hex << code;
  }
  // Codes from 0x7F up to the largest 16-bit value have no table entry and fall back to an
  // unidentified MacOS code.
  for (std::uint16_t code : {0x7F, 0x80, 0xFF, 0xFFFF}) {
    EXPECT_EQ(scancode_to_key_code(code), KeyCode::Unidentified(NativeKeyCode::MacOS(code)));
  }
}

// For each physical key, checks its named logical key (if any) and its location. Letters, digits,
// CapsLock, Fn, F21 and above, and the numpad digits and operators get no named key. NumLock,
// NumpadEnter and the numpad digits and operators are located on the numpad. NumpadBackspace,
// NumpadComma, NumpadStar, NumpadParenLeft and NumpadMemoryAdd stay Standard.
TEST(KeyTables, NamedKeysLocationsAndDroppedCharacters) {
  struct Case {
    KeyCode physical;
    const char* logical;  // "" for none
    KeyLocation location;
  };
  using K = KeyCode;
  using L = KeyLocation;
  const Case cases[] = {
      {K::AltLeft, "Alt", L::Left}, {K::AltRight, "Alt", L::Right}, {K::ControlLeft, "Control", L::Left},
      {K::ControlRight, "Control", L::Right}, {K::ShiftLeft, "Shift", L::Left}, {K::ShiftRight, "Shift", L::Right},
      {K::SuperLeft, "Super", L::Left}, {K::SuperRight, "Super", L::Right}, {K::Enter, "Enter", L::Standard},
      {K::NumpadEnter, "Enter", L::Numpad}, {K::Backspace, "Backspace", L::Standard}, {K::Tab, "Tab", L::Standard},
      {K::Space, "Space", L::Standard}, {K::Escape, "Escape", L::Standard}, {K::Delete, "Delete", L::Standard},
      {K::Insert, "Insert", L::Standard}, {K::Home, "Home", L::Standard}, {K::End, "End", L::Standard},
      {K::PageUp, "PageUp", L::Standard}, {K::PageDown, "PageDown", L::Standard},
      {K::ArrowDown, "ArrowDown", L::Standard}, {K::ArrowLeft, "ArrowLeft", L::Standard},
      {K::ArrowRight, "ArrowRight", L::Standard}, {K::ArrowUp, "ArrowUp", L::Standard},
      {K::NumLock, "NumLock", L::Numpad}, {K::AudioVolumeDown, "AudioVolumeDown", L::Standard},
      {K::AudioVolumeUp, "AudioVolumeUp", L::Standard}, {K::F1, "F1", L::Standard}, {K::F12, "F12", L::Standard},
      {K::F20, "F20", L::Standard}, {K::F21, "", L::Standard}, {K::F35, "", L::Standard},
      {K::KeyA, "", L::Standard}, {K::Digit1, "", L::Standard}, {K::CapsLock, "", L::Standard},
      {K::Fn, "", L::Standard}, {K::ContextMenu, "", L::Standard}, {K::Help, "", L::Standard},
      {K::AudioVolumeMute, "", L::Standard}, {K::Numpad0, "", L::Numpad}, {K::Numpad9, "", L::Numpad},
      {K::NumpadAdd, "", L::Numpad}, {K::NumpadDecimal, "", L::Numpad}, {K::NumpadDivide, "", L::Numpad},
      {K::NumpadEqual, "", L::Numpad}, {K::NumpadMultiply, "", L::Numpad}, {K::NumpadSubtract, "", L::Numpad},
      {K::NumpadBackspace, "", L::Standard}, {K::NumpadComma, "", L::Standard}, {K::NumpadStar, "", L::Standard},
      {K::NumpadParenLeft, "", L::Standard}, {K::NumpadMemoryAdd, "", L::Standard},
      {K::Unidentified(NativeKeyCode::MacOS(0x34)), "", L::Standard},
  };
  for (const auto& c : cases) {
    // named_logical_key returns an optional; an absent result is compared as the empty string.
    const auto named = named_logical_key(c.physical);
    EXPECT_EQ(named ? debug_string(*named) : "", c.logical) << c.physical;
    EXPECT_EQ(key_location(c.physical), c.location) << c.physical;
  }

  // Inclusive code point ranges, each with one expected result. Adjoining ranges are listed so
  // every boundary is checked on both sides.
  struct Range {
    char32_t first, last;
    bool dropped;
  };
  const Range ranges[] = {
      {0xF6FF, 0xF6FF, false}, {0xF700, 0xF747, true},  {0xF748, 0xF801, false}, {0xF802, 0xF850, true},
      {0xF851, 0xF85B, false}, {0xF85C, 0xF85D, true},  {0xF85E, 0xF85E, false}, {0xF85F, 0xF86B, true},
      {0xF86C, 0xF86F, false}, {0xF870, 0xF8FF, true},  {0xF900, 0xF900, false}, {'a', 'a', false},
  };
  for (const auto& r : ranges) {
    // Every code point in each range is tested, not just its ends.
    for (char32_t c = r.first; c <= r.last; ++c) {
      EXPECT_EQ(is_dropped_character(c), r.dropped) << std::hex << static_cast<std::uint32_t>(c);
    }
  }
}

// Interning equal text twice, once from a literal and once from a temporary std::string, yields
// views of one stored copy. Comparing data() pointers therefore checks the sharing, and different
// text gets different storage.
TEST(KeyText, EqualTextsAreStoredOnce) {
  const std::string_view a = intern_key_text("é");
  const std::string_view b = intern_key_text(std::string("é"));
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a, "é");
  EXPECT_NE(intern_key_text("e").data(), a.data());
}

// Key events in short: state, physical key, logical key, then the text, the
// location when not standard, and "repeat".
std::string brief(const KeyEvent& k) {
  std::ostringstream out;
  out << k.state << ' ' << k.physical_key << ' ' << k.logical_key;
  if (k.text) {
    // Reuses the Key debug formatting to get quoting and escaping.
    const std::string quoted = debug_string(Key::Character(*k.text));  // Character("…")
    // Drops the 10 characters of Character( and the closing parenthesis. For Character("a"), size
    // 14 gives substr(10, 3), which is "a" with its quotes.
    out << " text " << quoted.substr(10, quoted.size() - 11);
  }
  // Location and repeat are appended only when they differ from Standard and false, which keeps
  // most expected lines short.
  if (k.location != KeyLocation::Standard) out << ' ' << k.location;
  if (k.repeat) out << " repeat";
  return out.str();
}

// Fixture with one US-layout window named a. It records every KeyboardInput the handler receives
// in keys_, so tests can inspect the full KeyEvent while input() returns the event lines.
class KeyboardTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    driver::set_keyboard_layout(driver::us_layout());
    w_ = &create("a");
    // Drains the events of creating the window, so each test's first input() holds only its own
    // events.
    flush();
    handler_->on_event = [this](const StaticEvent& e) {
      if (const auto* w = std::get_if<StaticEvent::WindowEvent>(&e.value)) {
        // Only keyboard input is recorded; other window events still appear in the flushed lines.
        if (const auto* k = std::get_if<WindowEvent::KeyboardInput>(&w->event.value)) keys_.push_back(k->event);
      }
    };
  }

  // Window event lines with each KeyboardInput in short.
  std::vector<std::string> input() {
    // keys_ is cleared before flushing so that the n-th KeyboardInput line pairs with keys_[n].
    // at() throws if the lines outnumber the recorded events.
    keys_.clear();
    std::vector<std::string> lines = flush();
    std::size_t next = 0;
    for (auto& line : lines) {
      if (line.find("KeyboardInput") != std::string::npos) line = "a: key " + brief(keys_.at(next++));
    }
    return lines;
  }
  id window() const { return w_->window(); }
  id view() const { return w_->view(); }

  // Set in SetUp and null before it.
  TestWindow* w_ = nullptr;
  std::vector<KeyEvent> keys_;
};

// A plain letter goes to the input system once, which inserts "a" itself; that insert is reported
// as ReceivedImeText before the key event. Repeats skip the input system. The scripted Insert X
// shows this, since it appears only after the key is released and pressed afresh.
TEST_F(KeyboardTest, APlainLetterRepeatsWithoutTheInputSystemAndIsReleased) {
  driver::key_down(0x00, "a", "a", 0, false, window());
  EXPECT_THAT(input(), ElementsAre("a: ReceivedImeText(\"a\")", "a: key Pressed KeyA Character(\"a\") text \"a\""));
  // For an unmodified key, both extra fields match the typed character.
  const KeyEventExtra extra = keys_.back().platform_specific;
  EXPECT_EQ(extra.text_with_all_modifiers, std::optional<std::string_view>("a"));
  EXPECT_EQ(extra.key_without_modifiers, Key::Character("a"));

  // A scripted step would show if the input system were asked again.
  driver::script_input_method({Step{Step::Kind::Insert, "X"}});
  driver::key_down(0x00, "a", "a", 0, true, window());
  driver::key_down(0x00, "a", "a", 0, true, window());
  EXPECT_THAT(input(), ElementsAre("a: key Pressed KeyA Character(\"a\") text \"a\" repeat",
                                   "a: key Pressed KeyA Character(\"a\") text \"a\" repeat"));
  driver::key_up(0x00, "a", "a", 0, window());
  // A release carries no text.
  EXPECT_THAT(input(), ElementsAre("a: key Released KeyA Character(\"a\")"));
  // After the release the input system is asked again.
  driver::key_down(0x00, "a", "a", 0, false, window());
  EXPECT_THAT(input(), ElementsAre("a: ReceivedImeText(\"X\")", "a: key Pressed KeyA Character(\"a\") text \"a\""));
}

TEST_F(KeyboardTest, NamedKeysPressedOutsideACompositionCarryTheirControlCharacters) {
  struct Case {
    std::uint16_t code;
    const char* characters;
    std::string key;
  };
  const Case cases[] = {
      {0x24, "\r", "Pressed Enter Enter text \"\\u{d}\""},
      {0x30, "\t", "Pressed Tab Tab text \"\\u{9}\""},
      {0x31, " ", "Pressed Space Space text \" \""},
      {0x33, "\x7f", "Pressed Backspace Backspace text \"\\u{8}\""},
      {0x35, "\x1b", "Pressed Escape Escape text \"\\u{1b}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    driver::key_down(c.code, c.characters, c.characters, 0, false, window());
    std::vector<std::string> keys;
    for (const auto& line : input()) {
      // rfind at position 0 is a starts-with test. The prefix "a: key " is 7 characters long.
      if (line.rfind("a: key ", 0) == 0) keys.push_back(line.substr(7));
    }
    EXPECT_THAT(keys, ElementsAre(c.key));
    // Releasing and flushing here keeps one case's release out of the next case's lines.
    driver::key_up(c.code, c.characters, c.characters, 0, window());
    input();
  }
}

TEST_F(KeyboardTest, KeyEventsBringTheModifiersUpToDateFirst) {
  // Shift went down and up without a flags-changed event reaching the view
  // (it was pressed while another window had the keyboard): the key events
  // carry the change, before the key itself.
  driver::key_down(0x00, "A", "a", NSEventModifierFlagShift, false, window());
  EXPECT_THAT(input(), ElementsAre("a: ModifiersChanged(SHIFT)", "a: ReceivedImeText(\"A\")",
                                   "a: key Pressed KeyA Character(\"A\") text \"A\""));
  driver::key_up(0x00, "a", "a", 0, window());
  // With no flags on the release, the cleared modifiers are reported before the key.
  EXPECT_THAT(input(), ElementsAre("a: ModifiersChanged((empty))", "a: key Released KeyA Character(\"a\")"));
}

// Each key that reaches the input system uses the next scripted step: k marks k, a replaces the
// mark, the arrow is declined, and Enter inserts the composed text. While text is marked, key
// events carry no text and nothing is received as IME text.
TEST_F(KeyboardTest, CompositionMarksCommitsAndKeepsArrows) {
  driver::script_input_method({
      Step{Step::Kind::Mark, "k"},
      Step{Step::Kind::Mark, "か", true},
      Step{Step::Kind::Decline, "moveLeft:"},
      Step{Step::Kind::Insert, "か"},
  });
  driver::key_down(0x28, "k", "k", 0, false, window());
  EXPECT_THAT(input(), ElementsAre("a: key Pressed KeyK Character(\"k\")"));
  EXPECT_TRUE(msg_send<BOOL>(view(), objc::sel<"hasMarkedText">()));
  driver::key_down(0x00, "a", "a", 0, false, window());
  EXPECT_THAT(input(), ElementsAre("a: key Pressed KeyA Character(\"a\")"));
  // The mark covers one character, starting at 0.
  const NSRange marked = msg_send<NSRange>(view(), objc::sel<"markedRange">());
  EXPECT_EQ(marked.location, 0u);
  EXPECT_EQ(marked.length, 1u);
  // An arrow the input method passes on does not end the composition.
  driver::key_down(0x7B, "\xEF\x9C\x82", "\xEF\x9C\x82", 0, false, window());
  EXPECT_THAT(input(), ElementsAre("a: key Pressed ArrowLeft ArrowLeft"));
  // Stays 0 here; the next test shows it counting up when a composition is thrown away.
  EXPECT_EQ(driver::discarded_marked_text(view()), 0);
  // Committing: the text, then the key without text.
  driver::key_down(0x24, "\r", "\r", 0, false, window());
  // The committed text arrives before the Enter key event, and that key carries no text of its
  // own.
  EXPECT_THAT(input(), ElementsAre("a: ReceivedImeText(\"か\")", "a: key Pressed Enter Enter"));
  EXPECT_FALSE(msg_send<BOOL>(view(), objc::sel<"hasMarkedText">()));
  const NSRange none = msg_send<NSRange>(view(), objc::sel<"markedRange">());
  // With nothing marked, markedRange reports NSNotFound and length 0.
  EXPECT_EQ(none.location, NSNotFound);
  EXPECT_EQ(none.length, 0u);
}

// A declined Escape during composition is still reported with its text, and the marked text is
// discarded exactly once.
TEST_F(KeyboardTest, AKeyTheInputMethodDeclinesEndsTheComposition) {
  driver::script_input_method({Step{Step::Kind::Mark, "abc"}, Step{Step::Kind::Decline, "cancelOperation:"}});
  driver::key_down(0x00, "a", "a", 0, false, window());
  input();
  const NSRange marked = msg_send<NSRange>(view(), objc::sel<"markedRange">());
  // The marked text abc is three characters long.
  EXPECT_EQ(marked.length, 3u);
  driver::key_down(0x35, "\x1b", "\x1b", 0, false, window());
  EXPECT_THAT(input(), ElementsAre("a: key Pressed Escape Escape text \"\\u{1b}\""));
  EXPECT_EQ(driver::discarded_marked_text(view()), 1);
  EXPECT_FALSE(msg_send<BOOL>(view(), objc::sel<"hasMarkedText">()));
  // Nothing marked any more: a declined key leaves the input context alone.
  driver::key_down(0x35, "\x1b", "\x1b", 0, false, window());
  input();
  EXPECT_EQ(driver::discarded_marked_text(view()), 1);
}

// Each case presses or releases one key with the given characters, characters ignoring modifiers,
// and flags. It then checks the key event and both extra fields. Under control or option, the
// logical key and the text come from the characters ignoring modifiers, while
// text_with_all_modifiers keeps the raw characters. Shift keeps the typed character. Whether a
// dead key shows a character depends on a layout being set. A numpad flag moves the location to
// Numpad.
TEST_F(KeyboardTest, LogicalKeysWithModifiersDeadKeysAndMissingCharacters) {
  struct Case {
    const char* name;
    bool layout;
    unsigned short code;
    const char* characters;
    const char* ignoring;
    NSUInteger flags;
    bool press;
    const char* key;           // brief of the KeyEvent
    const char* with_all;      // text_with_all_modifiers, "-" for none
    const char* without;       // key_without_modifiers
  };
  const Case cases[] = {
      {"control takes the key from the characters ignoring modifiers", true, 0x00, "\x01", "a",
       NSEventModifierFlagControl, true, "Pressed KeyA Character(\"a\") text \"a\"", "\x01", "Character(\"a\")"},
      {"option likewise", true, 0x00, "å", "a", NSEventModifierFlagOption, true,
       "Pressed KeyA Character(\"a\") text \"a\"", "å", "Character(\"a\")"},
      {"shift keeps the typed character", true, 0x00, "A", "a", NSEventModifierFlagShift, true,
       "Pressed KeyA Character(\"A\") text \"A\"", "A", "Character(\"a\")"},
      {"a dead key with a layout", true, 0x0E, "", "", NSEventModifierFlagOption, true, "Pressed KeyE Dead(Some('e'))",
       "-", "Character(\"e\")"},
      {"a dead key without a layout", false, 0x0E, "", "", NSEventModifierFlagOption, true, "Pressed KeyE Dead(None)",
       "-", "Unidentified(MacOS(14))"},
      {"a release takes the characters ignoring modifiers", true, 0x00, "a", "", 0, false, "Released KeyA Dead(Some('a'))",
       "a", "Character(\"a\")"},
      {"no characters, a named key", true, 0x30, "", "", 0, true, "Pressed Tab Tab text \"\\u{9}\"", "-", "Tab"},
      {"an unknown code with AppKit's F21 character", true, 0x80, "\xEF\x9C\x98", "\xEF\x9C\x98", 0, true,
       "Pressed F21 Character(\"\xEF\x9C\x98\") text \"\xEF\x9C\x98\"", "\xEF\x9C\x98", "Unidentified(MacOS(128))"},
      {"an unknown code", true, 0x34, "x", "x", 0, true, "Pressed Unidentified(MacOS(52)) Character(\"x\") text \"x\"",
       "x", "Unidentified(MacOS(52))"},
      {"a numpad key", true, 0x53, "1", "1", NSEventModifierFlagNumericPad, true,
       "Pressed Numpad1 Character(\"1\") text \"1\" Numpad", "1", "Unidentified(MacOS(83))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.layout) {
      driver::KeyboardLayout layout = driver::us_layout();
      // Adds an option-state entry for code 0x0E to a copy of the US layout. Cases without a
      // layout clear it instead, so every case sets the layout it needs rather than inheriting the
      // previous one.
      layout.keys[{0x0E, kUCOptionKeyState}] = driver::KeyOutput{u"\u00b4", true};
      driver::set_keyboard_layout(layout);
    } else {
      driver::clear_keyboard_layout();
    }
    if (c.press) {
      // A press consults the input system, so each press is given one step to decline.
      driver::script_input_method({Step{Step::Kind::Decline, "noop:"}});
      driver::key_down(c.code, c.characters, c.ignoring, c.flags, false, window());
    } else {
      driver::key_up(c.code, c.characters, c.ignoring, c.flags, window());
    }
    input();
    // Stops the case if no key event arrived, before back() would read an empty vector.
    ASSERT_FALSE(keys_.empty());
    const KeyEvent& k = keys_.back();
    EXPECT_EQ(brief(k), c.key);
    const auto& extra = k.platform_specific;
    // An absent text_with_all_modifiers is compared as "-", matching the table.
    EXPECT_EQ(extra.text_with_all_modifiers ? std::string(*extra.text_with_all_modifiers) : "-", c.with_all);
    EXPECT_EQ(debug_string(extra.key_without_modifiers), c.without);
  }
}

// F21 to F24 have no virtual key code of their own: AppKit's function-key
// characters name them. Other function-key characters, and keys whose code
// is known, are left as they are.
TEST_F(KeyboardTest, F21ToF24AreRecognisedFromTheirCharacters) {
  struct Case {
    unsigned short code;
    const char* characters;
    const char* physical;
  };
  // Code 0x80 has no table entry, so only the characters decide whether a function key is named.
  const Case cases[] = {
      {0x80, "\xEF\x9C\x98", "F21"},                     // U+F718
      {0x80, "\xEF\x9C\x99", "F22"},                     // U+F719
      {0x80, "\xEF\x9C\x9A", "F23"},                     // U+F71A
      {0x80, "\xEF\x9C\x9B", "F24"},                     // U+F71B
      {0x80, "\xEF\x9C\x9C", "Unidentified(MacOS(128))"},  // U+F71C, F25
      {0x80, "\xEF\x9C\x97", "Unidentified(MacOS(128))"},  // U+F717, F20
      {0x00, "\xEF\x9C\x99", "KeyA"},                    // a known code keeps its key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.characters);
    // Each press gets one declined step so the input system has something to answer with.
    driver::script_input_method({Step{Step::Kind::Decline, "noop:"}});
    driver::key_down(c.code, c.characters, c.characters, 0, false, window());
    input();
    ASSERT_FALSE(keys_.empty());
    EXPECT_EQ(debug_string(keys_.back().physical_key), c.physical);
  }
}

// Each flags_changed toggles the side whose code it carries: 0x38 for left shift, 0x3C for right.
// The shift flag alone cannot tell which side changed. A ModifiersChanged follows every key event
// and stays SHIFT while either side is down.
TEST_F(KeyboardTest, LeftAndRightShiftEachPressAndReleaseTheirOwnKey) {
  driver::flags_changed(0x38, NSEventModifierFlagShift, window());
  driver::flags_changed(0x3C, NSEventModifierFlagShift, window());
  driver::flags_changed(0x38, NSEventModifierFlagShift, window());
  driver::flags_changed(0x3C, 0, window());
  EXPECT_THAT(input(), ElementsAre("a: key Pressed ShiftLeft Shift Left", "a: ModifiersChanged(SHIFT)",
                                   "a: key Pressed ShiftRight Shift Right", "a: ModifiersChanged(SHIFT)",
                                   "a: key Released ShiftLeft Shift Left", "a: ModifiersChanged(SHIFT)",
                                   "a: key Released ShiftRight Shift Right", "a: ModifiersChanged((empty))"));
  // Modifier key events carry no text, and their key without modifiers is the named Shift key.
  EXPECT_FALSE(keys_[0].platform_specific.text_with_all_modifiers.has_value());
  EXPECT_EQ(keys_[0].platform_specific.key_without_modifiers, Key(Key::Shift));
}

// Code 0 names no modifier key, so every modifier key is brought in line with the flags. The shift
// flag presses both shift keys. Command then releases both shifts and presses both supers, and all
// of this comes before a single ModifiersChanged.
TEST_F(KeyboardTest, KeyCodeZeroReconcilesEveryModifierKeyWithTheFlags) {
  driver::flags_changed(0x00, NSEventModifierFlagShift, window());
  EXPECT_THAT(input(), ElementsAre("a: key Pressed ShiftLeft Shift Left", "a: key Pressed ShiftRight Shift Right",
                                   "a: ModifiersChanged(SHIFT)"));
  driver::flags_changed(0x00, NSEventModifierFlagCommand, window());
  EXPECT_THAT(input(), ElementsAre("a: key Released ShiftLeft Shift Left", "a: key Released ShiftRight Shift Right",
                                   "a: key Pressed SuperLeft Super Left", "a: key Pressed SuperRight Super Right",
                                   "a: ModifiersChanged(SUPER)"));
}

// 0x3A is AltLeft. The caps lock (0x39) and Fn (0x3F) changes produce no key events and report ALT
// unchanged, because caps lock and function are not among the four modifier flags.
TEST_F(KeyboardTest, CapsLockAloneReportsOnlyTheUnchangedModifiers) {
  driver::flags_changed(0x3A, NSEventModifierFlagOption, window());
  input();
  driver::flags_changed(0x39, NSEventModifierFlagOption | NSEventModifierFlagCapsLock, window());
  driver::flags_changed(0x3F, NSEventModifierFlagOption | NSEventModifierFlagFunction, window());
  EXPECT_THAT(input(), ElementsAre("a: ModifiersChanged(ALT)", "a: ModifiersChanged(ALT)"));
}

// Command is pressed, window b takes the keyboard, and a becomes key again. The next Command press
// is reported as a fresh press followed by a matching release, so the earlier press left no stale
// state behind.
TEST_F(KeyboardTest, CommandTabAwayAndBackStartsAfresh) {
  driver::flags_changed(0x37, NSEventModifierFlagCommand, window());
  EXPECT_THAT(input(), ElementsAre("a: key Pressed SuperLeft Super Left", "a: ModifiersChanged(SUPER)"));
  // Another application takes the keyboard while Command is down; its release goes there.
  TestWindow& other = create("b");
  input();
  // Makes window a the key window again.
  ns::window::make_key_and_order_front(window(), nil);
  input();
  driver::flags_changed(0x37, NSEventModifierFlagCommand, window());
  EXPECT_THAT(input(), ElementsAre("a: key Pressed SuperLeft Super Left", "a: ModifiersChanged(SUPER)"));
  driver::flags_changed(0x37, 0, window());
  EXPECT_THAT(input(), ElementsAre("a: key Released SuperLeft Super Left", "a: ModifiersChanged((empty))"));
  (void)other;
}

// Command-period is reported as a Period press after the modifier update, and its
// text_with_all_modifiers is absent.
TEST_F(KeyboardTest, CommandPeriodIsAPressOfPeriod) {
  driver::key_down(0x2F, ".", ".", NSEventModifierFlagCommand, false, window());
  EXPECT_THAT(input(), ElementsAre("a: ModifiersChanged(SUPER)", "a: key Pressed Period Character(\".\") text \".\""));
  EXPECT_FALSE(keys_.back().platform_specific.text_with_all_modifiers.has_value());
}

// Characters for which is_dropped_character is true are removed from inserted text. The first
// insertion holds only such characters and comes out empty; the second keeps just x and y.
TEST_F(KeyboardTest, InsertedTextLosesFunctionKeyCharacters) {
  driver::script_input_method({Step{Step::Kind::Insert, "\xEF\x9C\x80\xEF\xA3\xBF"},
                               Step{Step::Kind::Insert, "x\xEF\x9C\x80y", true}});
  driver::key_down(0x7E, "\xEF\x9C\x80", "\xEF\x9C\x80", 0, false, window());
  driver::key_down(0x07, "x", "x", 0, false, window());
  const auto lines = input();
  EXPECT_THAT(lines, ::testing::Contains("a: ReceivedImeText(\"\")"));
  EXPECT_THAT(lines, ::testing::Contains("a: ReceivedImeText(\"xy\")"));
}

// insertTab: and insertBackTab: select the next and previous key view only while the view is first
// responder. Once the window itself is first responder, the third call records nothing.
TEST_F(KeyboardTest, TabKeysMoveTheKeyViewOnlyFromTheFirstResponder) {
  ASSERT_EQ(ns::window::first_responder(window()), view());
  msg_send<void>(view(), objc::sel<"insertTab:">(), nil);
  msg_send<void>(view(), objc::sel<"insertBackTab:">(), nil);
  ns::window::make_first_responder(window(), window());
  msg_send<void>(view(), objc::sel<"insertTab:">(), nil);
  EXPECT_THAT(driver::window_record(window()).key_view_selections, ElementsAre("next", "previous"));
}

// The view's answers to text-input queries: no selection, no marked-text attributes, no attributed
// substring, and character index 0.
TEST_F(KeyboardTest, TheInputMethodsQuestionsAnswers) {
  EXPECT_TRUE(msg_send<BOOL>(view(), objc::sel<"_wantsKeyDownForEvent:">(), nil));
  EXPECT_TRUE(msg_send<BOOL>(view(), objc::sel<"acceptsFirstResponder">()));
  const NSRange selected = msg_send<NSRange>(view(), objc::sel<"selectedRange">());
  EXPECT_EQ(selected.location, NSNotFound);
  EXPECT_EQ(ns::array::count(msg_send<id>(view(), objc::sel<"validAttributesForMarkedText">())), 0u);
  NSRange actual{};
  EXPECT_EQ(msg_send<id>(view(), objc::sel<"attributedSubstringForProposedRange:actualRange:">(), NSRange{0, 1},
                         &actual),
            nil);
  EXPECT_EQ(msg_send<NSUInteger>(view(), objc::sel<"characterIndexForPoint:">(), NSPoint{5, 5}), 0u);
  // The content area's top-left corner, in screen coordinates from the bottom left.
  const NSRect content = ns::window::content_rect_for_frame_rect(window(), ns::window::frame(window()));
  const NSRect r = msg_send<NSRect>(view(), objc::sel<"firstRectForCharacterRange:actualRange:">(), NSRange{0, 0},
                                    &actual);
  EXPECT_TRUE(NSEqualRects(r, NSMakeRect(content.origin.x, content.origin.y + content.size.height, 0, 0)));
}

}  // namespace
}  // namespace zorv::testing
