// The driver API of macsim/driver.hpp: what tests do to the stand-in.
#include "macsim/driver.hpp"

#include <deque>

#include "macsim/clock.hpp"
#include "macsim/internal.hpp"
#include "macsim/run_loop.hpp"

namespace macsim::driver {

namespace {

id require_app(const char* what) {
  // Fatal, naming the calling entry point, when no shared application exists.
  if (NSApp == nullptr) fatal(std::string(what) + ": there is no shared application");
  return NSApp;
}

// Seconds from the clock's uptime, virtual or real: 1,500,000,000 ns gives 1.5.
NSTimeInterval event_time() { return static_cast<double>(clock::uptime_ns()) / 1e9; }

// A nil window gives window number 0.
NSInteger number_of(id window) { return window == nullptr ? 0 : ns::window::window_number(window); }

// Window coordinates to screen coordinates, for the pointer position.
NSPoint to_screen(NSPoint p, id window) {
  if (window == nullptr) return p;
  NSRect f = ns::window::frame(window);
  // Adds the window frame's origin: a point (10, 20) in a window whose frame origin is (100, 200)
  // gives (110, 220). With no window, the point is returned unchanged.
  return {f.origin.x + p.x, f.origin.y + p.y};
}

void post(const EventData& d) {
  // The pool drains what is autoreleased while posting, and the reference from new_event is
  // dropped once the event is posted.
  objc::AutoreleasePool pool;
  id e = new_event(d);
  post_event(e);
  objc_release(e);
}

EventData key_event(NSEventType type, unsigned short key_code, const std::string& characters,
                    const std::string& ignoring, NSUInteger flags, bool repeat, id window) {
  EventData d;
  d.type = type;
  d.key_code = key_code;
  d.modifier_flags = flags;
  d.is_repeat = repeat;
  d.window = window;
  d.window_number = number_of(window);
  d.timestamp = event_time();
  // key_down and key_up wrap this in their own pool, so these strings live until the event is
  // posted.
  d.characters = make_string(characters);
  d.characters_ignoring_modifiers = make_string(ignoring);
  return d;
}

EventData mouse_event(NSEventType type, NSPoint location, id window, NSUInteger flags) {
  EventData d;
  d.type = type;
  d.location = location;
  d.window = window;
  d.window_number = number_of(window);
  d.modifier_flags = flags;
  d.timestamp = event_time();
  return d;
}

// Steps from set_idle_script, run one per idle callback.
std::deque<std::function<void()>> g_script;

}  // namespace

void reset() {
  // The built-in classes are declared before every subsystem is reset. The idle script is then
  // cleared, and the clock goes back to real time.
  ensure_builtins();
  reset_application();
  reset_windows();
  reset_dispatch();
  reset_run_loops();
  reset_notifications();
  reset_appearance();
  reset_system_root();
  reset_displays();
  reset_text_input();
  reset_drawing();
  g_script.clear();
  clock::use_real();
}

long live_objects() { return live_object_count(); }
long autoreleased_without_pool() { return no_pool_autorelease_count(); }

void use_virtual_clock(double absolute) { clock::use_virtual(absolute); }
void use_real_clock() { clock::use_real(); }
bool clock_is_virtual() { return clock::is_virtual(); }
double now() { return clock::absolute(); }
std::uint64_t uptime_nanoseconds() { return clock::uptime_ns(); }

void advance_clock(double seconds) {
  if (!clock::is_virtual()) fatal("advance_clock needs the virtual clock");
  // Run loop timers are re-armed only when clock::advance reports true.
  if (clock::advance(seconds)) runloop::rearm_all();
}

int run_until_idle(CFRunLoopMode mode) {
  int before = static_cast<int>(runloop::stats().turns);
  // 1e300 acts as no timeout, and the return value is the number of turns made during the call.
  runloop::run(runloop::main_loop(), runloop::mode_name(mode), 1e300, false, runloop::IdleMode::UntilIdle);
  return static_cast<int>(runloop::stats().turns) - before;
}

void run_turn(CFRunLoopMode mode) {
  runloop::run(runloop::main_loop(), runloop::mode_name(mode), 1e300, false, runloop::IdleMode::OneTurn);
}

int run_app_until_idle() {
  int dispatched = 0;
  dispatch_app_events_until_idle(dispatched);
  return dispatched;
}

void set_idle_handler(IdleHandler handler) { runloop::set_idle_handler(std::move(handler)); }

void set_idle_script(std::vector<std::function<void()>> steps) {
  g_script.assign(steps.begin(), steps.end());
  // The handler returns true while steps remain and false once the list is empty. Each step is
  // moved out and popped before it runs, so a step that calls set_idle_script again replaces only
  // the remaining steps.
  runloop::set_idle_handler([] {
    if (g_script.empty()) return false;
    auto step = std::move(g_script.front());
    g_script.pop_front();
    step();
    return true;
  });
}

void set_stall_limit(double seconds) { runloop::set_stall_limit(seconds); }

void stop_application() {
  id app = require_app("stop_application");
  objc::AutoreleasePool pool;
  ns::app::stop(app, nullptr);
  // After the stop, an application-defined event is posted at the front, so the event loop
  // receives one more event and can act on the stop.
  ns::app::post_event(app, ns::event::other_event(NSEventTypeApplicationDefined, {0, 0}, 0, 0, 0, nullptr, 0, 0, 0),
                      YES);
}

RunLoopStats stats() { return runloop::stats(); }
void reset_stats() { runloop::reset_stats(); }
std::size_t pending_main_queue_items() { return mainqueue::size(); }

void key_down(unsigned short key_code, const std::string& characters, const std::string& ignoring,
              NSUInteger modifier_flags, bool is_repeat, id window) {
  objc::AutoreleasePool pool;
  post(key_event(NSEventTypeKeyDown, key_code, characters, ignoring, modifier_flags, is_repeat, window));
}

void key_up(unsigned short key_code, const std::string& characters, const std::string& ignoring,
            NSUInteger modifier_flags, id window) {
  objc::AutoreleasePool pool;
  post(key_event(NSEventTypeKeyUp, key_code, characters, ignoring, modifier_flags, false, window));
}

void flags_changed(unsigned short key_code, NSUInteger modifier_flags, id window) {
  EventData d;
  d.type = NSEventTypeFlagsChanged;
  d.key_code = key_code;
  d.modifier_flags = modifier_flags;
  d.window = window;
  d.window_number = number_of(window);
  d.timestamp = event_time();
  post(d);
}

void mouse_move(NSPoint location, CGFloat delta_x, CGFloat delta_y, id window, NSUInteger modifier_flags) {
  NSUInteger held = pressed_buttons_now();
  NSEventType type = NSEventTypeMouseMoved;
  // Bit 0 of the held buttons is the left button and bit 1 the right, and the left button wins.
  // Held 3 gives LeftMouseDragged, and held 4 gives OtherMouseDragged.
  if ((held & 1) != 0) {
    type = NSEventTypeLeftMouseDragged;
  } else if ((held & 2) != 0) {
    type = NSEventTypeRightMouseDragged;
  } else if (held != 0) {
    type = NSEventTypeOtherMouseDragged;
  }
  EventData d = mouse_event(type, location, window, modifier_flags);
  d.delta_x = delta_x;
  d.delta_y = delta_y;
  // The pointer location is stored in screen coordinates before the event is posted.
  set_mouse_location_now(to_screen(location, window));
  post(d);
}

void mouse_down(NSInteger button, NSPoint location, id window, NSInteger click_count, NSUInteger modifier_flags) {
  // Button 0 is left, 1 is right, and any other number is "other".
  NSEventType type = button == 0 ? NSEventTypeLeftMouseDown
                     : button == 1 ? NSEventTypeRightMouseDown
                                   : NSEventTypeOtherMouseDown;
  EventData d = mouse_event(type, location, window, modifier_flags);
  d.button_number = button;
  d.click_count = click_count;
  d.pressure = 1.0f;
  set_mouse_location_now(to_screen(location, window));
  // Sets the button's bit in the held mask; button 2 sets 4. mouse_up clears it again.
  set_pressed_buttons_now(pressed_buttons_now() | (NSUInteger{1} << button));
  post(d);
}

void mouse_up(NSInteger button, NSPoint location, id window, NSUInteger modifier_flags) {
  NSEventType type = button == 0 ? NSEventTypeLeftMouseUp
                     : button == 1 ? NSEventTypeRightMouseUp
                                   : NSEventTypeOtherMouseUp;
  EventData d = mouse_event(type, location, window, modifier_flags);
  d.button_number = button;
  // The up event always carries click count 1, whatever count the matching down had.
  d.click_count = 1;
  set_mouse_location_now(to_screen(location, window));
  set_pressed_buttons_now(pressed_buttons_now() & ~(NSUInteger{1} << button));
  post(d);
}

void click(NSInteger button, NSPoint location, id window, NSUInteger modifier_flags) {
  mouse_down(button, location, window, 1, modifier_flags);
  mouse_up(button, location, window, modifier_flags);
}

namespace {
EventData scroll_data(CGFloat delta_x, CGFloat delta_y, bool precise, NSEventPhase phase, NSPoint location,
                      id window, NSUInteger modifier_flags) {
  EventData d = mouse_event(NSEventTypeScrollWheel, location, window, modifier_flags);
  // The same deltas fill both the scrolling and the plain delta fields.
  d.scrolling_delta_x = delta_x;
  d.scrolling_delta_y = delta_y;
  d.delta_x = delta_x;
  d.delta_y = delta_y;
  d.precise = precise;
  d.phase = phase;
  return d;
}
}  // namespace

id scroll_event(CGFloat delta_x, CGFloat delta_y, bool precise, NSEventPhase phase, NSPoint location, id window,
                NSUInteger modifier_flags) {
  // Returned autoreleased and not posted.
  return objc_autorelease(new_event(scroll_data(delta_x, delta_y, precise, phase, location, window, modifier_flags)));
}

id pressure_event(float pressure, NSInteger stage, NSPoint location, id window, NSUInteger modifier_flags) {
  EventData d = mouse_event(NSEventTypePressure, location, window, modifier_flags);
  d.pressure = pressure;
  d.stage = stage;
  return objc_autorelease(new_event(d));
}

void scroll(CGFloat delta_x, CGFloat delta_y, bool precise, NSEventPhase phase, NSPoint location, id window,
            NSUInteger modifier_flags) {
  post(scroll_data(delta_x, delta_y, precise, phase, location, window, modifier_flags));
}

void post_event(id event, bool at_start) {
  id app = require_app("post_event");
  ns::app::post_event(app, event, at_start ? YES : NO);
}

std::size_t queued_events() { return queued_event_count(); }

void open_urls(const std::vector<std::string>& urls) {
  id app = require_app("open_urls");
  objc::AutoreleasePool pool;
  id delegate = ns::app::delegate(app);
  SEL sel = objc::sel<"application:openURLs:">();
  // Nothing is sent when there is no delegate or it lacks the method.
  if (delegate == nullptr || !ns::object::responds_to_selector(delegate, sel)) return;
  std::vector<id> objects;
  // The URLs and the array are autoreleased and drained by the pool after the callback.
  for (const auto& u : urls) objects.push_back(objc_autorelease(new_url(u)));
  id array = objc_autorelease(new_array(objects));
  msg_send<void>(delegate, sel, app, array);
}

bool continue_user_activity(const std::string& activity_type, std::optional<std::string> webpage_url) {
  id app = require_app("continue_user_activity");
  objc::AutoreleasePool pool;
  id delegate = ns::app::delegate(app);
  if (delegate == nullptr) return false;
  id type = make_string(activity_type);
  SEL will = objc::sel<"application:willContinueUserActivityWithType:">();
  // The will-continue message is optional, and its answer is ignored.
  if (ns::object::responds_to_selector(delegate, will)) msg_send<BOOL>(delegate, will, app, type);
  SEL go = objc::sel<"application:continueUserActivity:restorationHandler:">();
  if (!ns::object::responds_to_selector(delegate, go)) return false;
  id activity = ns::user_activity::init_with_activity_type(ns::object::alloc(objc::cls<"NSUserActivity">()), type);
  objc_autorelease(activity);
  if (webpage_url) ns::user_activity::set_webpage_url(activity, objc_autorelease(new_url(*webpage_url)));
  // The restoration handler is passed as nil.
  return msg_send<BOOL>(delegate, go, app, activity, nil);
}

bool click_dock_icon() {
  id app = require_app("click_dock_icon");
  objc::AutoreleasePool pool;
  bool visible = false;
  // The flag is true if any window in the list is visible.
  for (id w : window_list()) visible = visible || ns::window::is_visible(w);
  id delegate = ns::app::delegate(app);
  SEL sel = objc::sel<"applicationShouldHandleReopen:hasVisibleWindows:">();
  // Without a delegate answering the message, the result is true.
  if (delegate == nullptr || !ns::object::responds_to_selector(delegate, sel)) return true;
  return msg_send<BOOL>(delegate, sel, app, BOOL{visible});
}

void post_distributed_notification(const std::string& name) {
  objc::AutoreleasePool pool;
  // Posted on the distributed centre with no object.
  ns::notification_center::post_notification_name(ns::notification_center::default_distributed_center(),
                                                  make_string(name), nullptr);
}

AppRecord application_record() { return application_record_now(); }

std::vector<DrawOp> dock_tile_drawing() {
  id app = require_app("dock_tile_drawing");
  // Returns the ops recorded at the dock tile's latest display, copied.
  return dock_tile_ops(ns::app::dock_tile(app));
}

int dock_tile_display_count() {
  id app = require_app("dock_tile_display_count");
  return dock_tile_displays(ns::app::dock_tile(app));
}

std::vector<DrawOp> view_drawing(id view) { return view_ops(view); }

}  // namespace macsim::driver
