// The process-wide record that carries the event loop's state between
// AppKit's callouts, the two run-loop passes, and the wake-up timer.
//
// AppKit's own `run` does all waiting and dispatch. Around every wait of the
// main run loop the shell runs an after-waiting pass (a new batch starts:
// `NewEvents`) and a before-waiting pass (deliver user events, queued events,
// `MainEventsCleared`, redraws, `RedrawEventsCleared`; perform a requested
// exit; re-date the wake-up timer for the chosen control flow).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorv/bridge/corefoundation.hpp"
#include "zorv/event.hpp"
#include "zorv/sync.hpp"

namespace zorv {

// The adapter between AppState and the runtime's callback, erased over the
// runtime's user-event type. Slot order: diagnostic text, non-user event,
// user events.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual std::string debug_text() const = 0;
  virtual void handle_nonuser_event(StaticEvent event, ControlFlow& control_flow) = 0;
  virtual void handle_user_events(ControlFlow& control_flow) = 0;
};

// A run-loop timer on the main run loop whose only job is to make the loop
// turn. It is made once and never recreated, only re-dated. Main thread only.
class WakeupTimer {
 public:
  WakeupTimer();
  WakeupTimer(const WakeupTimer&) = delete;
  WakeupTimer& operator=(const WakeupTimer&) = delete;

  void stop();               // never fires
  void start();              // fires at once and on every later turn
  void start_at(Instant at); // fires at that instant (at once if it is past)

  CFRunLoopTimerRef native() const { return timer_.get(); }

 private:
  cf::Owned<CFRunLoopTimerRef> timer_;
};

// A captured panic waiting to be resumed after AppKit's `run` returns. The
// first one stored wins; the slot counts as panicking while it is full.
class PanicSlot {
 public:
  bool is_panicking() const { return payload_ != nullptr; }
  void store(std::exception_ptr payload) {
    if (!payload_) payload_ = std::move(payload);
  }
  std::exception_ptr take() { return std::exchange(payload_, nullptr); }

 private:
  std::exception_ptr payload_;
};

class AppState {
 public:
  // The one instance, made on first use (thread-safe) and never destroyed.
  static AppState& get();

  // Main thread only; appended for the next before-waiting pass. Queueing
  // never wakes the run loop: it happens inside AppKit's dispatch, and the
  // before-waiting pass follows once that dispatch returns.
  static void queue_event(QueuedEvent event);
  static void queue_events(std::deque<QueuedEvent> events);

  // Delivers one item now (main thread). Dropped when no handler is installed.
  // An item that arrives while the callback is already running (AppKit
  // calling back into the shell from inside the callback) cannot be handed
  // over without re-entering it: it is queued for the next pass instead.
  static void handle_nonuser_event(QueuedEvent event);
  static void open_urls(std::vector<util::Url> urls);

  // Called once by the application delegate when launching has finished.
  static void finish_launching();
  // Delivers LoopDestroyed, drops the handler; the requested exit status or 0.
  // Called while the callback runs (AppKit terminating on its behalf), it
  // does nothing and answers 0: the callback cannot be entered again.
  static std::int32_t exit();
  // (the control flow at the start of this batch, the current one).
  static std::pair<ControlFlow, ControlFlow> old_and_new_control_flow();

  // Installs the handler, dropping any earlier one.
  static void set_callback(std::unique_ptr<EventHandler> handler);

  // Records a redraw request for a window (any thread) and wakes the main run loop.
  static void request_redraw(WindowId window);

  // The run-loop observer callouts; `info` is the loop's weak panic-slot reference.
  static void on_run_loop_after_waiting(CFRunLoopObserverRef observer, CFRunLoopActivity activity, void* info);
  static void on_run_loop_before_waiting(CFRunLoopObserverRef observer, CFRunLoopActivity activity, void* info);

  // The wake-up timer, for tests that inspect its fire date.
  static CFRunLoopTimerRef wakeup_timer_for_inspection();

 private:
  AppState();

  using PassBody = void (*)(const std::weak_ptr<PanicSlot>&, CFRunLoopActivity);
  static void capture_panic(void* info, PassBody body, CFRunLoopActivity activity);
  static void after_waiting(const std::weak_ptr<PanicSlot>& slot, CFRunLoopActivity activity);
  static void before_waiting(const std::weak_ptr<PanicSlot>& slot, CFRunLoopActivity activity);
  static std::shared_ptr<PanicSlot> upgrade_panic_slot(const std::weak_ptr<PanicSlot>& slot);
  static bool pass_may_run(const PanicSlot& slot);
  static void deliver(StaticEvent event);
  static void request_stop_from_pass();

  Mutex<ControlFlow> control_flow_;
  Mutex<ControlFlow> control_flow_prev_;
  Mutex<std::optional<Instant>> start_time_;
  Mutex<std::unique_ptr<EventHandler>> callback_;
  Mutex<std::deque<QueuedEvent>> pending_events_;
  Mutex<std::vector<WindowId>> pending_redraw_;
  Mutex<std::unique_ptr<WakeupTimer>> waker_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> in_callback_{false};
  // True while an event is being handed to the handler (main thread only).
  std::atomic<bool> delivering_{false};
};

// Sends `stop:` to the shared application and posts an application-defined
// event at the start of its queue, so that `run` returns without waiting.
void stop_app_immediately();

}  // namespace zorv
