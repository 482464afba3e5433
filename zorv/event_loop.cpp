#include "zorv/event_loop.hpp"

#include <climits>

#include "zorv/app.hpp"
#include "zorv/bridge/bridge.hpp"

namespace zorv {

Instant Instant::now() { return Instant::from_nanos(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)); }

namespace loop_detail {

namespace {

// Adds a repeating observer to the main run loop. The run loop keeps its own
// reference; the one from creation is given back on leaving.
void add_observer(CFRunLoopActivity activities, CFIndex order, CFRunLoopObserverCallBack callout, void* info) {
  CFRunLoopObserverContext context{};
  context.info = info;  // no retain, release or description callbacks: the slot reference outlives the loop
  const auto observer = cf::Owned<CFRunLoopObserverRef>::adopt(
      CFRunLoopObserverCreate(/*allocator=*/nullptr, activities, /*repeats=*/true, order, callout, &context));
  CFRunLoopAddObserver(CFRunLoopGetMain(), observer.get(), kCFRunLoopCommonModes);
}

}  // namespace

Native create_loop() {
  Native native;
  native.panic_slot = std::make_shared<PanicSlot>();
  // The observers live as long as the process, and so does their context.
  auto* weak_slot = new std::weak_ptr<PanicSlot>(native.panic_slot);

  // LONG_MIN, the lowest order there is: the after-waiting pass announces the
  // new batch before any other after-waiting observer runs.
  add_observer(kCFRunLoopAfterWaiting, /*order=*/LONG_MIN, &AppState::on_run_loop_after_waiting, weak_slot);
  // LONG_MAX, the highest: the before-waiting pass delivers what every other
  // before-waiting observer (AppKit's display and layout) left behind.
  add_observer(kCFRunLoopBeforeWaiting | kCFRunLoopExit, /*order=*/LONG_MAX, &AppState::on_run_loop_before_waiting,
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

cf::Owned<CFRunLoopSourceRef> create_proxy_source() {
  CFRunLoopRef main_loop = CFRunLoopGetMain();
  CFRunLoopSourceContext context{};
  context.perform = [](void*) {};  // the signal only has to make a sleeping loop turn
  // LONG_MAX - 1, one below the highest order: a perform that does nothing
  // goes after every other source of the turn, leaving the very last place free.
  auto source = cf::Owned<CFRunLoopSourceRef>::adopt(
      CFRunLoopSourceCreate(/*allocator=*/nullptr, /*order=*/LONG_MAX - 1, &context));
  CFRunLoopAddSource(main_loop, source.get(), kCFRunLoopCommonModes);
  CFRunLoopWakeUp(main_loop);
  return source;
}

void signal_proxy_source(CFRunLoopSourceRef source) {
  CFRunLoopSourceSignal(source);
  CFRunLoopWakeUp(CFRunLoopGetMain());
}

}  // namespace loop_detail

}  // namespace zorv
