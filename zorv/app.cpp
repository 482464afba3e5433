/*
 * Builds two Objective-C classes at run time, each once per process inside a function-local
 * static: an NSApplication subclass whose sendEvent: turns pointer input into queued device
 * events, and an NSResponder subclass used as the application delegate, which forwards launch,
 * termination, opened URLs, web activities and reopens to AppState. The delegate owns a heap
 * AppDelegateState through its auxState instance variable: new creates it and dealloc deletes it.
 * DelegateStateBorrow marks that state as in use. did_finish_launching and set_dock_visibility
 * each take a borrow, so a borrow must be released before a call that takes another.
 */
#include "zorv/app.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "zorv/app_state.hpp"
#include "zorv/bridge/bridge.hpp"

namespace zorv {

namespace {

// Registration at most once per process. A name clash or a method that
// cannot be added is a broken invariant.
void must_add(BOOL added, const char* what) {
  if (!added) panic(std::string("could not add ") + what + " to a shell class");
}

Class allocate_class(Class superclass, const char* name) {
  Class cls = objc_allocateClassPair(superclass, name, /*extra_bytes=*/0);
  if (cls == nullptr) panic(std::string("could not declare the class ") + name);
  return cls;
}

// ---------------------------------------------------------------------------
// ZorvApp

void queue_device_events_for(id event, NSEventType type) {
  // Collects the device events for one AppKit event and queues them together. Drags count as
  // motion. Axis 0 is x and axis 1 is y, and a zero delta is dropped: dx 3, dy 0 gives Motion{0,
  // 3} and MouseMotion{3, 0}.
  std::deque<QueuedEvent> events;
  auto device = [&events](DeviceEvent e) {
    events.emplace_back(StaticEvent::DeviceEvent{DeviceId::dummy(), std::move(e)});
  };
  switch (type) {
    case NSEventTypeMouseMoved:
    case NSEventTypeLeftMouseDragged:
    case NSEventTypeRightMouseDragged:
    case NSEventTypeOtherMouseDragged: {
      const double dx = ns::event::delta_x(event);
      const double dy = ns::event::delta_y(event);
      if (dx != 0) device(DeviceEvent::Motion{0, dx});
      if (dy != 0) device(DeviceEvent::Motion{1, dy});
      if (dx != 0 || dy != 0) device(DeviceEvent::MouseMotion{{dx, dy}});
      break;
    }
    case NSEventTypeLeftMouseDown:
    case NSEventTypeRightMouseDown:
    case NSEventTypeOtherMouseDown:
      device(DeviceEvent::Button{static_cast<std::uint32_t>(ns::event::button_number(event)), ElementState::Pressed});
      break;
    case NSEventTypeLeftMouseUp:
    case NSEventTypeRightMouseUp:
    case NSEventTypeOtherMouseUp:
      device(DeviceEvent::Button{static_cast<std::uint32_t>(ns::event::button_number(event)), ElementState::Released});
      break;
    default:
      break;
  }
  if (!events.empty()) AppState::queue_events(std::move(events));
}

void app_send_event(id self, SEL cmd, id event) {
  const NSEventType type = ns::event::type(event);
  const NSEventModifierFlags flags = ns::event::modifier_flags(event);
  // AppKit never delivers key-up with Command held to the view; give it to
  // the key window directly and skip the normal dispatch.
  if (type == NSEventTypeKeyUp && (flags & NSEventModifierFlagCommand) != 0) {
    id key_window = ns::app::key_window(self);
    if (key_window != nullptr) ns::window::send_event(key_window, event);
    return;
  }
  // The device events are queued before the event goes on to the superclass's sendEvent:, which
  // still dispatches it as usual.
  queue_device_events_for(event, type);
  msg_send_super<void>(self, ns::object::superclass_of(self), cmd, event);
}

// ---------------------------------------------------------------------------
// ZorvAppDelegateParent

AppDelegateState*& aux_state(id delegate) { return objc::ivar<AppDelegateState*>(delegate, "auxState"); }

// Installed on the metaclass, so this is the class method new. It gives each instance made through
// it its own state.
id delegate_new(id cls, SEL) {
  id object = ns::object::init(ns::object::alloc(reinterpret_cast<Class>(cls)));
  aux_state(object) = new AppDelegateState();
  return object;
}

void delegate_dealloc(id self, SEL cmd) {
  // The instance variable is set to null before the delete, and then NSResponder's dealloc runs.
  delete std::exchange(aux_state(self), nullptr);
  msg_send_super<void>(self, objc::cls<"NSResponder">(), cmd);
}

void did_finish_launching(id self, SEL, id /*notification*/) {
  if (!ns::thread::is_main_thread()) panic("applicationDidFinishLaunching: must be called on the main thread");
  NSInteger policy;
  bool activate;
  bool dock_visible;
  {
    DelegateStateBorrow state(self);
    policy = state->activation_policy;
    activate = state->activate_ignoring_other_apps;
    dock_visible = state->dock_visibility;
  }
  id app = ns::app::shared_application();
  ns::app::set_activation_policy(app, policy);

  id windows = ns::array::object_enumerator(ns::app::windows(app));
  // Each visible window is made key and ordered front in turn, so the last visible one ends up
  // key.
  for (id window; (window = ns::enumerator::next_object(windows)) != nullptr;) {
    if (ns::window::is_visible(window)) ns::window::make_key_and_order_front(window, nil);
  }
  ns::app::activate_ignoring_other_apps(app, activate);
  if (!dock_visible) set_dock_visibility(self, false);
  // AppState is told only after the policy, the windows and the dock have been set up.
  AppState::finish_launching();
}

void will_terminate(id, SEL, id /*notification*/) { AppState::exit(); }

// Goes through the NSURL's absolute string and the WHATWG parser. A nil URL, a nil string or a
// parse failure each give none.
std::optional<util::Url> parse_ns_url(id ns_url) {
  if (ns_url == nullptr) return std::nullopt;
  id text = ns::url::absolute_string(ns_url);
  if (text == nullptr) return std::nullopt;
  return util::parse_url(ns::string::to_std(text));
}

// URLs that do not parse are dropped. The rest reach AppState in array order and in one call,
// which is made even when none remain.
void open_urls(id, SEL, id /*application*/, id urls) {
  std::vector<util::Url> parsed;
  const NSUInteger count = ns::array::count(urls);
  for (NSUInteger i = 0; i < count; ++i) {
    if (auto url = parse_ns_url(ns::array::object_at_index(urls, i))) parsed.push_back(std::move(*url));
  }
  AppState::open_urls(std::move(parsed));
}

BOOL will_continue_user_activity(id, SEL, id /*application*/, id type) {
  return ns::object::is_equal(type, NSUserActivityTypeBrowsingWeb);
}

// Returns YES only for a web-browsing activity whose webpage URL parses. That URL is then opened
// as a one-element list.
BOOL continue_user_activity(id, SEL, id /*application*/, id activity, id /*restoration_handler*/) {
  if (!ns::string::is_equal_to_string(ns::user_activity::activity_type(activity), NSUserActivityTypeBrowsingWeb)) {
    return NO;
  }
  auto url = parse_ns_url(ns::user_activity::webpage_url(activity));
  if (!url) return NO;
  std::vector<util::Url> urls;
  urls.push_back(std::move(*url));
  AppState::open_urls(std::move(urls));
  return YES;
}

BOOL should_handle_reopen(id, SEL, id /*application*/, BOOL has_visible_windows) {
  // The Reopen event is sent first. Returning the flag unchanged lets AppKit's default reopen
  // handling run only when there were visible windows.
  AppState::handle_nonuser_event(StaticEvent(StaticEvent::Reopen{has_visible_windows != NO}));
  return has_visible_windows;
}

BOOL supports_secure_restorable_state(id, SEL, id /*application*/) { return YES; }

}  // namespace

Class zorv_app_class() {
  // Static local initialization runs once, even when first calls happen at the same time, so the
  // class is declared and registered only once.
  static const Class cls = [] {
    Class c = allocate_class(objc::cls<"NSApplication">(), "ZorvApp");
    must_add(objc::add_method(c, "sendEvent:", &app_send_event), "sendEvent:");
    objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

Class zorv_app_delegate_class() {
  static const Class cls = [] {
    Class c = allocate_class(objc::cls<"NSResponder">(), "ZorvAppDelegateParent");
    must_add(objc::add_ivar<AppDelegateState*>(c, "auxState"), "auxState");
    // object_getClass of the class object is its metaclass, which is where class methods live.
    must_add(objc::add_method(object_getClass(reinterpret_cast<id>(c)), "new", &delegate_new), "new");
    must_add(objc::add_method(c, "dealloc", &delegate_dealloc), "dealloc");
    must_add(objc::add_method(c, "applicationDidFinishLaunching:", &did_finish_launching),
             "applicationDidFinishLaunching:");
    must_add(objc::add_method(c, "applicationWillTerminate:", &will_terminate), "applicationWillTerminate:");
    must_add(objc::add_method(c, "application:openURLs:", &open_urls), "application:openURLs:");
    must_add(objc::add_method(c, "application:willContinueUserActivityWithType:", &will_continue_user_activity),
             "application:willContinueUserActivityWithType:");
    must_add(objc::add_method(c, "application:continueUserActivity:restorationHandler:", &continue_user_activity),
             "application:continueUserActivity:restorationHandler:");
    must_add(objc::add_method(c, "applicationShouldHandleReopen:hasVisibleWindows:", &should_handle_reopen),
             "applicationShouldHandleReopen:hasVisibleWindows:");
    must_add(objc::add_method(c, "applicationSupportsSecureRestorableState:", &supports_secure_restorable_state),
             "applicationSupportsSecureRestorableState:");
    objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

DelegateStateBorrow::DelegateStateBorrow(id delegate) : state_(aux_state(delegate)) {
  // A second borrow while one is live panics instead of handing out the same state twice. The
  // destructor clears the flag.
  if (state_->borrowed) panic("already borrowed: the application delegate's state is in use");
  state_->borrowed = true;
}

DelegateStateBorrow::~DelegateStateBorrow() { state_->borrowed = false; }

void set_dock_visibility(id delegate, bool visible) {
  DelegateStateBorrow state(delegate);
  // A high part of 0 with kCurrentProcess as the low part names this process.
  const ProcessSerialNumber current{/*highLongOfPSN=*/0, /*lowLongOfPSN=*/kCurrentProcess};
  const Instant now = Instant::now();
  // The lock is held to the end of the function, across the transformation.
  auto last_show = state->last_dock_show.lock();
  if (visible) {
    *last_show = now;
    TransformProcessType(&current, kProcessTransformToForegroundApplication);
    return;
  }
  // The elapsed time counts in whole seconds: under one second is zero.
  if (*last_show && std::chrono::duration_cast<std::chrono::seconds>(now - **last_show).count() == 0) return;
  // Every window gets canHide set to NO before the process becomes a UI-element application.
  ns::array::for_each(ns::app::windows(ns::app::shared_application()),
                      [](id window) { ns::window::set_can_hide(window, NO); });
  TransformProcessType(&current, kProcessTransformToUIElementApplication);
}

}  // namespace zorv
