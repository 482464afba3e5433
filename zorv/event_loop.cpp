#include "zorv/event_loop.hpp"

#include <climits>

#include "zorv/app.hpp"
#include "zorv/bridge/bridge.hpp"

namespace zorv {

Instant Instant::now() { return Instant::from_nanos(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)); }

namespace loop_detail {

namespace {

void add_observer(CFRunLoopActivity activities, CFIndex order, CFRunLoopObserverCallBack callout, void* info) {
  CFRunLoopObserverContext context;
  context.info = info;
  CFRunLoopObserverRef observer = CFRunLoopObserverCreate(nullptr, activities, true, order, callout, &context);
  CFRunLoopAddObserver(CFRunLoopGetMain(), observer, kCFRunLoopCommonModes);
}

}  // namespace

Native create_loop() {
  Native native;
  native.panic_slot = std::make_shared<PanicSlot>();
  // The observers live as long as the process, and so does their context.
  auto* weak_slot = new std::weak_ptr<PanicSlot>(native.panic_slot);

  // The after-waiting pass runs before every other after-waiting observer;
  // the before-waiting pass after every other before-waiting observer.
  add_observer(kCFRunLoopAfterWaiting, LONG_MIN, &AppState::on_run_loop_after_waiting, weak_slot);
  add_observer(kCFRunLoopBeforeWaiting | kCFRunLoopExit, LONG_MAX, &AppState::on_run_loop_before_waiting,
               weak_slot);

  if (!ns::thread::is_main_thread()) panic("On macOS, `EventLoop` must be created on the main thread!");

  id app = ns::app::shared_application(zorv_app_class());
  native.delegate = ObjcRef::adopt(msg_send<id>(zorv_app_delegate_class(), objc::sel<"new">()));
  {
    objc::AutoreleasePool pool;
    ns::app::set_delegate(app, native.delegate.get());
  }
  return native;
}

void require_main_thread_for_run() {
  if (pthread_main_np() != 1) panic("On macOS, the event loop must be run on the main thread!");
}

RunScope::RunScope() : pool_(objc_autoreleasePoolPush()), app_(objc_retain(ns::app::shared_application())) {}

RunScope::~RunScope() {
  if (app_ != nullptr) objc_release(app_);
  if (pool_ != nullptr) objc_autoreleasePoolPop(pool_);
}

void RunScope::run() { ns::app::run(app_); }

void RunScope::finish() {
  objc_release(std::exchange(app_, nullptr));
  objc_autoreleasePoolPop(std::exchange(pool_, nullptr));
}

CFRunLoopSourceRef create_proxy_source() {
  CFRunLoopRef main_loop = CFRunLoopGetMain();
  CFRunLoopSourceContext context;
  context.perform = [](void*) {};
  CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, LONG_MAX - 1, &context);
  CFRunLoopAddSource(main_loop, source, kCFRunLoopCommonModes);
  CFRunLoopWakeUp(main_loop);
  return source;
}

void signal_proxy_source(CFRunLoopSourceRef source) {
  CFRunLoopSourceSignal(source);
  CFRunLoopWakeUp(CFRunLoopGetMain());
}

void release_proxy_source(CFRunLoopSourceRef source) { CFRelease(source); }

}  // namespace loop_detail

}  // namespace zorv
