// The state behind the App handle. Private to framework/core.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/acl/authority.hpp"
#include "framework/core/app.hpp"

namespace fw::detail {

// A value handed from one thread to another once; the sending side closes the
// slot when it is destroyed without a value, so the receiver never waits forever.
template <class T>
class OneShot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    if (value_ || closed_) return;
    value_.emplace(std::move(value));
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  // The value, or none when the slot closed without one.
  std::optional<T> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return value_.has_value() || closed_; });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
};

// Closes its slot when destroyed; captured by the task that fills it.
template <class T>
struct OneShotSender {
  std::shared_ptr<OneShot<T>> slot;
  explicit OneShotSender(std::shared_ptr<OneShot<T>> s) : slot(std::move(s)) {}
  OneShotSender(OneShotSender&&) = default;
  OneShotSender(const OneShotSender&) = delete;
  ~OneShotSender() {
    if (slot) slot->close();
  }
};

struct WindowRecord {
  WindowId id = 0;
  std::string label;
  // Bumped whenever the webview starts on another page; channels to the old page fail.
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

struct PageListener {
  EventId id = 0;
  std::string event;
  EventTarget target;
  std::string window;  // where the listening page lives
  std::shared_ptr<Channel> channel;
};

struct AppListener {
  EventId id = 0;
  std::string event;
  std::shared_ptr<std::function<void(const std::string&)>> handler;
};

struct AppInner {
  // ---- fixed at build ----
  Context context;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<EventLoopProxy> proxy;
  std::unique_ptr<acl::Authority> authority;
  std::vector<std::shared_ptr<Plugin>> plugins;
  CommandHook command_hook;
  MenuHook menu_hook;
  WindowEventHook window_event_hook;
  SetupHook setup_hook;
  std::vector<std::string> launch_args;
  std::filesystem::path executable;
  std::function<void()> exit_hook;
  std::vector<std::string> page_scripts;

  // ---- set by run ----
  RunHook run_hook;

  std::atomic<std::uint64_t> next_id{1};

  mutable std::mutex state_mutex;
  std::vector<ManagedState> states;

  mutable std::mutex windows_mutex;
  std::map<std::string, WindowRecord, std::less<>> windows;

  mutable std::mutex events_mutex;
  std::vector<PageListener> page_listeners;
  std::vector<AppListener> app_listeners;
  std::vector<std::pair<EventId, std::shared_ptr<AppObserver>>> observers;

  mutable std::mutex menu_mutex;
  std::optional<Menu> menu;

  mutable std::mutex setup_mutex;
  bool setup_done = false;
  std::vector<std::function<void()>> setup_waiters;

  std::atomic<bool> restart{false};
  std::atomic<bool> loop_ended{false};
  // Run once by begin_ending.
  std::once_flag ending;

  // Observers, copied out under the lock.
  std::vector<std::shared_ptr<AppObserver>> observers_snapshot() const {
    std::lock_guard lock(events_mutex);
    std::vector<std::shared_ptr<AppObserver>> out;
    for (auto& [id, o] : observers) out.push_back(o);
    return out;
  }
  std::optional<WindowRecord> window_by_label(std::string_view label) const {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
  bool window_alive(WindowId id) const {
    std::lock_guard lock(windows_mutex);
    for (auto& [l, w] : windows)
      if (w.id == id) return true;
    return false;
  }
};

// ---- managed state (app_state.cpp) ----

// The readable form of a type's mangled name. Any thread.
std::string demangle(const char* name);

// ---- the main thread and run events (app.cpp) ----

// Whether the calling thread is the main thread. Any thread.
bool is_main(const std::shared_ptr<AppInner>& inner);
// Runs `task` at once on the main thread, or queues it there from another
// thread; false when the loop has ended. Any thread.
bool post_main(const std::shared_ptr<AppInner>& inner, std::function<void()> task);
// Hands a run event to the plugins, then the run hook. Main thread only.
void deliver_run_event(const std::shared_ptr<AppInner>& inner, const RunEvent& event);

// The app is bound to end: the plugins' on_ending, the first time only; a
// caller meanwhile waits until they are through. On the main thread, or on
// any thread once the loop has ended.
void begin_ending(const std::shared_ptr<AppInner>& inner);
// Asks the loop to end with `code` for good (App::exit, App::restart, a quit
// nobody prevented): ending first, then ExitRequested unless `requested` was
// delivered already, then the runtime's exit. Main thread only.
void end_loop(const std::shared_ptr<AppInner>& inner, int code, bool requested);
// Ends the process with `code`: the exit hook, then the standard streams
// flushed. Any thread.
[[noreturn]] void end_process(const std::shared_ptr<AppInner>& inner, int code);

// ---- events (app_events.cpp) ----

// Letters, digits, '-', '/', ':' and '_', at least one. Any thread.
bool valid_event_name(std::string_view name);
// Sends an event to the observers, the page listeners it matches and the
// app-wide listeners of its name, on the calling thread. Any thread.
Result<void> emit_event(const std::shared_ptr<AppInner>& inner, std::string_view event,
                        const EventTarget& target, const PageValue& payload);

// ---- pages (page_messages.cpp) ----

// JSON text safe to embed in a script: ASCII only, invalid UTF-8 replaced. Any thread.
std::string script_json(const nlohmann::json& value);
std::string script_json(const PageValue& value);
// A message a page posted: a call becomes an Invoke and is dispatched; one
// without reply ids is dropped, a malformed one is rejected. Main thread only.
void handle_ipc(const std::shared_ptr<AppInner>& inner, const std::string& label, IpcMessage message);

// ---- menus and quitting (app_menu.cpp) ----

// The user asked to quit: the run hook may prevent it. Main thread only.
void user_quit(const std::shared_ptr<AppInner>& inner);
// A click on the menu item `id`. Main thread only.
void handle_menu_click(const std::shared_ptr<AppInner>& inner, const std::string& id);

// ---- restart (restart.cpp) ----

// Starts the executable again with the same arguments and ends this process.
// Any thread, once the loop has ended or cannot be reached.
[[noreturn]] void restart_now(const std::shared_ptr<AppInner>& inner);

// ---- windows (window_lifecycle.cpp) ----

// Sends one window message (any thread): observers first, then to the runtime on
// the main thread. Close and Destroy go to the framework's own close path.
Result<void> send_window_message(const std::shared_ptr<AppInner>& inner, const std::string& label,
                                 WindowId id, WindowMessage message);
// The close path, main thread: `user` close requests ask the hooks first.
void close_window(const std::shared_ptr<AppInner>& inner, const std::string& label, WindowId id,
                  bool ask_hooks);
// Delivers a window event to plugins, the window-event hook and the run hook (main thread).
void deliver_window_event(const std::shared_ptr<AppInner>& inner, const std::string& label,
                          WindowId id, const WindowEvent& event);
// Creates a webview window (main thread).
Result<Window> create_window(const std::shared_ptr<AppInner>& inner, WindowAttributes window,
                             WebviewAttributes webview);

// Runs `fn` on the main thread and waits for its result: at once on the main
// thread, otherwise through the proxy. Fails when the loop ended first.
template <class T>
Result<T> on_main_sync(const std::shared_ptr<AppInner>& inner, std::function<Result<T>()> fn) {
  if (inner->runtime->on_main_thread()) return fn();
  auto slot = std::make_shared<OneShot<Result<T>>>();
  {
    auto sender = std::make_shared<OneShotSender<Result<T>>>(slot);
    auto back = inner->proxy->send_event(UserEvent{[sender, fn = std::move(fn)] { sender->slot->set(fn()); }});
    if (back) return make_error("the event loop has ended");
  }
  auto answer = slot->wait();
  if (!answer) return make_error("the event loop ended before answering");
  return std::move(*answer);
}

}  // namespace fw::detail
