// The keyboard side of `ZorvView`: key presses and releases, modifier keys,
// the input method's text (NSTextInputClient), and the conversion of an
// NSEvent into a KeyEvent with its physical key, logical key and text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorv/bridge/runtime.hpp"
#include "zorv/input.hpp"

namespace zorv {

// The physical key of a macOS virtual key code; codes without a key (and
// every code from 0x7F up) are Unidentified(MacOS(code)).
KeyCode scancode_to_key_code(std::uint16_t code);

// The named logical key a physical key always has, if any.
std::optional<Key> named_logical_key(KeyCode physical);

// Where on the keyboard the key sits.
KeyLocation key_location(KeyCode physical);

// Whether an inserted character is one of AppKit's function-key characters,
// which are left out of inserted text.
bool is_dropped_character(char32_t c);

// The process-lifetime text equal to `text` (stored once per distinct text).
std::string_view intern_key_text(std::string text);

// The KeyEvent for a key NSEvent. `physical_override` names the physical key
// instead of the event's key code (and then the event's characters are not read).
KeyEvent create_key_event(id event, bool is_press, bool is_repeat, bool text_suppressed,
                          std::optional<KeyCode> physical_override);

// Adds the keyboard and input-method methods to the ZorvView class being
// declared; `answer_yes` is the view's constant body for _wantsKeyDownForEvent:.
void add_keyboard_methods(Class view_class, BOOL (*answer_yes)(id, SEL, id));

}  // namespace zorv
