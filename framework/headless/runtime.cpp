// The headless runtime itself: its main-thread loop, the queue behind its
// event-loop proxy, exit, and the menu it is given. Its windows are in
// window_records.cpp, how they honour window messages in window_messages.cpp,
// what the page, the user and the system do in system_input.cpp.
#include "framework/headless/runtime.hpp"

#include <cmath>
#include <cstdio>

#include "framework/automation/server.hpp"

namespace fw::headless {

struct HeadlessRuntime::Queue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<UserEvent> events;
  bool closed = false;

  std::optional<UserEvent> push(UserEvent event) {
    {
      std::lock_guard lock(mutex);
      if (closed) return event;
      events.push_back(std::move(event));
    }
    cv.notify_one();
    return std::nullopt;
  }
};

class HeadlessRuntime::Proxy : public EventLoopProxy {
 public:
  explicit Proxy(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  std::optional<UserEvent> send_event(UserEvent event) override { return queue_->push(std::move(event)); }

 private:
  std::shared_ptr<Queue> queue_;
};

HeadlessRuntime::HeadlessRuntime(Options options)
    : options_(std::move(options)), queue_(std::make_shared<Queue>()) {}

HeadlessRuntime::~HeadlessRuntime() = default;

std::shared_ptr<HeadlessRuntime> make_runtime(Options options) {
  return std::make_shared<HeadlessRuntime>(std::move(options));
}

// ---------------------------------------------------------------- loop

int HeadlessRuntime::run(const App& app, std::function<void(const RuntimeEvent&)> on_event) {
  main_thread_ = std::this_thread::get_id();
  on_event_ = std::move(on_event);
  app_ = app;
  exit_code_.reset();

  // Whatever way the loop ends, the proxy stops receiving and what it still
  // holds is destroyed unrun (outside the lock: destroying an event may send).
  struct Closer {
    HeadlessRuntime* self;
    ~Closer() {
      self->automation_.reset();
      std::deque<UserEvent> dropped;
      {
        std::lock_guard lock(self->queue_->mutex);
        self->queue_->closed = true;
        dropped.swap(self->queue_->events);
      }
      dropped.clear();
      self->app_.reset();  // the app holds this runtime: no cycle once the loop ends
    }
  } closer{this};

  if (options_.automation_path) {
    auto server = automation::Server::start(app, *options_.automation_path);
    if (!server) panic("automation: " + server.error().message);
    automation_ = std::move(server).value();
  } else if (options_.automation_from_env) {
    auto server = automation::Server::start_from_environment(app);
    if (!server) panic("automation: " + server.error().message);
    automation_ = std::move(server).value();
  }

  on_event_(RuntimeEvent{RuntimeEvent::Ready{}});
  while (!exit_code_) {
    UserEvent event;
    {
      std::unique_lock lock(queue_->mutex);
      queue_->cv.wait(lock, [&] { return !queue_->events.empty(); });
      event = std::move(queue_->events.front());
      queue_->events.pop_front();
    }
    if (event.task) event.task();
  }
  return *exit_code_;
}

bool HeadlessRuntime::on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

std::shared_ptr<EventLoopProxy> HeadlessRuntime::proxy() { return std::make_shared<Proxy>(queue_); }

void HeadlessRuntime::exit(int code) {
  if (!exit_code_) exit_code_ = code;
}

bool HeadlessRuntime::post(std::function<void()> task) { return !queue_->push(UserEvent{std::move(task)}); }

void HeadlessRuntime::queue_runtime_event(RuntimeEvent event) {
  // Delivered later, as a platform delivers the consequences of a call.
  (void)queue_->push(UserEvent{[this, event = std::move(event)] {
    if (on_event_) on_event_(event);
  }});
}

// g++ 12 at low optimisation (the thread-sanitiser build) warns that the
// close-request handle inside a window event's variant "may be used
// uninitialized" when a Focused event is destroyed: it is not the alternative
// held, so the warning is false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void HeadlessRuntime::focus_only(WindowId id) {
  for (auto& [other, slot] : windows_) {
    bool focused = other == id;
    if (slot.record.focused != focused) {
      slot.record.focused = focused;
      queue_runtime_event(RuntimeEvent{RuntimeEvent::Window{other, WindowEvent{WindowEvent::Focused{focused}}}});
    }
  }
}
#pragma GCC diagnostic pop

void HeadlessRuntime::set_menu(const Menu&) {
  std::lock_guard lock(mutex_);
  ++menus_set_;
}

std::uint64_t HeadlessRuntime::menus_set() const {
  std::lock_guard lock(mutex_);
  return menus_set_;
}

}  // namespace fw::headless
