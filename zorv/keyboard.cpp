/*
 * Turns AppKit key events into the library's KeyEvent values, queues them as window events, and
 * implements the view's text-input-client methods for input-method composition. keyDown: first
 * passes the event through interpretKeyEvents:, during which the input method may call back into
 * setMarkedText or insertText here. It then builds the KeyEvent with create_key_event, which
 * combines the physical-key, named-key and location tables with the event's character strings. The
 * per-view ViewState flags ime_preedit, ime_handled_key and text_inserted_by_key carry facts
 * between these callbacks, and pressed_modifier_keys plus modifiers track modifier keys across
 * flagsChanged: events. Key texts are interned so that KeyEvent can hold string_views that stay
 * valid for the whole process.
 */
#include "zorv/keyboard.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/utf8.hpp"
#include "zorv/app_state.hpp"
#include "zorv/bridge/bridge.hpp"
#include "zorv/declare.hpp"
#include "zorv/view.hpp"

namespace zorv {

// ---------------------------------------------------------------------------
// Tables

KeyCode scancode_to_key_code(std::uint16_t code) {
  using K = KeyCode;
  // -1: no key at that code.
  static constexpr int kTable[0x7F] = {
      K::KeyA, K::KeyS, K::KeyD, K::KeyF, K::KeyH, K::KeyG, K::KeyZ, K::KeyX,                          // 00
      K::KeyC, K::KeyV, K::Backquote, K::KeyB, K::KeyQ, K::KeyW, K::KeyE, K::KeyR,                     // 08
      K::KeyY, K::KeyT, K::Digit1, K::Digit2, K::Digit3, K::Digit4, K::Digit6, K::Digit5,              // 10
      K::Equal, K::Digit9, K::Digit7, K::Minus, K::Digit8, K::Digit0, K::BracketRight, K::KeyO,        // 18
      K::KeyU, K::BracketLeft, K::KeyI, K::KeyP, K::Enter, K::KeyL, K::KeyJ, K::Quote,                 // 20
      K::KeyK, K::Semicolon, K::Backslash, K::Comma, K::Slash, K::KeyN, K::KeyM, K::Period,            // 28
      K::Tab, K::Space, K::Backquote, K::Backspace, -1, K::Escape, K::SuperRight, K::SuperLeft,        // 30
      K::ShiftLeft, K::CapsLock, K::AltLeft, K::ControlLeft, K::ShiftRight, K::AltRight, K::ControlRight, K::Fn,  // 38
      K::F17, K::NumpadDecimal, -1, K::NumpadMultiply, -1, K::NumpadAdd, -1, K::NumLock,               // 40
      -1, K::AudioVolumeDown, -1, K::NumpadDivide, K::NumpadEnter, -1, K::NumpadSubtract, K::F18,      // 48
      K::F19, K::NumpadEqual, K::Numpad0, K::Numpad1, K::Numpad2, K::Numpad3, K::Numpad4, K::Numpad5,  // 50
      K::Numpad6, K::Numpad7, K::F20, K::Numpad8, K::Numpad9, K::IntlYen, -1, -1,                      // 58
      K::F5, K::F6, K::F7, K::F3, K::F8, K::F9, -1, K::F11,                                            // 60
      -1, K::F13, K::F16, K::F14, -1, K::F10, -1, K::F12,                                              // 68
      -1, K::F15, K::Insert, K::Home, K::PageUp, K::Delete, K::F4, K::End,                             // 70
      K::F2, K::PageDown, K::F1, K::ArrowLeft, K::ArrowRight, K::ArrowDown, K::ArrowUp,                // 78
  };
  // Codes from 0x7F up fall outside the table, and entries of -1 have no key; both give
  // Unidentified carrying the raw code, so callers can still tell such keys apart. For example,
  // code 0x34 holds -1 and gives Unidentified(MacOS(0x34)).
  if (code >= 0x7F || kTable[code] < 0) return KeyCode::Unidentified(NativeKeyCode::MacOS(code));
  // The table stores KeyCode::Named enumerators as int so that -1 can mark gaps; this casts the
  // stored value back.
  return KeyCode(static_cast<KeyCode::Named>(kTable[code]));
}

std::optional<Key> named_logical_key(KeyCode physical) {
  if (physical.is_unidentified()) return std::nullopt;
  using K = KeyCode;
  const K::Named n = physical.name();
  // This relies on both enums listing F1 to F20 contiguously and in the same order, so the offset
  // carries over: KeyCode::F5 is F1 + 4 and becomes Key::F1 + 4.
  if (n >= K::F1 && n <= K::F20) return Key(static_cast<Key::Named>(Key::F1 + (n - K::F1)));
  // Letters, digits, punctuation and numpad digits fall to the default and return nullopt, so
  // create_key_event takes their logical key from the layout and the event's characters.
  // NumpadEnter deliberately shares Key::Enter with the main Enter key.
  switch (n) {
    case K::AltLeft: case K::AltRight: return Key(Key::Alt);
    case K::ControlLeft: case K::ControlRight: return Key(Key::Control);
    case K::ShiftLeft: case K::ShiftRight: return Key(Key::Shift);
    case K::SuperLeft: case K::SuperRight: return Key(Key::Super);
    case K::Enter: case K::NumpadEnter: return Key(Key::Enter);
    case K::Backspace: return Key(Key::Backspace);
    case K::Tab: return Key(Key::Tab);
    case K::Space: return Key(Key::Space);
    case K::Escape: return Key(Key::Escape);
    case K::Delete: return Key(Key::Delete);
    case K::Insert: return Key(Key::Insert);
    case K::Home: return Key(Key::Home);
    case K::End: return Key(Key::End);
    case K::PageUp: return Key(Key::PageUp);
    case K::PageDown: return Key(Key::PageDown);
    case K::ArrowDown: return Key(Key::ArrowDown);
    case K::ArrowLeft: return Key(Key::ArrowLeft);
    case K::ArrowRight: return Key(Key::ArrowRight);
    case K::ArrowUp: return Key(Key::ArrowUp);
    case K::NumLock: return Key(Key::NumLock);
    case K::AudioVolumeDown: return Key(Key::AudioVolumeDown);
    case K::AudioVolumeUp: return Key(Key::AudioVolumeUp);
    default: return std::nullopt;
  }
}

KeyLocation key_location(KeyCode physical) {
  // A key with no known name has no side or numpad position to report.
  if (physical.is_unidentified()) return KeyLocation::Standard;
  using K = KeyCode;
  switch (physical.name()) {
    case K::AltLeft: case K::ControlLeft: case K::ShiftLeft: case K::SuperLeft: return KeyLocation::Left;
    case K::AltRight: case K::ControlRight: case K::ShiftRight: case K::SuperRight: return KeyLocation::Right;
    case K::NumLock: case K::Numpad0: case K::Numpad1: case K::Numpad2: case K::Numpad3: case K::Numpad4:
    case K::Numpad5: case K::Numpad6: case K::Numpad7: case K::Numpad8: case K::Numpad9: case K::NumpadAdd:
    case K::NumpadDecimal: case K::NumpadDivide: case K::NumpadEnter: case K::NumpadEqual:
    case K::NumpadMultiply: case K::NumpadSubtract:
      return KeyLocation::Numpad;
    default: return KeyLocation::Standard;
  }
}

bool is_dropped_character(char32_t c) {
  // All ranges are inclusive; insert_text removes any character that matches.
  return (c >= 0xF700 && c <= 0xF747) || (c >= 0xF802 && c <= 0xF850) || c == 0xF85C || c == 0xF85D ||
         (c >= 0xF85F && c <= 0xF86B) || (c >= 0xF870 && c <= 0xF8FF);
}

// Returns a view into an element of the set, so it avoids dangling. unordered_set elements keep
// their address across rehashing, and nothing is ever erased, so every returned view stays valid.
// Equal texts return the same stored string. The mutex serialises concurrent callers.
std::string_view intern_key_text(std::string text) {
  static std::mutex lock;
  // Allocated with new and never deleted, so views remain usable even while static objects are
  // being destroyed.
  static auto* texts = new std::unordered_set<std::string>();  // kept for the life of the process
  std::lock_guard guard(lock);
  auto it = texts->find(text);
  if (it != texts->end()) return *it;
  // Spare capacity is trimmed because the string is stored forever.
  text.shrink_to_fit();
  return *texts->insert(std::move(text)).first;
}

namespace {

// ---------------------------------------------------------------------------
// Text helpers

// UTF-16 to UTF-8, an unpaired surrogate becoming U+FFFD.
std::string from_utf16(const UniChar* units, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = units[i];
    // A high surrogate followed by a low one combines into one code point, and the loop skips the
    // low unit. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    util::append_utf8(out, c);
  }
  return out;
}

std::string text_of(id ns_string, const char* what) {
  // A nil string aborts the program; `what` only forms the message.
  if (ns_string == nullptr) panic(std::string("the key event's ") + what + " are nil");
  return ns::string::to_std(ns_string);
}

// The key as the current layout gives it with no modifier held.
Key key_without_modifiers(std::uint16_t key_code) {
  const Key unidentified = Key::Unidentified(NativeKeyCode::MacOS(key_code));
  // The Copy call returns an owned reference; the Release guard below frees it on every return
  // path after this check.
  TISInputSourceRef source = TISCopyCurrentKeyboardLayoutInputSource();
  if (source == nullptr) return unidentified;
  struct Release {
    TISInputSourceRef s;
    ~Release() { CFRelease(s); }
  } release{source};
  // Obtained with a Get call, so it is not released here.
  auto data = static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
  if (data == nullptr) return unidentified;
  const auto* layout = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
  UInt32 dead_key_state = 0;
  UniChar buffer[16] = {};
  UniCharCount length = 0;
  // Uses modifier state 0 and no dead-key processing, so a dead key yields its own character
  // instead of starting a composition. dead_key_state is never read afterwards, and the output is
  // capped at the 16-unit buffer.
  const OSStatus status = UCKeyTranslate(layout, key_code, kUCKeyActionDisplay, 0, LMGetKbdType(),
                                         kUCKeyTranslateNoDeadKeysMask, &dead_key_state, 16, &length, buffer);
  // A failed translation or an empty result leaves the key Unidentified with its raw code.
  if (status != 0 || length == 0) return unidentified;
  return Key::Character(intern_key_text(from_utf16(buffer, length)));
}

}  // namespace

// The physical key comes from the override or the key code. The logical key is fixed for named
// keys. Otherwise, on a press without Control or Option, it is the event's characters with all
// modifiers. Failing that, it is the characters ignoring modifiers. If those are empty, it is a
// Dead key.
KeyEvent create_key_event(id event, bool is_press, bool is_repeat, bool text_suppressed,
                          std::optional<KeyCode> physical_override) {
  const std::uint16_t key_code = ns::event::key_code(event);
  KeyEvent key;
  std::optional<std::string_view> text_with_all_modifiers;
  // The override path never reads the event's characters, so text_with_all_modifiers stays empty;
  // flags_changed and cancel_operation use this path.
  if (physical_override) {
    key.physical_key = *physical_override;
  } else {
    key.physical_key = scancode_to_key_code(key_code);
    std::string characters = text_of(ns::event::characters(event), "characters");
    if (!characters.empty()) {
      if (key.physical_key.is_unidentified()) {
        // AppKit's characters of F21 to F24 name those keys.
        switch (util::decode_utf8(characters).front()) {
          case 0xF718: key.physical_key = KeyCode::F21; break;
          case 0xF719: key.physical_key = KeyCode::F22; break;
          case 0xF71A: key.physical_key = KeyCode::F23; break;
          case 0xF71B: key.physical_key = KeyCode::F24; break;
          default: break;
        }
      }
      // Interned only when non-empty, so empty characters leave the optional unset and block the
      // Character branch below.
      text_with_all_modifiers = intern_key_text(std::move(characters));
    }
  }

  // `without` keeps this value if neither branch below replaces it.
  Key without = Key::Unidentified(NativeKeyCode::MacOS(key_code));
  if (auto named = named_logical_key(key.physical_key)) {
    key.logical_key = *named;
    without = *named;
  } else {
    without = key_without_modifiers(key_code);
    const NSEventModifierFlags flags = ns::event::modifier_flags(event);
    const bool control_or_option = (flags & (NSEventModifierFlagControl | NSEventModifierFlagOption)) != 0;
    // On a release, with Control or Option held, or with empty characters, the logical key comes
    // from the characters ignoring modifiers instead.
    if (!control_or_option && is_press && text_with_all_modifiers) {
      key.logical_key = Key::Character(*text_with_all_modifiers);
    } else {
      std::string ignoring = text_of(ns::event::characters_ignoring_modifiers(event), "characters ignoring modifiers");
      if (!ignoring.empty()) {
        key.logical_key = Key::Character(intern_key_text(std::move(ignoring)));
      } else {
        std::optional<char32_t> dead;
        // The dead key carries the layout's unmodified character when there is one. If the layout
        // lookup failed or was empty, it is Dead(nullopt).
        if (without.kind() == Key::Kind::Character && !without.text().empty()) dead = util::decode_utf8(without.text()).front();
        key.logical_key = Key::Dead(dead);
      }
    }
  }

  // text_suppressed is the view's ime_handled_key, so a key the input method consumed produces no
  // text here; its text arrives as ReceivedImeText instead.
  if (is_press && !text_suppressed) {
    switch (key.logical_key.kind()) {
      case Key::Kind::Character: key.text = key.logical_key.text(); break;
      // Among named keys only these five produce text, as control characters; arrows, F-keys and
      // the rest leave text empty.
      case Key::Kind::Named:
        switch (key.logical_key.name()) {
          case Key::Enter: key.text = "\r"; break;
          case Key::Tab: key.text = "\t"; break;
          case Key::Space: key.text = " "; break;
          case Key::Backspace: key.text = "\x08"; break;
          case Key::Escape: key.text = "\x1b"; break;
          default: break;
        }
        break;
      default: break;
    }
  }
  key.location = key_location(key.physical_key);
  key.state = is_press ? ElementState::Pressed : ElementState::Released;
  key.repeat = is_repeat;
  // Keeps the all-modifier characters and the layout's unmodified key alongside the main fields.
  key.platform_specific = KeyEventExtra{text_with_all_modifiers, without};
  return key;
}

namespace {

// ---------------------------------------------------------------------------
// The view's keyboard methods

id& marked_text(id view) { return objc::ivar<id>(view, "markedText"); }

void replace_marked_text(id view, id fresh) {
  // Takes ownership of `fresh` and releases the previous object only after the new one is stored.
  id old = std::exchange(marked_text(view), fresh);
  objc_release(old);
}

void queue_key(const ViewState& state, const KeyEvent& key) {
  const ObjcRef window = state.load_window();
  // Each key event gets a dummy device id, and its last flag is false.
  AppState::queue_event(StaticEvent::WindowEvent{WindowId::from_object(window.get()),
                                                 WindowEvent::KeyboardInput{DeviceId::dummy(), key, false}});
}

bool is_arrow(KeyCode k) {
  return k == KeyCode::ArrowDown || k == KeyCode::ArrowLeft || k == KeyCode::ArrowRight || k == KeyCode::ArrowUp;
}

// Empties the marked text and tells the view's input context to drop its composition.
void unmark_text(id self, SEL) {
  replace_marked_text(self, ns::attributed_string::create_mutable());
  ns::text_input_context::discard_marked_text(ns::view::input_context(self));
}

void key_down(id self, SEL, id event) {
  ViewState& state = view_state(self);
  const ObjcRef window = state.load_window();
  const bool is_repeat = ns::event::is_a_repeat(event);
  update_modifiers(state, event);
  bool interpreted = false;
  // On a repeat after insert_text has already handled this key, the event is not fed to the input
  // method again. key_up clears text_inserted_by_key.
  if (!(is_repeat && state.text_inserted_by_key)) {
    replace_marked_text(self, ns::attributed_string::create_mutable());
    // Reset before interpreting so that set_marked_text or insert_text, called during
    // interpretKeyEvents:, can set it; the value then becomes text_suppressed.
    state.ime_handled_key = false;
    ns::view::interpret_key_events(self, ns::array::with_objects({event}));
    interpreted = true;
  }
  const KeyEvent key = create_key_event(event, true, is_repeat, state.ime_handled_key, std::nullopt);
  // If a composition was active and the input method did not take this key, the composition is
  // cancelled. Arrow keys leave it in place.
  if (interpreted && state.ime_preedit && !state.ime_handled_key && !is_arrow(key.physical_key)) {
    unmark_text(self, nullptr);
    state.ime_preedit = false;
  }
  queue_key(state, key);
}

void key_up(id self, SEL, id event) {
  ViewState& state = view_state(self);
  // Clearing this lets the next keyDown: reach the input method even if it is a repeat.
  state.text_inserted_by_key = false;
  update_modifiers(state, event);
  queue_key(state, create_key_event(event, false, false, false, std::nullopt));
}

struct ModifierKey {
  KeyCode key;
  NSEventModifierFlags flag;
  ModifiersState bit;
};

// flagsChanged: gives only the key code and the new flag set. pressed_modifier_keys records which
// of the eight side-specific keys are down, so each event becomes a press or a release of the
// right key.
void flags_changed(id self, SEL, id event) {
  static const ModifierKey kModifierKeys[] = {
      {KeyCode::ShiftLeft, NSEventModifierFlagShift, ModifiersState::SHIFT},
      {KeyCode::ShiftRight, NSEventModifierFlagShift, ModifiersState::SHIFT},
      {KeyCode::ControlLeft, NSEventModifierFlagControl, ModifiersState::CONTROL},
      {KeyCode::ControlRight, NSEventModifierFlagControl, ModifiersState::CONTROL},
      {KeyCode::AltLeft, NSEventModifierFlagOption, ModifiersState::ALT},
      {KeyCode::AltRight, NSEventModifierFlagOption, ModifiersState::ALT},
      {KeyCode::SuperLeft, NSEventModifierFlagCommand, ModifiersState::SUPER},
      {KeyCode::SuperRight, NSEventModifierFlagCommand, ModifiersState::SUPER},
  };
  ViewState& state = view_state(self);
  const KeyCode k = scancode_to_key_code(ns::event::key_code(event));
  const NSEventModifierFlags flags = ns::event::modifier_flags(event);
  // Key code 0 names no modifier key: every modifier key is reconciled with the flags.
  const bool reconcile = k == KeyCode::KeyA;
  std::vector<KeyEvent> events;
  events.reserve(4);
  for (const ModifierKey& m : kModifierKeys) {
    const bool flag = (flags & m.flag) != 0;
    const bool down = state.pressed_modifier_keys.contains(m.key);
    std::optional<ElementState> change;
    if (reconcile) {
      if (flag != down) change = flag ? ElementState::Pressed : ElementState::Released;
    } else if (k == m.key) {
      if (down) {
        change = ElementState::Released;
      } else if (flag) {
        change = ElementState::Pressed;
      }
    }
    if (!change) continue;
    const bool pressed = *change == ElementState::Pressed;
    events.push_back(create_key_event(event, pressed, false, false, m.key));
    if (pressed) {
      state.pressed_modifier_keys.insert(m.key);
    } else {
      state.pressed_modifier_keys.erase(m.key);
    }
    // The modifier bit follows the shared flag, not the single key, so SHIFT stays set while
    // either Shift key remains held.
    state.modifiers.set(m.bit, flag);
  }
  const ObjcRef window = state.load_window();
  const WindowId window_id = WindowId::from_object(window.get());
  // Key events and ModifiersChanged go out in one batch with ModifiersChanged last; it is queued
  // even when no key changed.
  std::deque<QueuedEvent> queued;
  for (const KeyEvent& key : events) {
    queued.emplace_back(StaticEvent::WindowEvent{window_id, WindowEvent::KeyboardInput{DeviceId::dummy(), key, false}});
  }
  queued.emplace_back(StaticEvent::WindowEvent{window_id, WindowEvent::ModifiersChanged{state.modifiers}});
  AppState::queue_events(std::move(queued));
}

void cancel_operation(id self, SEL, id) {
  ViewState& state = view_state(self);
  // cancelOperation: does not carry the key event, so the application's current event supplies the
  // key code and modifiers. It is reported as a press with physical key Period.
  id event = ns::app::current_event(ns::app::shared_application());
  if (event == nullptr) panic("cancelOperation: without a current event");
  update_modifiers(state, event);
  queue_key(state, create_key_event(event, true, false, false, KeyCode(KeyCode::Period)));
}

void insert_text(id self, SEL, id text, NSRange) {
  ViewState& state = view_state(self);
  // An attributed string is reduced to its plain string before decoding.
  if (ns::object::is_kind_of_class(text, objc::cls<"NSAttributedString">())) text = ns::attributed_string::string(text);
  std::string kept;
  for (char32_t c : util::decode_utf8(ns::string::to_std(text))) {
    if (!is_dropped_character(c)) util::append_utf8(kept, c);
  }
  // Set even when every character was dropped; key_down reads it to skip the input method on
  // repeats.
  state.text_inserted_by_key = true;
  const ObjcRef window = state.load_window();
  // Queued even if `kept` is empty. The replacement range is ignored.
  AppState::queue_event(
      StaticEvent::WindowEvent{WindowId::from_object(window.get()), WindowEvent::ReceivedImeText{std::move(kept)}});
  // A commit ending a composition marks the key as handled, so key_down suppresses the key's own
  // text.
  if (state.ime_preedit) {
    state.ime_preedit = false;
    state.ime_handled_key = true;
  }
}

void set_marked_text(id self, SEL, id text, NSRange, NSRange) {
  ViewState& state = view_state(self);
  // Copies the text into a new mutable attributed string, which replace_marked_text then owns;
  // both ranges are ignored.
  id fresh = ns::object::is_kind_of_class(text, objc::cls<"NSAttributedString">())
                 ? ns::attributed_string::create_mutable_with_attributed_string(text)
                 : ns::attributed_string::create_mutable_with_string(text);
  if (fresh == nullptr) panic("the marked text could not be made");
  replace_marked_text(self, fresh);
  // Setting both flags keeps key_down from cancelling the composition and suppresses the key's
  // text.
  state.ime_preedit = true;
  state.ime_handled_key = true;
}

BOOL has_marked_text(id self, SEL) { return ns::attributed_string::length(marked_text(self)) != 0; }

NSRange marked_range(id self, SEL) {
  const NSUInteger length = ns::attributed_string::length(marked_text(self));
  // The marked range always spans the whole marked string from 0; an empty one reports
  // {NSNotFound, 0}.
  return length != 0 ? NSRange{0, length} : NSRange{NSNotFound, 0};
}

// These answers report no selection, no attributes, no substrings and index 0. Commands sent to
// doCommandBySelector: are dropped, but key_down still queues each key's KeyboardInput.
NSRange selected_range(id, SEL) { return NSRange{NSNotFound, 0}; }
id valid_attributes(id, SEL) { return ns::array::with_objects(nullptr, 0); }
id attributed_substring(id, SEL, NSRange, NSRange*) { return nullptr; }
NSUInteger character_index_for_point(id, SEL, NSPoint) { return 0; }
void do_command_by_selector(id, SEL, SEL) {}

// The top-left corner of the content area, where the input method's
// candidate window goes: in screen coordinates with the origin at the bottom
// left, as the protocol answers.
NSRect first_rect(id self, SEL, NSRange, NSRange*) {
  const ObjcRef window = view_state(self).load_window();
  const NSRect c = ns::window::content_rect_for_frame_rect(window.get(), ns::window::frame(window.get()));
  // The content rect's origin is its bottom-left corner, so adding the height gives the top edge;
  // the rect has zero size.
  return NSRect{{c.origin.x, c.origin.y + c.size.height}, {0, 0}};
}

void insert_tab(id self, SEL, id) {
  const ObjcRef window = view_state(self).load_window();
  // Focus moves to the next key view only when this view is first responder; insert_back_tab below
  // does the same in reverse.
  if (ns::window::first_responder(window.get()) == self) ns::window::select_next_key_view(window.get(), self);
}

void insert_back_tab(id self, SEL, id) {
  const ObjcRef window = view_state(self).load_window();
  if (ns::window::first_responder(window.get()) == self) ns::window::select_previous_key_view(window.get(), self);
}

}  // namespace

// Each selector string must match the AppKit method it implements, and each function's parameters
// follow that selector's arguments. _wantsKeyDownForEvent: uses the caller's function.
void add_keyboard_methods(Class c, BOOL (*answer_yes)(id, SEL, id)) {
  declare::method(c, "hasMarkedText", &has_marked_text);
  declare::method(c, "markedRange", &marked_range);
  declare::method(c, "selectedRange", &selected_range);
  declare::method(c, "setMarkedText:selectedRange:replacementRange:", &set_marked_text);
  declare::method(c, "unmarkText", &unmark_text);
  declare::method(c, "validAttributesForMarkedText", &valid_attributes);
  declare::method(c, "attributedSubstringForProposedRange:actualRange:", &attributed_substring);
  declare::method(c, "insertText:replacementRange:", &insert_text);
  declare::method(c, "characterIndexForPoint:", &character_index_for_point);
  declare::method(c, "firstRectForCharacterRange:actualRange:", &first_rect);
  declare::method(c, "doCommandBySelector:", &do_command_by_selector);
  declare::method(c, "keyDown:", &key_down);
  declare::method(c, "keyUp:", &key_up);
  declare::method(c, "flagsChanged:", &flags_changed);
  declare::method(c, "insertTab:", &insert_tab);
  declare::method(c, "insertBackTab:", &insert_back_tab);
  declare::method(c, "cancelOperation:", &cancel_operation);
  declare::method(c, "_wantsKeyDownForEvent:", answer_yes);
}

}  // namespace zorv
