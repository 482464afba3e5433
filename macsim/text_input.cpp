// Text Input Sources (the current keyboard layout and its Unicode layout
// data), UCKeyTranslate over that data, the keyboard type, and HIServices'
// TransformProcessType.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "macsim/internal.hpp"

// The layout data that an input source hands out as NSData. UCKeyTranslate reads it back through a
// raw pointer and refuses any block whose magic field is not the value set here.
struct UCKeyboardLayout {
  std::uint32_t magic = 0x6d73696d;  // marks data made here
  macsim::driver::KeyboardLayout layout;
};

namespace macsim {

namespace {

Class g_source, g_input_context;

// NSTextInputContext: the input system's link to one client view. The
// context does not keep its client alive.
struct InputContextData {
  id client = nullptr;  // not retained
  int discards = 0;     // discardMarkedText calls
};
StateSlot<InputContextData> g_context_state;
// input_context_of searches this list from the newest entry, so when several contexts have the
// same client, the one made last is found.
std::vector<id> g_contexts;  // alive contexts, main thread only

// The scripted input method: the steps the driver gave, one per key press
// handed to it; with none left, it types what the key types.
std::deque<driver::ImeStep> g_ime_script;

// A key types text when its first UTF-16 unit is neither a control character nor DEL nor in the
// function-key block. For example, "\r" (0x0D) is not printable, so it becomes a command.
bool printable(std::u16string_view units) {
  if (units.empty()) return false;
  const char16_t c = units.front();
  if (c < 0x20 || c == 0x7f) return false;
  return c < 0xF700 || c > 0xF8FF;  // AppKit's function-key characters type nothing
}

// Decodes UTF-8 into UTF-16 without checking validity. The lead byte sets the length and the
// payload bits, and each continuation byte adds six bits. For example, C3 A9 gives 0x03, then
// (0x03 << 6) | 0x29 = 0xE9.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // The i + k bound stops a sequence that is cut off at the end of the string from reading past
    // it. Such a sequence keeps only the bits it has.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    // Code points above the BMP become a surrogate pair. For example, U+1F600 minus 0x10000 is
    // 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// The command a key stands for when it types nothing.
const char* key_binding(std::u16string_view units) {
  if (units.empty()) return "noop:";
  switch (units.front()) {
    case 0xF700: return "moveUp:";
    case 0xF701: return "moveDown:";
    case 0xF702: return "moveLeft:";
    case 0xF703: return "moveRight:";
    case u'\r': return "insertNewline:";
    case u'\t': return "insertTab:";
    case 0x19: return "insertBacktab:";
    case 0x1b: return "cancelOperation:";
    case 0x7f:
    case 0x08: return "deleteBackward:";
    default: return "noop:";
  }
}

// The result is autoreleased in both cases, so the caller needs a pool. input_method_handle opens
// one for each event.
id text_object(const std::string& text, bool attributed) {
  id s = make_string(text);
  if (!attributed) return s;
  id a = msg_send<id>(msg_send<id>(lookup_class("NSAttributedString"), objc::sel<"alloc">()),
                      objc::sel<"initWithString:">(), s);
  return objc_autorelease(a);
}

// An NSNotFound replacement range asks the client to replace its current selection or marked text,
// not a given range.
void insert(id client, const std::string& text, bool attributed) {
  msg_send<void>(client, objc::sel<"insertText:replacementRange:">(), text_object(text, attributed),
                 NSRange{NSNotFound, 0});
}

// The selector is registered from its name, so a Decline step can name any command through its
// text.
void do_command(id client, const std::string& selector) {
  msg_send<void>(client, objc::sel<"doCommandBySelector:">(), sel_registerName(selector.c_str()));
}

}  // namespace

// The return value tells whether the input method used the key: true after text is inserted or
// marked, false when the key went to the client as a command. Only key-down events with a client
// are handled; everything else returns false at once.
bool input_method_handle(id client, id event) {
  if (client == nullptr || ns::event::type(event) != NSEventTypeKeyDown) return false;
  objc::AutoreleasePool pool;
  driver::ImeStep step;
  // Each key press takes exactly one step from the front. With an empty script, step stays
  // default-constructed and the key follows its own characters below.
  if (!g_ime_script.empty()) {
    step = std::move(g_ime_script.front());
    g_ime_script.pop_front();
  }
  using K = driver::ImeStep::Kind;
  switch (step.kind) {
    case K::Insert: insert(client, step.text, step.attributed); return true;
    case K::Mark:
      msg_send<void>(client, objc::sel<"setMarkedText:selectedRange:replacementRange:">(),
                     text_object(step.text, step.attributed), NSRange{step.text.size(), 0}, NSRange{NSNotFound, 0});
      return true;
    // A declined key sends the step's text as a selector and reports the key as not handled.
    case K::Decline: do_command(client, step.text); return false;
    case K::Default: break;
  }
  // Without a scripted step, the event's characters decide the outcome: printable text is inserted
  // as a plain string, and anything else is mapped to a command.
  const std::string characters = string_value(ns::event::characters(event));
  const std::u16string units = utf16(characters);
  if (printable(units)) {
    insert(client, characters, false);
    return true;
  }
  do_command(client, key_binding(units));
  return false;
}

namespace {

void declare_input_context(Class cls) {
  belongs_to_main_thread(cls);
  g_context_state.add_to(cls, "_inputContext");
  // Records the client without retaining it and adds the context to g_contexts, which makes it the
  // newest context for that client.
  objc::add_method(cls, "initWithClient:", +[](id self, SEL, id client) -> id {
    self = msg_send_super<id>(self, lookup_class("NSObject"), objc::sel<"init">());
    g_context_state.of(self).client = client;
    g_contexts.push_back(self);
    return self;
  });
  // Leaves g_contexts first, so input_context_of can no longer return the context while its state
  // is being destroyed.
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    g_contexts.erase(std::remove(g_contexts.begin(), g_contexts.end(), self), g_contexts.end());
    g_context_state.destroy(self);
    super_dealloc(self, g_input_context);
  });
  objc::add_method(cls, "client", +[](id self, SEL) { return g_context_state.of(self).client; });
  objc::add_method(cls, "discardMarkedText", +[](id self, SEL) { ++g_context_state.of(self).discards; });
  // Forwards the event to the scripted input method along with this context's client. A context
  // whose client is nil handles nothing.
  objc::add_method(cls, "handleEvent:", +[](id self, SEL, id event) -> BOOL {
    return input_method_handle(g_context_state.of(self).client, event);
  });
}

// The shared pointer keeps the layout block alive for as long as the source exists, because data
// is an NSData that wraps that block without copying it.
struct SourceData {
  std::shared_ptr<UCKeyboardLayout> layout;
  id data = nullptr;  // NSData over the layout, +1
  id source_id = nullptr;  // NSString, +1
};
StateSlot<SourceData> g_source_state;

// Guards g_current, g_keyboard_type and g_transforms. The IME script and the context list are used
// without it.
std::mutex g_lock;
// Null until a layout is set, and again after clear_keyboard_layout or reset_text_input. While it
// is null, no input source is handed out.
std::shared_ptr<UCKeyboardLayout> g_current;
UInt8 g_keyboard_type = 40;
std::vector<ProcessApplicationTransformState> g_transforms;

void declare_source(Class cls) {
  g_source_state.add_to(cls, "_inputSource");
  // The two owned objects are released before destroy drops the state, and with it the source's
  // share of the layout.
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    if (auto* d = g_source_state.peek(self)) {
      objc_release(d->data);
      objc_release(d->source_id);
    }
    g_source_state.destroy(self);
    super_dealloc(self, g_source);
  });
}

}  // namespace

void declare_text_input_classes() {
  g_source = declare_class("TISInputSource", lookup_class("NSObject"), declare_source);
  g_input_context = declare_class("NSTextInputContext", lookup_class("NSObject"), declare_input_context);
  // A view's input context: the one made for it, if any.
  objc::add_method(lookup_class("NSView"), "inputContext", +[](id self, SEL) { return input_context_of(self); });
  // Key events go to the input context, which hands the view text or commands.
  objc::add_method(lookup_class("NSView"), "interpretKeyEvents:", +[](id self, SEL, id events) {
    // The input context is looked up again for each event. A view without one drops its key
    // events, and the result of handleEvent: is ignored.
    for (id e : array_elements(events)) {
      if (id context = input_context_of(self)) msg_send<BOOL>(context, objc::sel<"handleEvent:">(), e);
    }
  });
}

id input_context_of(id client) {
  for (auto it = g_contexts.rbegin(); it != g_contexts.rend(); ++it) {
    if (g_context_state.of(*it).client == client) return *it;
  }
  return nullptr;
}

// The IME script is cleared without g_lock. The layout, the keyboard type and the recorded
// transforms are reset under it.
void reset_text_input() {
  g_ime_script.clear();
  std::lock_guard lock(g_lock);
  g_current.reset();
  g_keyboard_type = 40;
  g_transforms.clear();
}

}  // namespace macsim

namespace macsim::driver {

// Fills in only the unmodified and Shift entries for each key, so any other modifier combination
// finds no entry and types nothing.
KeyboardLayout us_layout() {
  KeyboardLayout l;
  l.id = "com.example.keylayout.US";
  // Virtual key codes of the ANSI keyboard and what they type, without and with shift.
  struct Key {
    unsigned short code;
    const char16_t* plain;
    const char16_t* shifted;
  };
  static const Key keys[] = {
      {0x00, u"a", u"A"}, {0x01, u"s", u"S"}, {0x02, u"d", u"D"}, {0x03, u"f", u"F"}, {0x04, u"h", u"H"},
      {0x05, u"g", u"G"}, {0x06, u"z", u"Z"}, {0x07, u"x", u"X"}, {0x08, u"c", u"C"}, {0x09, u"v", u"V"},
      {0x0B, u"b", u"B"}, {0x0C, u"q", u"Q"}, {0x0D, u"w", u"W"}, {0x0E, u"e", u"E"}, {0x0F, u"r", u"R"},
      {0x10, u"y", u"Y"}, {0x11, u"t", u"T"}, {0x12, u"1", u"!"}, {0x13, u"2", u"@"}, {0x14, u"3", u"#"},
      {0x15, u"4", u"$"}, {0x16, u"6", u"^"}, {0x17, u"5", u"%"}, {0x18, u"=", u"+"}, {0x19, u"9", u"("},
      {0x1A, u"7", u"&"}, {0x1B, u"-", u"_"}, {0x1C, u"8", u"*"}, {0x1D, u"0", u")"}, {0x1E, u"]", u"}"},
      {0x1F, u"o", u"O"}, {0x20, u"u", u"U"}, {0x21, u"[", u"{"}, {0x22, u"i", u"I"}, {0x23, u"p", u"P"},
      {0x25, u"l", u"L"}, {0x26, u"j", u"J"}, {0x27, u"'", u"\""}, {0x28, u"k", u"K"}, {0x29, u";", u":"},
      {0x2A, u"\\", u"|"}, {0x2B, u",", u"<"}, {0x2C, u"/", u"?"}, {0x2D, u"n", u"N"}, {0x2E, u"m", u"M"},
      {0x2F, u".", u">"}, {0x31, u" ", u" "}, {0x32, u"`", u"~"}, {0x24, u"\r", u"\r"}, {0x30, u"\t", u"\t"},
      {0x33, u"\x08", u"\x08"}, {0x35, u"\x1b", u"\x1b"},
  };
  for (const Key& k : keys) {
    l.keys[{k.code, 0}] = {k.plain, false};
    l.keys[{k.code, kUCShiftKeyState}] = {k.shifted, false};
  }
  return l;
}

// Each call makes a new layout block, so input sources handed out earlier keep the layout they
// were made with. The keyboard type is set from the same layout.
void set_keyboard_layout(const KeyboardLayout& layout) {
  auto data = std::make_shared<UCKeyboardLayout>();
  data->layout = layout;
  std::lock_guard lock(g_lock);
  g_current = data;
  g_keyboard_type = layout.keyboard_type;
}

// Replaces whatever steps of an earlier script were left unused.
void script_input_method(std::vector<ImeStep> steps) { g_ime_script.assign(steps.begin(), steps.end()); }

// Counts the discards on the view's newest input context, and gives 0 when the view has none.
int discarded_marked_text(id view) {
  id context = input_context_of(view);
  return context == nullptr ? 0 : g_context_state.of(context).discards;
}

// Only the layout is dropped: LMGetKbdType keeps reporting the type of the last layout that was
// set.
void clear_keyboard_layout() {
  std::lock_guard lock(g_lock);
  g_current.reset();
}

std::vector<ProcessApplicationTransformState> process_transforms() {
  std::lock_guard lock(g_lock);
  return g_transforms;
}

}  // namespace macsim::driver

using namespace macsim;

extern "C" {

// The shared pointer is copied under the lock and the source is built outside it. Every call makes
// a new source object, and it returns null while no layout is set.
TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource(void) {
  ensure_builtins();
  std::shared_ptr<UCKeyboardLayout> layout;
  {
    std::lock_guard lock(g_lock);
    layout = g_current;
  }
  if (!layout) return nullptr;
  id s = allocate_object(g_source, 0);
  auto& d = g_source_state.of(s);
  d.layout = layout;
  // Without layout data, the source has no NSData, and asking for kTISPropertyUnicodeKeyLayoutData
  // gives null.
  if (layout->layout.has_layout_data) d.data = new_data_no_copy(layout.get(), sizeof(UCKeyboardLayout));
  d.source_id = new_string(layout->layout.id);
  return reinterpret_cast<TISInputSourceRef>(s);
}

// Returns the source's own objects, not copies. Any key other than the two handled here gives
// null.
void* TISGetInputSourceProperty(TISInputSourceRef source, CFStringRef key) {
  if (source == nullptr) fatal("TISGetInputSourceProperty called with NULL");
  auto& d = g_source_state.of(reinterpret_cast<id>(source));
  if (CFEqual(key, kTISPropertyUnicodeKeyLayoutData)) return d.data;
  if (CFEqual(key, kTISPropertyInputSourceID)) return d.source_id;
  return nullptr;
}

// The key action and keyboard type arguments are not read. Output depends only on the key code,
// the low byte of the modifier state and the dead-key state.
OSStatus UCKeyTranslate(const UCKeyboardLayout* layout, UInt16 key_code, UInt16, UInt32 modifier_key_state,
                        UInt32, OptionBits options, UInt32* dead_key_state, UniCharCount max_length,
                        UniCharCount* actual_length, UniChar unicode_string[]) {
  // Besides null pointers, this refuses any layout block without the magic value, so only data
  // from an input source made here is translated.
  if (layout == nullptr || layout->magic != 0x6d73696d || dead_key_state == nullptr || actual_length == nullptr) {
    return kUCInvalidKeyLayout;
  }
  *actual_length = 0;
  // Lookup needs an exact match. If Shift has an entry but Shift plus another modifier does not,
  // the combination types nothing and returns noErr with length 0.
  auto it = layout->layout.keys.find({key_code, modifier_key_state & 0xFF});
  if (it == layout->layout.keys.end()) {
    *dead_key_state = 0;
    return noErr;
  }
  const driver::KeyOutput& out = it->second;
  // A dead key with no pending state and with dead keys allowed only sets the state to 1. The next
  // key that has an entry clears the state and types its own text. For example, a dead key gives
  // length 0, then "e" gives "e".
  if (out.dead && (options & kUCKeyTranslateNoDeadKeysMask) == 0 && *dead_key_state == 0) {
    // The key starts a composition and types nothing yet.
    *dead_key_state = 1;
    return noErr;
  }
  *dead_key_state = 0;
  // When the buffer is too small, the result is an error with a length of 0, and the dead-key
  // state has already been cleared.
  if (out.text.size() > max_length) return kUCOutputBufferTooSmall;
  for (std::size_t i = 0; i < out.text.size(); ++i) unicode_string[i] = out.text[i];
  *actual_length = out.text.size();
  return noErr;
}

UInt8 LMGetKbdType(void) {
  std::lock_guard lock(g_lock);
  return g_keyboard_type;
}

// Only the current process is accepted, in one of three states. Each accepted call is recorded, in
// order, for process_transforms, and nothing else is changed.
OSStatus TransformProcessType(const ProcessSerialNumber* psn, ProcessApplicationTransformState state) {
  if (psn == nullptr || psn->highLongOfPSN != 0 || psn->lowLongOfPSN != kCurrentProcess) return paramErr;
  if (state != kProcessTransformToForegroundApplication && state != kProcessTransformToBackgroundApplication &&
      state != kProcessTransformToUIElementApplication) {
    return paramErr;
  }
  std::lock_guard lock(g_lock);
  g_transforms.push_back(state);
  return noErr;
}

}  // extern "C"
