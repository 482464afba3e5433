#include "zorv/app_state.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

#include "zorv/bridge/bridge.hpp"

namespace zorv {

namespace {

// Sets a flag for a scope and gives it back its earlier value however the
// scope ends, so that a nested scope does not clear an outer one's flag.
class ScopedFlag {
 public:
  explicit ScopedFlag(std::atomic<bool>& flag)
      : flag_(flag), previous_(flag_.exchange(true, std::memory_order_acq_rel)) {}
  ~ScopedFlag() { flag_.store(previous_, std::memory_order_release); }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
  bool previous_;
};

bool same_variant_and_instant(const ControlFlow& a, const ControlFlow& b) {
  if (a.value.index() != b.value.index()) return false;
  const auto* wa = std::get_if<ControlFlow::WaitUntil>(&a.value);
  const auto* wb = std::get_if<ControlFlow::WaitUntil>(&b.value);
  return wa == nullptr || wa->instant == wb->instant;
}

}  // namespace

// ---------------------------------------------------------------------------
// WakeupTimer

namespace {

// The largest finite date: a timer dated there never fires.
constexpr CFAbsoluteTime kNever = DBL_MAX;
// The most negative finite date: a timer dated there is due at once.
constexpr CFAbsoluteTime kAtOnce = -DBL_MAX;
// An interval far below anything the loop can measure between two turns: once
// the timer has fired, its next date is already past, so it fires again on
// every turn until it is re-dated (a zero interval would make it one-shot).
constexpr CFTimeInterval kEveryTurn = 1e-7;

}  // namespace

WakeupTimer::WakeupTimer()
    : timer_(cf::Owned<CFRunLoopTimerRef>::adopt(CFRunLoopTimerCreate(
          /*allocator=*/nullptr, /*fire_date=*/kNever, /*interval=*/kEveryTurn, /*flags=*/0, /*order=*/0,
          /*callout=*/[](CFRunLoopTimerRef, void*) {}, /*context=*/nullptr))) {
  CFRunLoopAddTimer(CFRunLoopGetMain(), timer_.get(), kCFRunLoopCommonModes);
}

void WakeupTimer::stop() { CFRunLoopTimerSetNextFireDate(timer_.get(), kNever); }

void WakeupTimer::start() { CFRunLoopTimerSetNextFireDate(timer_.get(), kAtOnce); }

void WakeupTimer::start_at(Instant at) {
  const Instant now = Instant::now();
  double fire_date;
  if (now >= at) {
    fire_date = kAtOnce;
  } else {
    const auto wait = at - now;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const auto nanos = wait - secs;
    fire_date = CFAbsoluteTimeGetCurrent() + static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
  }
  CFRunLoopTimerSetNextFireDate(timer_.get(), fire_date);
}

// ---------------------------------------------------------------------------
// AppState

AppState::AppState() { *waker_.lock() = std::make_unique<WakeupTimer>(); }

AppState& AppState::get() {
  // Leaked on purpose: the record lives as long as the process.
  static AppState* const state = new AppState();
  return *state;
}

CFRunLoopTimerRef AppState::wakeup_timer_for_inspection() { return (*get().waker_.lock())->native(); }

void AppState::set_callback(std::unique_ptr<EventHandler> handler) {
  std::unique_ptr<EventHandler> previous;
  {
    auto callback = get().callback_.lock();
    previous = std::exchange(*callback, std::move(handler));
  }
}

void AppState::queue_event(QueuedEvent event) {
  if (!ns::thread::is_main_thread()) panic("Event queued from different thread: " + debug_string(event));
  get().pending_events_.lock()->push_back(std::move(event));
}

void AppState::queue_events(std::deque<QueuedEvent> events) {
  if (!ns::thread::is_main_thread()) panic("Events queued from different thread: " + debug_string(events));
  auto pending = get().pending_events_.lock();
  for (auto& event : events) pending->push_back(std::move(event));
}

void AppState::deliver(StaticEvent event) { handle_nonuser_event(QueuedEvent(std::move(event))); }

void AppState::handle_nonuser_event(QueuedEvent item) {
  auto& state = get();
  if (state.delivering_.load(std::memory_order_acquire)) {
    state.pending_events_.lock()->push_back(std::move(item));
    CFRunLoopWakeUp(CFRunLoopGetMain());
    return;
  }
  ScopedFlag delivering(state.delivering_);
  auto callback = state.callback_.lock();
  if (!*callback) return;  // before the handler is installed: lost (a proxy releases its window)

  if (auto* ready = std::get_if<QueuedEvent::StaticEvent>(&item.value)) {
    auto control_flow = state.control_flow_.lock();
    (*callback)->handle_nonuser_event(std::move(ready->event), *control_flow);
    return;
  }

  DpiChangedProxy proxy = std::move(std::get<QueuedEvent::EventProxy>(item.value).proxy);
  validate_scale_factor(proxy.scale_factor);
  const PhysicalSize<std::uint32_t> suggested{round_to_u32(proxy.suggested_size.width * proxy.scale_factor),
                                              round_to_u32(proxy.suggested_size.height * proxy.scale_factor)};
  PhysicalSize<std::uint32_t> new_inner_size = suggested;
  {
    auto control_flow = state.control_flow_.lock();
    (*callback)->handle_nonuser_event(
        StaticEvent::WindowEvent{WindowId::from_object(proxy.ns_window.get()),
                                 WindowEvent::ScaleFactorChanged{proxy.scale_factor, &new_inner_size}},
        *control_flow);
  }
  if (new_inner_size != suggested) {
    ns::window::set_content_size(proxy.ns_window.get(), NSSize{new_inner_size.width / proxy.scale_factor,
                                                               new_inner_size.height / proxy.scale_factor});
  }
  // proxy.ns_window is released here.
}

void AppState::open_urls(std::vector<util::Url> urls) {
  handle_nonuser_event(StaticEvent(StaticEvent::Opened{std::move(urls)}));
}

void AppState::finish_launching() {
  auto& state = get();
  state.ready_.store(true, std::memory_order_release);
  (*state.waker_.lock())->start();
  ScopedFlag in_callback(state.in_callback_);
  deliver(StaticEvent::NewEvents{StartCause::Init{}});
}

std::int32_t AppState::exit() {
  auto& state = get();
  // AppKit may terminate the app from inside the callback (the callback asked
  // it to quit). The handler and the control flow are in use by that call, so
  // they are left alone: the process ends right after this anyway.
  if (state.delivering_.load(std::memory_order_acquire)) return 0;
  {
    ScopedFlag in_callback(state.in_callback_);
    deliver(StaticEvent::LoopDestroyed{});
  }
  std::unique_ptr<EventHandler> handler;
  {
    auto callback = state.callback_.lock();
    handler = std::move(*callback);
  }
  handler.reset();
  return state.control_flow_.lock()->exit_code().value_or(0);
}

std::pair<ControlFlow, ControlFlow> AppState::old_and_new_control_flow() {
  auto& state = get();
  ControlFlow old = *state.control_flow_prev_.lock();
  ControlFlow current = *state.control_flow_.lock();
  return {old, current};
}

void AppState::request_redraw(WindowId window) {
  auto pending = get().pending_redraw_.lock();
  bool listed = false;
  for (const auto& id : *pending) listed = listed || id == window;
  if (!listed) pending->push_back(window);
  CFRunLoopWakeUp(CFRunLoopGetMain());
}

// ---------------------------------------------------------------------------
// The passes

std::shared_ptr<PanicSlot> AppState::upgrade_panic_slot(const std::weak_ptr<PanicSlot>& slot) {
  auto strong = slot.lock();
  if (!strong) panic("The panic info must exist here. This failure indicates a developer error.");
  return strong;
}

bool AppState::pass_may_run(const PanicSlot& slot) {
  const auto& state = get();
  return !slot.is_panicking() && state.ready_.load(std::memory_order_acquire) &&
         !state.in_callback_.load(std::memory_order_acquire);
}

void stop_app_immediately() {
  objc::AutoreleasePool pool;
  id app = ns::app::shared_application();
  ns::app::stop(app, nil);
  // An empty application-defined event: it only has to make `run` take one
  // more event and notice the stop.
  id event = ns::event::other_event(NSEventTypeApplicationDefined, /*location=*/NSPoint{0, 0}, /*modifier_flags=*/0,
                                    /*timestamp=*/0, /*window_number=*/0, /*context=*/nil, /*subtype=*/0,
                                    /*data1=*/0, /*data2=*/0);
  ns::app::post_event(app, event, YES);
}

void AppState::request_stop_from_pass() {
  if (pthread_main_np() != 1) panic("the exit request must be made on the main thread");
  stop_app_immediately();
}

void AppState::after_waiting(const std::weak_ptr<PanicSlot>& weak_slot, CFRunLoopActivity activity) {
  if (activity != kCFRunLoopAfterWaiting) panic("unexpected run-loop activity in the after-waiting observer");
  const auto slot = upgrade_panic_slot(weak_slot);
  if (!pass_may_run(*slot)) return;
  auto& state = get();

  const auto start_time = *state.start_time_.lock();
  if (!start_time) panic("the end of the previous before-waiting pass was never recorded");
  const Instant start = *start_time;

  ControlFlow cf;
  {
    auto control_flow = state.control_flow_.lock();
    auto prev = state.control_flow_prev_.lock();
    *prev = *control_flow;
    cf = *control_flow;
  }

  StartCause cause = StartCause::Poll{};
  if (std::holds_alternative<ControlFlow::Wait>(cf.value)) {
    cause = StartCause::WaitCancelled{start, std::nullopt};
  } else if (const auto* until = std::get_if<ControlFlow::WaitUntil>(&cf.value)) {
    if (Instant::now() >= until->instant) {
      cause = StartCause::ResumeTimeReached{start, until->instant};
    } else {
      cause = StartCause::WaitCancelled{start, until->instant};
    }
  }

  ScopedFlag in_callback(state.in_callback_);
  deliver(StaticEvent::NewEvents{cause});
}

void AppState::before_waiting(const std::weak_ptr<PanicSlot>& weak_slot, CFRunLoopActivity activity) {
  if (activity == kCFRunLoopExit) return;
  if (activity != kCFRunLoopBeforeWaiting) panic("unexpected run-loop activity in the before-waiting observer");
  const auto slot = upgrade_panic_slot(weak_slot);
  if (!pass_may_run(*slot)) return;
  auto& state = get();

  {
    ScopedFlag in_callback(state.in_callback_);

    {
      ScopedFlag delivering(state.delivering_);
      auto callback = state.callback_.lock();
      if (*callback) {
        auto control_flow = state.control_flow_.lock();
        (*callback)->handle_user_events(*control_flow);
      }
    }

    std::deque<QueuedEvent> queued;
    queued.swap(*state.pending_events_.lock());
    for (auto& item : queued) handle_nonuser_event(std::move(item));

    deliver(StaticEvent::MainEventsCleared{});

    std::vector<WindowId> redraws;
    redraws.swap(*state.pending_redraw_.lock());
    for (const auto& window : redraws) deliver(StaticEvent::RedrawRequested{window});

    deliver(StaticEvent::RedrawEventsCleared{});
  }

  if (state.control_flow_.lock()->is_exit()) request_stop_from_pass();

  *state.start_time_.lock() = Instant::now();

  const auto [old_flow, new_flow] = old_and_new_control_flow();
  auto waker = state.waker_.lock();
  if (old_flow.is_exit() || new_flow.is_exit()) return;
  if (same_variant_and_instant(old_flow, new_flow)) return;
  if (std::holds_alternative<ControlFlow::Wait>(new_flow.value)) {
    (*waker)->stop();
  } else if (const auto* until = std::get_if<ControlFlow::WaitUntil>(&new_flow.value)) {
    (*waker)->start_at(until->instant);
  } else {
    (*waker)->start();
  }
}

// A panic must not unwind through the run loop: it is held in the slot, the
// application is stopped, and `run` resumes it once AppKit has returned.
void AppState::capture_panic(void* info, PassBody body, CFRunLoopActivity activity) {
  const auto& weak_slot = *static_cast<const std::weak_ptr<PanicSlot>*>(info);
  try {
    body(weak_slot, activity);
  } catch (...) {
    auto payload = std::current_exception();
    upgrade_panic_slot(weak_slot)->store(std::move(payload));
    stop_app_immediately();
  }
}

void AppState::on_run_loop_after_waiting(CFRunLoopObserverRef, CFRunLoopActivity activity, void* info) {
  capture_panic(info, &AppState::after_waiting, activity);
}

void AppState::on_run_loop_before_waiting(CFRunLoopObserverRef, CFRunLoopActivity activity, void* info) {
  capture_panic(info, &AppState::before_waiting, activity);
}

}  // namespace zorv
