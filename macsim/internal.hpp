// macsim's own view of the runtime: the layout of objects, classes and
// selectors, the helpers with which the built-in classes are declared, and the
// process-wide pieces the parts of macsim share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "macsim/driver.hpp"
#include "macsim/tables.hpp"
#include "zorv/bridge/bridge.hpp"

struct objc_object {
  Class isa = nullptr;
  std::atomic<long> refs{1};
  std::atomic<unsigned> flags{0};
};

// Selectors and methods live in the runtime's arena for the whole process.
struct objc_selector {
  const char* name;  // NUL-terminated
  std::size_t length;
};

struct objc_method {
  SEL name;
  IMP imp;
  const char* types;  // normalised (frame offsets removed) and interned by the runtime
  bool main_thread_only;  // added to a class that belongs to the main thread
};

namespace macsim {
// A class's methods are found by the address of their selector.
struct MethodBySelector {
  static SEL key(const objc_method* m) { return m->name; }
  static std::size_t hash(SEL sel) { return hash_pointer(sel); }
};
using MethodTable = PointerTable<objc_method, SEL, MethodBySelector>;
}  // namespace macsim

struct objc_ivar {
  std::string name;
  std::string types;
  std::ptrdiff_t offset = 0;
  std::size_t size = 0;
};

struct objc_protocol {
  std::string name;
  bool registered = false;
};

struct objc_class : objc_object {
  Class superclass = nullptr;
  Class meta = nullptr;  // for a class: its metaclass; for a metaclass: null
  std::string name;
  bool is_meta = false;
  bool registered = false;
  // AppKit's windows, views and input contexts (and every subclass) belong to
  // the main thread: their methods and their release are checked there.
  bool main_thread_only = false;
  std::size_t instance_size = 0;
  std::vector<std::unique_ptr<objc_ivar>> ivars;
  macsim::MethodTable methods;
  std::vector<Protocol*> protocols;
};

namespace macsim {

// Object flags.
inline constexpr unsigned kDeallocating = 1;
inline constexpr unsigned kWeaklyReferenced = 2;
inline constexpr unsigned kImmortal = 4;

// Stops the process with "macsim: " and the message on standard error.
[[noreturn]] void fatal(const std::string& message);

// The built-in classes exist once this has run (it runs on first use of the runtime).
void ensure_builtins();

// Declares a built-in class: allocates it under `superclass`, lets `setup` add
// methods and ivars, registers it. Used while the built-ins are made.
Class declare_class(const char* name, Class superclass, void (*setup)(Class cls));
Class lookup_class(std::string_view name);  // no built-in initialisation

// The metaclass of a class (for adding class methods).
inline Class meta(Class cls) { return cls->isa; }

// Makes `cls` (and every subclass declared later) belong to the main thread:
// its methods, its class methods and the release of its instances stop the
// process when used on another thread. Called before the class's methods are
// added.
void belongs_to_main_thread(Class cls);

// Marks an object as never freed (classes, constants, the main run loop).
void make_immortal(id object);

// Objects are allocated and freed here; counts feed live_objects().
id allocate_object(Class cls, std::size_t extra_bytes);
void dispose_object(id object);
long live_object_count();
long no_pool_autorelease_count();

// Weak references of a deallocating object are cleared here.
void clear_weak_references(id object);

// C++ state of a built-in class, kept behind one pointer instance variable.
// The slot is added while the class is declared; the state is made on first
// access and destroyed by the class's dealloc.
template <class T>
class StateSlot {
 public:
  void add_to(Class cls, const char* ivar_name) {
    objc::add_ivar<void*>(cls, ivar_name);
    offset_ = ivar_getOffset(class_getInstanceVariable(cls, ivar_name));
  }
  T& of(id self) const {
    T*& p = *reinterpret_cast<T**>(reinterpret_cast<char*>(self) + offset_);
    if (p == nullptr) p = new T();
    return *p;
  }
  T* peek(id self) const { return *reinterpret_cast<T**>(reinterpret_cast<char*>(self) + offset_); }
  void destroy(id self) const {
    T*& p = *reinterpret_cast<T**>(reinterpret_cast<char*>(self) + offset_);
    delete p;
    p = nullptr;
  }

 private:
  std::ptrdiff_t offset_ = -1;
};

// Sends `dealloc` to the superclass of `cls` for `self`: the end of every dealloc.
void super_dealloc(id self, Class cls);

// Builds runtime objects for values macsim hands out.
id make_string(std::string_view utf8);  // autoreleased NSString
id new_string(std::string_view utf8);   // +1 NSString
std::string string_value(id s);         // UTF-8 text of an NSString (empty for nil)
id new_number_unsigned(unsigned long long v);
id new_array(const std::vector<id>& objects);  // +1 NSArray, retains the elements
std::vector<id> array_elements(id array);      // not retained
id new_dictionary(const std::vector<std::pair<id, id>>& entries);  // +1, retains keys and values
id new_url(std::string_view text);             // +1 NSURL, no validation
id new_data_no_copy(const void* bytes, std::size_t length);  // +1 NSData
id new_notification(id name, id object);       // +1 NSNotification
id new_uuid(const CFUUIDBytes& bytes);          // +1 CFUUID

// Events (event.cpp).
struct EventData {
  NSEventType type = 0;
  NSPoint location{};  // in the window when `window` is set, else on the screen
  NSEventModifierFlags modifier_flags = 0;
  NSTimeInterval timestamp = 0;
  NSInteger window_number = 0;
  id window = nullptr;  // retained by the event
  id characters = nullptr;  // retained
  id characters_ignoring_modifiers = nullptr;  // retained
  bool is_repeat = false;
  unsigned short key_code = 0;
  CGFloat delta_x = 0, delta_y = 0, delta_z = 0;
  NSInteger button_number = 0;
  NSInteger click_count = 0;
  NSInteger event_number = 0;
  float pressure = 0;
  NSInteger stage = 0;
  short subtype = 0;
  NSInteger data1 = 0, data2 = 0;
  CGFloat scrolling_delta_x = 0, scrolling_delta_y = 0;
  bool precise = false;
  NSEventPhase phase = 0, momentum_phase = 0;
};
id new_event(const EventData& data);  // +1 NSEvent; retains the window and texts
// The pointer and the mouse buttons as NSEvent reports them.
NSPoint mouse_location_now();
void set_mouse_location_now(NSPoint p);
NSUInteger pressed_buttons_now();
void set_pressed_buttons_now(NSUInteger bits);

// Windows (window.cpp).
std::vector<id> window_list();  // windows alive and not closed, in creation order; not retained
id key_window_now();
id window_with_number(NSInteger number);
void reset_windows();
// The input context made for `client` (the latest), or nil.
id input_context_of(id client);
// The input method's handling of a key press for a client: YES when it took the key.
bool input_method_handle(id client, id event);
// Tells every window on `screen` that its backing properties changed.
void screen_scale_changed(id screen);
// Full screen (fullscreen.cpp): NSWindow's toggle and the animation's state.
void declare_window_fullscreen(Class cls);
void window_fullscreen_forget(id window);
// Whether the window is between the start and the end of a full-screen
// animation, entering or leaving.
bool window_in_fullscreen_transition(id window);

// Drawing (drawing.cpp): views record what they draw while displayed.
void drawing_begin(id view);
void drawing_end(id view);
void drawing_forget(id view);  // a view is going away
std::vector<driver::DrawOp> dock_tile_ops(id tile);
int dock_tile_displays(id tile);
std::vector<driver::DrawOp> view_ops(id view);
id new_dock_tile();                 // +1
id new_image(NSSize size);          // +1 NSImage

// Displays (displays.cpp).
id screen_for_rect(NSRect frame);   // the NSScreen holding most of `frame`, or nil; not retained
id main_screen_now();               // not retained; nil without screens
// The application (application.cpp).
void dispatch_app_events_until_idle(int& dispatched);
std::size_t queued_event_count();
driver::AppRecord application_record_now();

// Whether the calling thread is the process's main thread.
bool on_main_thread();

// Each part declares its built-in classes; ensure_builtins calls them in order.
void declare_foundation_classes();
void declare_notification_classes();
void declare_core_foundation_classes();
void declare_run_loop_classes();
void declare_event_classes();
void declare_application_classes();
void declare_window_classes();
void declare_drawing_classes();
void declare_display_classes();
void declare_text_input_classes();
void declare_appearance_classes();
void declare_dragging_classes();
void declare_attributed_string_classes();
void declare_cursor_classes();

std::string normalise_types(const char* types);

// Pieces that reset() clears, each owned by its part.
void reset_run_loops();
void reset_dispatch();
void reset_application();
void reset_displays();
void reset_text_input();
void reset_drawing();
void reset_notifications();
void reset_appearance();
void reset_system_root();
// A path of the system's own files, read under the driver's system root.
std::string system_path(const std::string& path);

}  // namespace macsim
