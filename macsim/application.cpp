// NSResponder and NSApplication: the shared application, its event queue (a
// port source of the main run loop), `run`, `stop:`, `postEvent:atStart:`,
// `sendEvent:`, launching, termination, activation and the dock tile.
#include <cstdlib>
#include <deque>
#include <mutex>

#include "macsim/internal.hpp"
#include "macsim/run_loop.hpp"

extern "C" {
id NSApp = nullptr;
}

namespace macsim {

namespace {

Class g_responder, g_application;

struct ResponderData {
  id next = nullptr;  // not retained
};
StateSlot<ResponderData> g_responder_state;

struct AppData {
  id delegate = nullptr;  // not retained
  std::mutex queue_lock;
  std::deque<id> queue;  // retained events
  id port = nullptr;     // the event port source (+1)
  CFRunLoopObserverRef pool_entry = nullptr;
  CFRunLoopObserverRef pool_exit = nullptr;
  std::vector<void*> run_loop_pools;
  bool launched = false;
  bool running = false;
  id current_event = nullptr;  // retained
  NSApplicationActivationPolicy policy = NSApplicationActivationPolicyRegular;
  bool active = false;
  int activations = 0;
  bool hidden = false;
  NSApplicationPresentationOptions presentation = 0;
  NSInteger attention_requests = 0;
  id dock_tile = nullptr;  // retained
  id icon = nullptr;       // retained
};
StateSlot<AppData> g_app_state;

AppData& app(id self) { return g_app_state.of(self); }

// Event handlers that pass the event up the responder chain when not overridden.
constexpr const char* kForwarded[] = {
    "keyDown:",        "keyUp:",          "flagsChanged:",      "mouseDown:",         "mouseUp:",
    "rightMouseDown:", "rightMouseUp:",   "otherMouseDown:",    "otherMouseUp:",      "mouseMoved:",
    "mouseDragged:",   "rightMouseDragged:", "otherMouseDragged:", "scrollWheel:",    "mouseEntered:",
    "mouseExited:",    "pressureChangeWithEvent:", "cursorUpdate:"};

void forward(id self, SEL sel, id event) {
  id next = g_responder_state.of(self).next;
  if (next != nullptr) msg_send<void>(next, sel, event);
}

void declare_responder(Class cls) {
  g_responder_state.add_to(cls, "_responder");
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    g_responder_state.destroy(self);
    super_dealloc(self, g_responder);
  });
  objc::add_method(cls, "nextResponder", +[](id self, SEL) { return g_responder_state.of(self).next; });
  objc::add_method(cls, "setNextResponder:", +[](id self, SEL, id next) { g_responder_state.of(self).next = next; });
  objc::add_method(cls, "acceptsFirstResponder", +[](id, SEL) -> BOOL { return NO; });
  objc::add_method(cls, "becomeFirstResponder", +[](id, SEL) -> BOOL { return YES; });
  objc::add_method(cls, "resignFirstResponder", +[](id, SEL) -> BOOL { return YES; });
  for (const char* name : kForwarded) objc::add_method(cls, name, &forward);
}

bool responds(id object, SEL sel) { return object != nullptr && class_respondsToSelector(object_getClass(object), sel); }

void notify_delegate(id self, SEL sel, id name) {
  id n = new_notification(name, self);
  id delegate = app(self).delegate;
  if (responds(delegate, sel)) msg_send<void>(delegate, sel, n);
  ns::notification_center::post_notification_name(ns::notification_center::default_center(), name, self);
  objc_release(n);
}

void finish_launching(id self) {
  AppData& d = app(self);
  if (d.launched) return;
  d.launched = true;
  objc::AutoreleasePool pool;
  notify_delegate(self, objc::sel<"applicationWillFinishLaunching:">(),
                  make_string("NSApplicationWillFinishLaunchingNotification"));
  notify_delegate(self, objc::sel<"applicationDidFinishLaunching:">(), NSApplicationDidFinishLaunchingNotification);
}

// The next queued event (autoreleased), or nil.
id take_event(id self) {
  AppData& d = app(self);
  std::lock_guard lock(d.queue_lock);
  if (d.queue.empty()) return nullptr;
  id e = d.queue.front();
  d.queue.pop_front();
  return objc_autorelease(e);
}

// The next event, turning the main run loop until one arrives; with
// until_idle, nil once the loop has nothing more to do.
id next_event(id self, bool until_idle) {
  for (;;) {
    if (id e = take_event(self)) return e;
    auto r = runloop::run(runloop::main_loop(), "kCFRunLoopDefaultMode", 1e300, true,
                          until_idle ? runloop::IdleMode::UntilIdle : runloop::IdleMode::Sleep);
    if (r == runloop::kRunWentIdle) return take_event(self);
    if (r == kCFRunLoopRunStopped && until_idle) return take_event(self);
  }
}

void set_current_event(id self, id event) {
  AppData& d = app(self);
  objc_retain(event);
  objc_release(d.current_event);
  d.current_event = event;
}

// The loop of `run`: events one by one until stop: (or, until_idle, until the
// run loop has nothing more to do). Answers the number of events dispatched.
int event_loop(id self, bool until_idle) {
  AppData& d = app(self);
  // Running before launching finishes: the delegate's
  // applicationDidFinishLaunching: already runs inside the event loop, so a
  // stop: sent from it ends this run before any event is taken.
  d.running = true;
  finish_launching(self);
  int dispatched = 0;
  while (d.running) {
    objc::AutoreleasePool pool;
    id event = next_event(self, until_idle);
    if (event == nullptr) {
      if (until_idle) break;
      continue;
    }
    set_current_event(self, event);
    msg_send<void>(self, objc::sel<"sendEvent:">(), event);
    ++dispatched;
  }
  d.running = false;
  return dispatched;
}

void post(id self, id event, bool at_start) {
  AppData& d = app(self);
  objc_retain(event);
  {
    std::lock_guard lock(d.queue_lock);
    if (at_start) {
      d.queue.push_front(event);
    } else {
      d.queue.push_back(event);
    }
  }
  runloop::signal_port_source(d.port);
}

// The pools the application keeps around each run of the main run loop and
// each of its sleeps, as the platform's application object does.
void pool_observer(CFRunLoopObserverRef, CFRunLoopActivity activity, void* info) {
  auto* d = static_cast<AppData*>(info);
  if (activity == kCFRunLoopEntry) {
    d->run_loop_pools.push_back(objc_autoreleasePoolPush());
    return;
  }
  if (d->run_loop_pools.empty()) return;
  void* token = d->run_loop_pools.back();
  d->run_loop_pools.pop_back();
  objc_autoreleasePoolPop(token);
  if (activity == kCFRunLoopBeforeWaiting) d->run_loop_pools.push_back(objc_autoreleasePoolPush());
}

bool is_key_type(NSEventType t) {
  return t == NSEventTypeKeyDown || t == NSEventTypeKeyUp || t == NSEventTypeFlagsChanged;
}

void declare_application(Class cls) {
  g_app_state.add_to(cls, "_application");
  objc::add_method(meta(cls), "sharedApplication", +[](id self, SEL) {
    if (NSApp == nullptr) {
      if (!on_main_thread()) fatal("the shared application must be made on the main thread");
      id a = msg_send<id>(self, objc::sel<"alloc">());
      NSApp = msg_send<id>(a, objc::sel<"init">());
    }
    return NSApp;
  });
  objc::add_method(cls, "init", +[](id self, SEL) {
    self = msg_send_super<id>(self, g_responder, objc::sel<"init">());
    AppData& d = app(self);
    CFRunLoopRef main = CFRunLoopGetMain();
    CFRunLoopAddCommonMode(main, id_to_cfstring(NSEventTrackingRunLoopMode));
    CFRunLoopAddCommonMode(main, id_to_cfstring(NSModalPanelRunLoopMode));
    d.port = runloop::make_port_source(0, [] {});
    CFRunLoopAddSource(main, reinterpret_cast<CFRunLoopSourceRef>(d.port), kCFRunLoopCommonModes);
    CFRunLoopObserverContext context{};
    context.info = &d;
    // The pool opens before any other entry observer and drains after every
    // other before-waiting or exit observer short of the extremes, which are
    // left to the code the application runs (the shell's passes sit there).
    d.pool_entry = CFRunLoopObserverCreate(/*allocator=*/nullptr, kCFRunLoopEntry, /*repeats=*/true,
                                           /*order=*/-2147483647, pool_observer, &context);
    d.pool_exit = CFRunLoopObserverCreate(/*allocator=*/nullptr, kCFRunLoopBeforeWaiting | kCFRunLoopExit,
                                          /*repeats=*/true, /*order=*/2147483647, pool_observer, &context);
    CFRunLoopAddObserver(main, d.pool_entry, kCFRunLoopCommonModes);
    CFRunLoopAddObserver(main, d.pool_exit, kCFRunLoopCommonModes);
    return self;
  });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    if (AppData* d = g_app_state.peek(self)) {
      CFRunLoopObserverInvalidate(d->pool_entry);
      CFRunLoopObserverInvalidate(d->pool_exit);
      CFRelease(d->pool_entry);
      CFRelease(d->pool_exit);
      CFRunLoopSourceInvalidate(reinterpret_cast<CFRunLoopSourceRef>(d->port));
      objc_release(d->port);
      for (id e : d->queue) objc_release(e);
      objc_release(d->current_event);
      objc_release(d->dock_tile);
      objc_release(d->icon);
    }
    g_app_state.destroy(self);
    if (NSApp == self) NSApp = nullptr;
    super_dealloc(self, g_application);
  });
  objc::add_method(cls, "delegate", +[](id self, SEL) { return app(self).delegate; });
  objc::add_method(cls, "setDelegate:", +[](id self, SEL, id delegate) { app(self).delegate = delegate; });
  objc::add_method(cls, "finishLaunching", +[](id self, SEL) { finish_launching(self); });
  objc::add_method(cls, "run", +[](id self, SEL) {
    if (!on_main_thread()) fatal("-[NSApplication run] off the main thread");
    event_loop(self, false);
  });
  objc::add_method(cls, "isRunning", +[](id self, SEL) -> BOOL { return app(self).running; });
  objc::add_method(cls, "stop:", +[](id self, SEL, id) { app(self).running = false; });
  objc::add_method(cls, "terminate:", +[](id self, SEL, id) {
    id delegate = app(self).delegate;
    if (responds(delegate, objc::sel<"applicationShouldTerminate:">())) {
      auto reply = msg_send<NSUInteger>(delegate, objc::sel<"applicationShouldTerminate:">(), self);
      if (reply != NSTerminateNow) return;
    }
    notify_delegate(self, objc::sel<"applicationWillTerminate:">(), NSApplicationWillTerminateNotification);
    std::exit(0);
  });
  objc::add_method(cls, "postEvent:atStart:", +[](id self, SEL, id event, BOOL at_start) { post(self, event, at_start); });
  objc::add_method(cls, "currentEvent", +[](id self, SEL) { return app(self).current_event; });
  // Key events go to the key window, everything with a window to that window;
  // defined events (application, system, app-kit, periodic) stop here, and so
  // does a key-up while Command is held: the platform's dispatch treats it as
  // the end of a key equivalent and hands it to no window.
  objc::add_method(cls, "sendEvent:", +[](id, SEL, id event) {
    NSEventType type = ns::event::type(event);
    if (type == NSEventTypeApplicationDefined || type == NSEventTypeAppKitDefined ||
        type == NSEventTypeSystemDefined || type == NSEventTypePeriodic) {
      return;
    }
    if (type == NSEventTypeKeyUp && (ns::event::modifier_flags(event) & NSEventModifierFlagCommand) != 0) return;
    id target = is_key_type(type) ? key_window_now() : ns::event::window(event);
    if (target != nullptr) msg_send<void>(target, objc::sel<"sendEvent:">(), event);
  });
  objc::add_method(cls, "windows", +[](id, SEL) { return objc_autorelease(new_array(window_list())); });
  objc::add_method(cls, "keyWindow", +[](id, SEL) { return key_window_now(); });
  objc::add_method(cls, "mainWindow", +[](id, SEL) { return key_window_now(); });
  objc::add_method(cls, "setActivationPolicy:", +[](id self, SEL, NSInteger policy) -> BOOL {
    if (policy < 0 || policy > 2) return NO;
    app(self).policy = policy;
    return YES;
  });
  objc::add_method(cls, "activationPolicy", +[](id self, SEL) { return app(self).policy; });
  objc::add_method(cls, "activateIgnoringOtherApps:", +[](id self, SEL, BOOL) {
    app(self).active = true;
    ++app(self).activations;
  });
  objc::add_method(cls, "isActive", +[](id self, SEL) -> BOOL { return app(self).active; });
  objc::add_method(cls, "hide:", +[](id self, SEL, id) { app(self).hidden = true; });
  objc::add_method(cls, "unhide:", +[](id self, SEL, id) { app(self).hidden = false; });
  objc::add_method(cls, "isHidden", +[](id self, SEL) -> BOOL { return app(self).hidden; });
  objc::add_method(cls, "presentationOptions", +[](id self, SEL) { return app(self).presentation; });
  objc::add_method(cls, "setPresentationOptions:",
                   +[](id self, SEL, NSUInteger options) { app(self).presentation = options; });
  objc::add_method(cls, "requestUserAttention:",
                   +[](id self, SEL, NSUInteger) { return ++app(self).attention_requests; });
  objc::add_method(cls, "dockTile", +[](id self, SEL) {
    AppData& d = app(self);
    if (d.dock_tile == nullptr) d.dock_tile = new_dock_tile();
    return d.dock_tile;
  });
  objc::add_method(cls, "applicationIconImage", +[](id self, SEL) {
    AppData& d = app(self);
    if (d.icon == nullptr) d.icon = new_image(NSSize{128, 128});
    return d.icon;
  });
}

}  // namespace

void declare_application_classes() {
  g_responder = declare_class("NSResponder", lookup_class("NSObject"), declare_responder);
  g_application = declare_class("NSApplication", g_responder, declare_application);
}

void dispatch_app_events_until_idle(int& dispatched) {
  if (NSApp == nullptr) fatal("run_app_until_idle: there is no shared application");
  dispatched = event_loop(NSApp, true);
}

void reset_application() {
  id a = NSApp;
  if (a == nullptr) return;
  NSApp = nullptr;
  objc_release(a);
}

std::size_t queued_event_count() {
  if (NSApp == nullptr) return 0;
  AppData& d = app(NSApp);
  std::lock_guard lock(d.queue_lock);
  return d.queue.size();
}

driver::AppRecord application_record_now() {
  driver::AppRecord r;
  if (NSApp == nullptr) return r;
  AppData& d = app(NSApp);
  r.finished_launching = d.launched;
  r.active = d.active;
  r.activations = d.activations;
  r.activation_policy = d.policy;
  r.hidden = d.hidden;
  return r;
}

}  // namespace macsim
