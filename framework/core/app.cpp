// The app handle and its run loop: context, windows, the main thread, setup,
// runtime events, exit and panics.
#include "framework/core/app.hpp"

#include <cstdio>
#include <cstdlib>

#include "framework/core/detail/app_inner.hpp"

namespace fw {

namespace detail {

bool is_main(const std::shared_ptr<AppInner>& inner) { return inner->runtime->on_main_thread(); }

// Runs on the main thread, or queues it there; false when the loop has ended.
bool post_main(const std::shared_ptr<AppInner>& inner, std::function<void()> task) {
  // When already on the main thread the task runs inline, before the caller continues, instead of
  // going behind events already queued.
  if (is_main(inner)) {
    task();
    return true;
  }
  // send_event's result is truthy on failure, which happens once the loop has ended, so negating
  // it reports whether the task was queued.
  return !inner->proxy->send_event(UserEvent{std::move(task)});
}

void deliver_run_event(const std::shared_ptr<AppInner>& inner, const RunEvent& event) {
  App app(inner);
  // Plugins see each run event in registration order, and all of them before the app's run hook.
  for (auto& p : inner->plugins) p->on_run_event(app, event);
  if (inner->run_hook) inner->run_hook(app, event);
}

void begin_ending(const std::shared_ptr<AppInner>& inner) {
  // A second caller, a restart on another thread, returns only once the
  // first one is through: what it does next must find the plugins stopped.
  std::call_once(inner->ending, [&] {
    App app(inner);
    for (auto& p : inner->plugins) p->on_ending(app);
  });
}

void end_loop(const std::shared_ptr<AppInner>& inner, int code, bool requested) {
  // Ending comes first: from here on the app takes nothing from outside that
  // it would drop on its way out, however long that way is.
  begin_ending(inner);
  // App::exit passes false, so the run hook first hears ExitRequested with the code; the default
  // api's prevention is never checked here. For example, exit(3) gives on_ending, then
  // ExitRequested{3}, then runtime exit(3), and finally Exit{3} from run_loop.
  if (!requested) deliver_run_event(inner, RunEvent{RunEvent::ExitRequested{code, {}}});
  inner->runtime->exit(code);
}

[[noreturn]] void end_process(const std::shared_ptr<AppInner>& inner, int code) {
  if (inner->exit_hook) inner->exit_hook();
  // _Exit skips destructors and atexit handlers, so buffered stdio output is flushed by hand or it
  // would be lost.
  std::fflush(nullptr);
  std::_Exit(code);
}

namespace {

void run_setup(const std::shared_ptr<AppInner>& inner) {
  App app(inner);
  for (auto& p : inner->plugins) {
    auto r = p->setup(app, inner->context.config.plugin(p->name()));
    // A failing plugin setup panics before the setup hook or any later plugin runs.
    if (!r) panic("Failed to setup app: " + r.error().message);
  }
  if (inner->setup_hook) {
    auto r = inner->setup_hook(app);
    if (!r) panic("Failed to setup app: " + r.error().message);
  }
  // The flag is set and the list taken under one lock, then the waiters run with the lock
  // released. A waiter may therefore call setup_done or when_setup_done without deadlocking, and a
  // later when_setup_done runs at once instead of joining a list nobody drains.
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(inner->setup_mutex);
    inner->setup_done = true;
    waiters.swap(inner->setup_waiters);
  }
  for (auto& w : waiters) w();
}

void handle_runtime_event(const std::shared_ptr<AppInner>& inner, const RuntimeEvent& event) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, RuntimeEvent::Ready>) {
          // Setup finishes before Ready is delivered, so a handler of Ready already finds setup
          // done.
          run_setup(inner);
          deliver_run_event(inner, RunEvent{RunEvent::Ready{}});
        } else if constexpr (std::is_same_v<T, RuntimeEvent::Reopen>) {
          deliver_run_event(inner, RunEvent{RunEvent::Reopen{e.has_visible_windows}});
        } else if constexpr (std::is_same_v<T, RuntimeEvent::Opened>) {
          deliver_run_event(inner, RunEvent{RunEvent::Opened{e.urls}});
        } else if constexpr (std::is_same_v<T, RuntimeEvent::ExitRequested>) {
          user_quit(inner);
        } else if constexpr (std::is_same_v<T, RuntimeEvent::Window>) {
          // The label is copied out so windows_mutex is released before close_window or
          // deliver_window_event run. An event whose id matches no window is dropped.
          std::optional<std::string> label;
          {
            std::lock_guard lock(inner->windows_mutex);
            for (auto& [l, w] : inner->windows)
              if (w.id == e.id) label = l;
          }
          if (!label) return;
          if (e.event.template as<WindowEvent::CloseRequested>()) {
            close_window(inner, *label, e.id, true);
          } else {
            deliver_window_event(inner, *label, e.id, e.event);
          }
        } else {
          static_assert(std::is_same_v<T, RuntimeEvent::MenuClicked>);
          handle_menu_click(inner, e.id);
        }
      },
      event.kind);
}

int run_loop(const std::shared_ptr<AppInner>& inner, RunHook hook) {
  inner->run_hook = std::move(hook);
  // The weak pointer keeps the runtime's callback from holding the app alive; events arriving
  // after the app is freed are ignored.
  std::weak_ptr<AppInner> weak = inner;
  int code = inner->runtime->run(App(inner), [weak](const RuntimeEvent& e) {
    if (auto i = weak.lock()) handle_runtime_event(i, e);
  });
  inner->loop_ended = true;
  // A loop that ended by itself ends the app all the same.
  begin_ending(inner);
  deliver_run_event(inner, RunEvent{RunEvent::Exit{code}});
  return code;
}

[[noreturn]] void die(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(nullptr);
  std::_Exit(kPanicExitCode);
}

}  // namespace

}  // namespace detail

const Config& App::config() const { return inner_->context.config; }
const PackageInfo& App::package_info() const { return inner_->context.package_info; }
const Assets& App::assets() const {
  if (!inner_->context.assets) panic("the app context has no assets");
  return *inner_->context.assets;
}
const std::vector<std::string>& App::launch_args() const { return inner_->launch_args; }

Result<std::filesystem::path> App::app_data_dir() const {
  const auto& id = inner_->context.config.identifier;
  if (id.empty()) return make_error("the app configuration has no bundle identifier");
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only an absolute XDG_DATA_HOME is used; a relative one falls back to HOME. With
  // XDG_DATA_HOME=/data and identifier com.x the result is /data/com.x; when it is unset and
  // HOME=/home/u, it is /home/u/.local/share/com.x.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return make_error("could not find the home directory: HOME is not set");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / id;
}

Result<std::filesystem::path> App::resource_dir() const {
  if (inner_->executable.empty()) return make_error("the executable's path is unknown");
  return inner_->executable.parent_path();
}

Result<void> App::add_capability(acl::Capability capability) const {
  // An engaged optional from the authority is the failure message.
  if (auto error = inner_->authority->add_capability(std::move(capability))) return make_error(*error);
  return {};
}
const acl::Authority& App::authority() const { return *inner_->authority; }

std::optional<Window> App::get_window(std::string_view label) const {
  auto record = inner_->window_by_label(label);
  if (!record) return std::nullopt;
  return Window(inner_, record->label, record->id);
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(inner_->windows_mutex);
  std::vector<Window> out;
  for (auto& [label, w] : inner_->windows) out.emplace_back(inner_, label, w.id);
  return out;
}

bool App::on_main_thread() const { return inner_->runtime->on_main_thread(); }

Result<void> App::run_on_main_thread(std::function<void()> task) const {
  if (!detail::post_main(inner_, std::move(task))) return make_error("the event loop has ended");
  return {};
}

void App::exit(int code) const {
  // The lambda holds its own copy of the handle, keeping the app alive until it runs; after the
  // loop has ended the post fails and exit does nothing.
  auto inner = inner_;
  (void)run_on_main_thread([inner, code] { detail::end_loop(inner, code, false); });
}

void App::run(RunHook hook) {
  int code = 0;
  try {
    code = detail::run_loop(inner_, std::move(hook));
  } catch (const Panic& p) {
    // A panic or exception escaping the loop goes straight to die, skipping restart and the exit
    // hook.
    detail::die(p.what());
  } catch (const std::exception& e) {
    detail::die(e.what());
  }
  // The restart happens before end_process, so a new process exists before the exit hook runs.
  if (inner_->restart) detail::restart_now(inner_);
  detail::end_process(inner_, code);
}

int App::run_return(RunHook hook) { return detail::run_loop(inner_, std::move(hook)); }

Runtime& App::runtime() const { return *inner_->runtime; }

bool App::setup_done() const {
  std::lock_guard lock(inner_->setup_mutex);
  return inner_->setup_done;
}

void App::when_setup_done(std::function<void()> fn) const {
  {
    std::lock_guard lock(inner_->setup_mutex);
    // Checking the flag and queuing under the same lock that run_setup uses means fn is either
    // taken by run_setup's swap or run here, never lost.
    if (!inner_->setup_done) {
      inner_->setup_waiters.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace fw
