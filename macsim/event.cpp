// NSEvent: immutable event records, the factory class methods, and the
// pointer and button state the class methods report. Reading a key event's
// characters or key code from another kind of event stops the process, as it
// raises on the platform.
#include <atomic>
#include <mutex>

#include "macsim/internal.hpp"

namespace macsim {

namespace {

// The NSEvent class that `declare_event_classes` declares. `new_event` allocates from it, and
// `dealloc` passes it to `super_dealloc`.
Class g_event;
// Each event's `EventData`. `declare_event` attaches it to the class under "_event", and `data`,
// `new_event` and `dealloc` reach it through this slot.
StateSlot<EventData> g_event_state;

// Guards `g_mouse` and `g_buttons`. Each of the four accessors at the end holds it for its single
// read or write. The class methods `mouseLocation` and `pressedMouseButtons` go through those
// accessors too.
std::mutex g_input_lock;
NSPoint g_mouse{};
// The button bit set that `pressedMouseButtons` answers. It is stored exactly as
// `set_pressed_buttons_now` gives it.
NSUInteger g_buttons = 0;

// Flags-changed counts as a key type here, so `keyEventWithType:` and `keyCode` accept it.
// `characters`, `charactersIgnoringModifiers` and `isARepeat` still stop on it, because they test
// for key down and key up only.
bool is_key(NSEventType t) {
  return t == NSEventTypeKeyDown || t == NSEventTypeKeyUp || t == NSEventTypeFlagsChanged;
}
// Scroll wheel, entered/exited and pressure events count as mouse types. `buttonNumber`,
// `clickCount` and `subtype` therefore accept them, and `mouseEventWithType:` can make them.
bool is_mouse(NSEventType t) {
  switch (t) {
    case NSEventTypeLeftMouseDown:
    case NSEventTypeLeftMouseUp:
    case NSEventTypeRightMouseDown:
    case NSEventTypeRightMouseUp:
    case NSEventTypeMouseMoved:
    case NSEventTypeLeftMouseDragged:
    case NSEventTypeRightMouseDragged:
    case NSEventTypeMouseEntered:
    case NSEventTypeMouseExited:
    case NSEventTypeScrollWheel:
    case NSEventTypeOtherMouseDown:
    case NSEventTypeOtherMouseUp:
    case NSEventTypeOtherMouseDragged:
    case NSEventTypePressure:
      return true;
    default:
      return false;
  }
}
// These types are the only ones that `otherEventWithType:` makes and that `data1`/`data2` accept.
bool is_defined(NSEventType t) {
  return t == NSEventTypeAppKitDefined || t == NSEventTypeSystemDefined || t == NSEventTypeApplicationDefined ||
         t == NSEventTypePeriodic;
}

const EventData& data(id self) { return g_event_state.of(self); }

// Stops the process with a message naming the selector and the event's type as a number. It never
// returns to the accessor with a bad type.
void require(id self, bool ok, const char* what) {
  if (!ok) {
    fatal(std::string("-[NSEvent ") + what + "]: not valid for an event of type " +
          std::to_string(data(self).type));
  }
}

// `new_event` answers an object the caller owns. Autoreleasing it gives the factory class methods
// the usual not-owned result, so it lives until the enclosing autorelease pool drains.
id make(const EventData& d) { return objc_autorelease(new_event(d)); }

// Run by `declare_class` on the new NSEvent class. It adds the factory and state class methods to
// the metaclass and the accessors and `dealloc` to the instances.
void declare_event(Class cls) {
  g_event_state.add_to(cls, "_event");
  Class m = meta(cls);
  // The context argument is ignored. Fields not set here keep their `EventData` defaults, for
  // example the deltas and key fields.
  objc::add_method(
      m, "otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:subtype:data1:data2:",
      +[](id, SEL, NSEventType type, NSPoint location, NSEventModifierFlags flags, NSTimeInterval timestamp,
          NSInteger window_number, id, short subtype, NSInteger data1, NSInteger data2) -> id {
        if (!is_defined(type)) fatal("otherEventWithType: needs an app-kit, system or application defined type");
        EventData d;
        d.type = type;
        d.location = location;
        d.modifier_flags = flags;
        d.timestamp = timestamp;
        d.window_number = window_number;
        // The window is looked up from the number at creation, and `new_event` retains it.
        d.window = window_with_number(window_number);
        d.subtype = subtype;
        d.data1 = data1;
        d.data2 = data2;
        return make(d);
      });
  // Both character objects are stored as given. `new_event` then retains them, so the caller's
  // references stay the caller's.
  objc::add_method(
      m,
      "keyEventWithType:location:modifierFlags:timestamp:windowNumber:context:characters:"
      "charactersIgnoringModifiers:isARepeat:keyCode:",
      +[](id, SEL, NSEventType type, NSPoint location, NSEventModifierFlags flags, NSTimeInterval timestamp,
          NSInteger window_number, id, id characters, id ignoring, BOOL repeat, unsigned short key_code) -> id {
        if (!is_key(type)) fatal("keyEventWithType: needs a key type");
        EventData d;
        d.type = type;
        d.location = location;
        d.modifier_flags = flags;
        d.timestamp = timestamp;
        d.window_number = window_number;
        d.window = window_with_number(window_number);
        d.characters = characters;
        d.characters_ignoring_modifiers = ignoring;
        d.is_repeat = repeat;
        d.key_code = key_code;
        return make(d);
      });
  // Button number and deltas are not set here. A mouse event made this way answers the `EventData`
  // defaults for `buttonNumber` and `deltaX`/`deltaY`.
  objc::add_method(
      m,
      "mouseEventWithType:location:modifierFlags:timestamp:windowNumber:context:eventNumber:clickCount:pressure:",
      +[](id, SEL, NSEventType type, NSPoint location, NSEventModifierFlags flags, NSTimeInterval timestamp,
          NSInteger window_number, id, NSInteger event_number, NSInteger click_count, float pressure) -> id {
        if (!is_mouse(type)) fatal("mouseEventWithType: needs a mouse type");
        EventData d;
        d.type = type;
        d.location = location;
        d.modifier_flags = flags;
        d.timestamp = timestamp;
        d.window_number = window_number;
        d.window = window_with_number(window_number);
        d.event_number = event_number;
        d.click_count = click_count;
        d.pressure = pressure;
        return make(d);
      });
  // These two read the shared input state, not any event.
  objc::add_method(m, "pressedMouseButtons", +[](id, SEL) { return pressed_buttons_now(); });
  objc::add_method(m, "mouseLocation", +[](id, SEL) { return mouse_location_now(); });

  // Balances the three retains in `new_event`. `peek` guards an object whose slot was never
  // filled. The releases come before `destroy` because they read pointers held in the slot.
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    if (auto* d = g_event_state.peek(self)) {
      objc_release(d->window);
      objc_release(d->characters);
      objc_release(d->characters_ignoring_modifiers);
    }
    g_event_state.destroy(self);
    super_dealloc(self, g_event);
  });
  objc::add_method(cls, "type", +[](id self, SEL) { return data(self).type; });
  objc::add_method(cls, "modifierFlags", +[](id self, SEL) { return data(self).modifier_flags; });
  objc::add_method(cls, "timestamp", +[](id self, SEL) { return data(self).timestamp; });
  objc::add_method(cls, "window", +[](id self, SEL) { return data(self).window; });
  // With a window, it answers that window's current number rather than the one given at creation.
  // Without one, the stored number stands.
  objc::add_method(cls, "windowNumber", +[](id self, SEL) {
    const auto& d = data(self);
    return d.window != nullptr ? msg_send<NSInteger>(d.window, objc::sel<"windowNumber">()) : d.window_number;
  });
  objc::add_method(cls, "locationInWindow", +[](id self, SEL) { return data(self).location; });
  objc::add_method(cls, "keyCode", +[](id self, SEL) {
    require(self, is_key(data(self).type), "keyCode");
    return data(self).key_code;
  });
  objc::add_method(cls, "characters", +[](id self, SEL) {
    auto t = data(self).type;
    require(self, t == NSEventTypeKeyDown || t == NSEventTypeKeyUp, "characters");
    return data(self).characters;
  });
  objc::add_method(cls, "charactersIgnoringModifiers", +[](id self, SEL) {
    auto t = data(self).type;
    require(self, t == NSEventTypeKeyDown || t == NSEventTypeKeyUp, "charactersIgnoringModifiers");
    return data(self).characters_ignoring_modifiers;
  });
  objc::add_method(cls, "isARepeat", +[](id self, SEL) -> BOOL {
    auto t = data(self).type;
    require(self, t == NSEventTypeKeyDown || t == NSEventTypeKeyUp, "isARepeat");
    return data(self).is_repeat;
  });
  objc::add_method(cls, "deltaX", +[](id self, SEL) { return data(self).delta_x; });
  objc::add_method(cls, "deltaY", +[](id self, SEL) { return data(self).delta_y; });
  objc::add_method(cls, "deltaZ", +[](id self, SEL) { return data(self).delta_z; });
  objc::add_method(cls, "buttonNumber", +[](id self, SEL) {
    require(self, is_mouse(data(self).type), "buttonNumber");
    return data(self).button_number;
  });
  objc::add_method(cls, "clickCount", +[](id self, SEL) {
    require(self, is_mouse(data(self).type), "clickCount");
    return data(self).click_count;
  });
  objc::add_method(cls, "eventNumber", +[](id self, SEL) { return data(self).event_number; });
  objc::add_method(cls, "pressure", +[](id self, SEL) { return data(self).pressure; });
  objc::add_method(cls, "stage", +[](id self, SEL) { return data(self).stage; });
  objc::add_method(cls, "subtype", +[](id self, SEL) {
    // Defined and mouse types answer a subtype. Key events stop the process.
    require(self, is_defined(data(self).type) || is_mouse(data(self).type), "subtype");
    return data(self).subtype;
  });
  objc::add_method(cls, "data1", +[](id self, SEL) {
    require(self, is_defined(data(self).type), "data1");
    return data(self).data1;
  });
  objc::add_method(cls, "data2", +[](id self, SEL) {
    require(self, is_defined(data(self).type), "data2");
    return data(self).data2;
  });
  objc::add_method(cls, "scrollingDeltaX", +[](id self, SEL) { return data(self).scrolling_delta_x; });
  objc::add_method(cls, "scrollingDeltaY", +[](id self, SEL) { return data(self).scrolling_delta_y; });
  objc::add_method(cls, "hasPreciseScrollingDeltas", +[](id self, SEL) -> BOOL { return data(self).precise; });
  objc::add_method(cls, "phase", +[](id self, SEL) { return data(self).phase; });
  objc::add_method(cls, "momentumPhase", +[](id self, SEL) { return data(self).momentum_phase; });
}

}  // namespace

// Calls `ensure_builtins` before allocating from `g_event`. `d` is copied into the slot, then each
// object field is retained once. The slot therefore holds its own reference to each, which
// `dealloc` releases. The result comes back owned by the caller, not autoreleased.
id new_event(const EventData& d) {
  ensure_builtins();
  id e = allocate_object(g_event, 0);
  EventData& s = g_event_state.of(e);
  s = d;
  objc_retain(s.window);
  objc_retain(s.characters);
  objc_retain(s.characters_ignoring_modifiers);
  return e;
}

// Answers the location most recently stored by `set_mouse_location_now`. It is the same value the
// class method `mouseLocation` reports.
NSPoint mouse_location_now() {
  std::lock_guard lock(g_input_lock);
  return g_mouse;
}
void set_mouse_location_now(NSPoint p) {
  std::lock_guard lock(g_input_lock);
  g_mouse = p;
}
NSUInteger pressed_buttons_now() {
  std::lock_guard lock(g_input_lock);
  return g_buttons;
}
void set_pressed_buttons_now(NSUInteger bits) {
  std::lock_guard lock(g_input_lock);
  g_buttons = bits;
}

// NSEvent is declared as a subclass of NSObject, with `declare_event` adding its methods. The
// result is kept in `g_event` for allocation and `super_dealloc`.
void declare_event_classes() { g_event = declare_class("NSEvent", lookup_class("NSObject"), declare_event); }

}  // namespace macsim
