// The main-thread event loop and its cross-thread proxy, generic over the
// runtime's user-event type T.
//
// `EventLoop<T>::run` hands AppKit the main thread; every event reaches the
// runtime's single callback on the main thread, one at a time. Other threads
// reach the loop only through `EventLoopProxy<T>`: a channel send plus a
// run-loop source signal and a wake-up; the event is delivered as `UserEvent`
// at the start of the next before-waiting pass, in the order of sending.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zorv/app_state.hpp"
#include "zorv/bridge/corefoundation.hpp"
#include "zorv/channel.hpp"
#include "zorv/event.hpp"
#include "zorv/objc_ref.hpp"
#include "zorv/sync.hpp"

namespace zorv {

// The two ends of the user-event channel. Every callback call gets a
// reference to it; proxies clone its sending end.
template <class T>
class EventLoopWindowTarget {
 public:
  EventLoopWindowTarget() : EventLoopWindowTarget(make_channel<T>()) {}

  const Sender<T>& sender() const { return sender_; }
  Receiver<T>& receiver() { return receiver_; }

 private:
  explicit EventLoopWindowTarget(std::pair<Sender<T>, Receiver<T>> ends)
      : sender_(std::move(ends.first)), receiver_(std::move(ends.second)) {}
  Sender<T> sender_;
  Receiver<T> receiver_;
};

template <class T>
std::ostream& operator<<(std::ostream& out, const EventLoopWindowTarget<T>&) {
  return out << "EventLoopWindowTarget { .. }";
}

template <class T>
using EventCallback = std::function<void(Event<T>, const EventLoopWindowTarget<T>&, ControlFlow&)>;

// A cell that allows one exclusive borrow at a time: the callback is never
// entered twice at once.
template <class T>
struct CallbackCell {
  EventCallback<T> callback;
  bool borrowed = false;

  class Borrow {
   public:
    explicit Borrow(CallbackCell& cell) : cell_(cell) {
      if (cell_.borrowed) panic("already borrowed: the event callback is running");
      cell_.borrowed = true;
    }
    ~Borrow() { cell_.borrowed = false; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    EventCallback<T>& operator*() const { return cell_.callback; }

   private:
    CallbackCell& cell_;
  };
};

template <class T>
class EventLoopHandler final : public EventHandler {
 public:
  EventLoopHandler(std::weak_ptr<CallbackCell<T>> callback, std::shared_ptr<EventLoopWindowTarget<T>> window_target)
      : callback_(std::move(callback)), window_target_(std::move(window_target)) {}

  std::string debug_text() const override {
    return "EventLoopHandler { window_target: " + debug_string(*window_target_) + " }";
  }

  void handle_nonuser_event(StaticEvent event, ControlFlow& control_flow) override {
    auto cell = upgrade();
    typename CallbackCell<T>::Borrow callback(*cell);
    call(*callback, std::move(event).template map_nonuser_event<T>(), control_flow);
  }

  void handle_user_events(ControlFlow& control_flow) override {
    auto cell = upgrade();
    typename CallbackCell<T>::Borrow callback(*cell);
    for (;;) {
      auto item = window_target_->receiver().try_recv();
      auto* event = std::get_if<T>(&item);
      if (event == nullptr) break;  // empty, or no sender left
      call(*callback, Event<T>(typename Event<T>::UserEvent{std::move(*event)}), control_flow);
    }
  }

 private:
  std::shared_ptr<CallbackCell<T>> upgrade() const {
    auto cell = callback_.lock();
    if (!cell) {
      panic(
          "Tried to dispatch an event, but the event loop that owned the event handler callback seems to be "
          "destroyed");
    }
    return cell;
  }

  // Once an exit is requested, callbacks see a scratch copy: nothing they
  // write can cancel or change the exit.
  void call(EventCallback<T>& callback, Event<T> event, ControlFlow& control_flow) {
    if (control_flow.is_exit()) {
      ControlFlow scratch = control_flow;
      callback(std::move(event), *window_target_, scratch);
    } else {
      callback(std::move(event), *window_target_, control_flow);
    }
  }

  std::weak_ptr<CallbackCell<T>> callback_;
  std::shared_ptr<EventLoopWindowTarget<T>> window_target_;
};

// The parts of the loop that do not depend on T (event_loop.cpp).
namespace loop_detail {

struct Native {
  std::shared_ptr<PanicSlot> panic_slot;
  ObjcRef delegate;  // the ZorvAppDelegateParent instance
};

// Creation: the two observers, the main-thread check, the shared application
// as a ZorvApp and its delegate.
Native create_loop();
void require_main_thread_for_run();

// The autorelease pool and the reference to the shared application that
// `run` holds while AppKit runs.
class RunScope {
 public:
  RunScope();
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  // Sends `run` to the application; returns after `stop:` took effect.
  void run();
  // Releases the application and drains the pool.
  void finish();

 private:
  void* pool_;
  id app_;
};

// A run-loop source on the main run loop whose perform does nothing; a
// signal on it only makes a sleeping loop turn.
// Any thread.
cf::Owned<CFRunLoopSourceRef> create_proxy_source();
void signal_proxy_source(CFRunLoopSourceRef source);

}  // namespace loop_detail

template <class T>
class EventLoopProxy {
 public:
  explicit EventLoopProxy(Sender<T> sender) : sender_(std::move(sender)), source_(loop_detail::create_proxy_source()) {}

  // A clone is a new proxy with a source of its own.
  EventLoopProxy(const EventLoopProxy& other) : EventLoopProxy(Sender<T>(other.sender_)) {}
  EventLoopProxy& operator=(const EventLoopProxy&) = delete;
  EventLoopProxy(EventLoopProxy&& other) noexcept = default;
  // Dropping the proxy gives back its reference; the run loop keeps its own:
  // the source stays registered and keeps doing nothing.
  ~EventLoopProxy() = default;

  // Any thread. None on success; the same event back when the loop can no
  // longer receive.
  std::optional<T> send_event(T event) const {
    if (auto back = sender_.send(std::move(event))) return back;
    loop_detail::signal_proxy_source(source_.get());
    return std::nullopt;
  }

 private:
  Sender<T> sender_;
  cf::Owned<CFRunLoopSourceRef> source_;
};

template <class T>
class EventLoop {
 public:
  // Main thread only.
  EventLoop() {
    auto native = loop_detail::create_loop();
    panic_slot_ = std::move(native.panic_slot);
    delegate_ = std::move(native.delegate);
    window_target_ = std::make_shared<EventLoopWindowTarget<T>>();
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  const EventLoopWindowTarget<T>& window_target() const { return *window_target_; }
  EventLoopProxy<T> create_proxy() const { return EventLoopProxy<T>(window_target_->sender()); }
  id delegate() const { return delegate_.get(); }

  // Hands the main thread to AppKit and ends the process with the exit
  // status the callback requested. A panic captured in a pass is resumed
  // here instead, after AppKit returned.
  [[noreturn]] void run(EventCallback<T> callback) {
    const std::int32_t status = run_return(std::move(callback));
    std::exit(status);
  }

  // `run` without the final process exit: the exit status.
  std::int32_t run_return(EventCallback<T> callback) {
    auto cell = std::make_shared<CallbackCell<T>>();
    cell->callback = std::move(callback);
    callback_ = cell;
    loop_detail::require_main_thread_for_run();

    loop_detail::RunScope scope;
    std::weak_ptr<CallbackCell<T>> weak = cell;
    cell.reset();  // the loop holds the only strong reference
    AppState::set_callback(std::make_unique<EventLoopHandler<T>>(weak, window_target_));

    scope.run();

    if (panic_slot_->is_panicking()) {
      auto payload = panic_slot_->take();
      callback_.reset();
      std::rethrow_exception(payload);
    }
    const std::int32_t status = AppState::exit();
    scope.finish();
    callback_.reset();
    // Nothing will receive user events any more: later sends fail and give
    // their event back.
    window_target_.reset();
    return status;
  }

 private:
  std::shared_ptr<EventLoopWindowTarget<T>> window_target_;
  std::shared_ptr<PanicSlot> panic_slot_;
  ObjcRef delegate_;
  std::shared_ptr<CallbackCell<T>> callback_;
};

}  // namespace zorv
