// The app: its builder (plugins, managed state, hooks), the cheap copyable app
// handle, run events, events to pages and app-wide listeners, and the plugin
// interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl/authority.hpp"
#include "framework/core/context.hpp"
#include "framework/core/invoke.hpp"
#include "framework/core/menu.hpp"
#include "framework/core/result.hpp"
#include "framework/core/runtime.hpp"
#include "framework/core/window.hpp"

namespace fw {

class App;

// The code with which `App::restart` asks the loop to exit.
inline constexpr int kRestartExitCode = 2147483647;

// ---------------------------------------------------------------- run events

// Handed with a user's request to quit; preventing keeps the app running. A
// request that carries a code (from `App::exit`) cannot be prevented.
class ExitRequestApi {
 public:
  ExitRequestApi() : prevented_(std::make_shared<std::atomic<bool>>(false)) {}
  void prevent_exit() const { prevented_->store(true); }
  bool prevented() const { return prevented_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> prevented_;
};

struct RunEvent {
  struct Ready {};
  struct Reopen {
    bool has_visible_windows = false;
  };
  struct Opened {
    std::vector<std::string> urls;
  };
  struct ExitRequested {
    std::optional<int> code;  // none: the user asked to quit
    ExitRequestApi api;
  };
  struct Exit {
    int code = 0;
  };
  struct WindowEvent {
    std::string label;
    fw::WindowEvent event;
  };
  using Kind = std::variant<Ready, Reopen, Opened, ExitRequested, Exit, WindowEvent>;
  Kind kind;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
};

// ---------------------------------------------------------------- events

// Where an event goes, and which events a page listener hears. A listener hears
// an event when either side is Any, or both name the same window.
struct EventTarget {
  enum class Kind { Any, Window };
  Kind kind = Kind::Any;
  std::string label;

  static EventTarget any() { return {}; }
  static EventTarget window(std::string label) { return {Kind::Window, std::move(label)}; }
  nlohmann::json to_json() const;  // {"kind":"Any"} / {"kind":"Window","label":...}
};

using EventId = std::uint64_t;

// Watches what the app does, for automation: every emitted event and every window
// message. Called on the thread that emits or sends; must not block.
struct AppObserver {
  std::function<void(const std::string& event, const EventTarget& target, const PageValue& payload)>
      on_event;
  std::function<void(const std::string& window, WindowMessageKind kind, const MessageArgs& args)>
      on_window_message;
};

// ---------------------------------------------------------------- hooks

using CommandHook = std::function<bool(Invoke& invoke)>;  // took the call?
using MenuHook = std::function<void(const App& app, const std::string& item_id)>;
using WindowEventHook = std::function<void(const Window& window, const WindowEvent& event)>;
using SetupHook = std::function<Result<void>(App& app)>;
using RunHook = std::function<void(const App& app, const RunEvent& event)>;

// ---------------------------------------------------------------- plugins

// A plugin: named by its manifest key ("opener", "deep-link", ...). Its commands
// are the calls named "<name>|<command>"; its setup runs, in registration order,
// before the app's setup hook.
class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string name() const = 0;

  // Once, on the main thread, when the loop is ready. `config` is the plugin's
  // entry of the app configuration, or null. An error stops the app like an
  // error of the app's setup.
  virtual Result<void> setup(App& app, const nlohmann::json* config) {
    (void)app;
    (void)config;
    return {};
  }
  // A page call of "<name>|<command>" the authority admitted. Answer whether the
  // plugin took it; a call nobody takes is rejected by the framework.
  virtual bool on_invoke(Invoke& invoke, std::string_view command) {
    (void)invoke;
    (void)command;
    return false;
  }
  // Every run event, before the app's run hook sees it (main thread).
  virtual void on_run_event(const App& app, const RunEvent& event) {
    (void)app;
    (void)event;
  }
  // A window was created (main thread).
  virtual void on_window_created(const Window& window) { (void)window; }
  // Every event of every window, before the app's window-event hook (main thread).
  virtual void on_window_event(const Window& window, const WindowEvent& event) {
    (void)window;
    (void)event;
  }
  // Every page load of every window, before the window's own handler (main thread).
  virtual void on_page_load(const Window& window, const PageLoadPayload& payload) {
    (void)window;
    (void)payload;
  }
  // A quit the user asked for was prevented by a handler of ExitRequested: the
  // loop goes on (main thread).
  virtual void on_exit_prevented(const App& app) { (void)app; }
  // Once, as soon as the app is bound to end: an exit or a restart was asked
  // for, a quit that nobody prevented, or the loop ended by itself. Comes
  // before the run event Exit and before a restart starts the new process, on
  // the main thread or, when the loop is already gone, on the thread that
  // restarts. What takes work from outside the process stops here, so that
  // nothing is accepted that the ending process would then drop.
  virtual void on_ending(const App& app) { (void)app; }
};

// ---------------------------------------------------------------- managed state

namespace detail {
struct ManagedState {
  std::type_index type = typeid(void);
  std::string type_name;
  std::shared_ptr<void> value;
};
// Whether `state` was added (false: its type was already managed).
bool add_state(AppInner& inner, ManagedState state);
std::shared_ptr<void> find_state(const AppInner& inner, std::type_index type);
[[noreturn]] void missing_state(std::string_view type_name);
std::vector<std::shared_ptr<Plugin>> plugins_of(const AppInner& inner);
}  // namespace detail

// ---------------------------------------------------------------- app handle

class WeakApp;

// A cheap copyable handle to the running app, usable from any thread.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

  // ---- managed state ----
  // The managed value of type T. A missing type is a broken invariant: panics.
  template <class T>
  T& state() const {
    auto p = detail::find_state(*inner_, typeid(T));
    if (!p) detail::missing_state(typeid(T).name());
    return *static_cast<T*>(p.get());
  }
  // The managed value of type T, or null.
  template <class T>
  T* try_state() const {
    return static_cast<T*>(detail::find_state(*inner_, typeid(T)).get());
  }
  // Adds a value of type T made from `args`; false (and nothing changes) when T is
  // already managed.
  template <class T, class... Args>
  bool manage(Args&&... args) const {
    return detail::add_state(*inner_, {typeid(T), typeid(T).name(),
                                       std::make_shared<T>(std::forward<Args>(args)...)});
  }

  // ---- plugins ----
  template <class T>
  std::shared_ptr<T> plugin() const {
    for (auto& p : detail::plugins_of(*inner_))
      if (auto t = std::dynamic_pointer_cast<T>(p)) return t;
    return nullptr;
  }

  // ---- context ----
  const Config& config() const;
  const PackageInfo& package_info() const;
  const Assets& assets() const;
  const std::vector<std::string>& launch_args() const;  // without the program name
  // $XDG_DATA_HOME (or $HOME/.local/share) joined with the bundle identifier.
  Result<std::filesystem::path> app_data_dir() const;
  // The directory of the executable.
  Result<std::filesystem::path> resource_dir() const;

  // ---- permissions ----
  Result<void> add_capability(acl::Capability capability) const;
  const acl::Authority& authority() const;

  // ---- windows ----
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // ---- events ----
  Result<void> emit(std::string_view event, const PageValue& payload) const;
  Result<void> emit_to(std::string_view label, std::string_view event, const PageValue& payload) const;
  // Listens to every event of that name, whatever its target; `handler` gets the
  // payload as JSON text, on the emitting thread.
  EventId listen_any(std::string event, std::function<void(const std::string& payload)> handler) const;
  void unlisten(EventId id) const;

  // ---- menus ----
  Result<void> set_menu(const Menu& menu) const;
  std::optional<Menu> menu() const;

  // ---- main thread ----
  bool on_main_thread() const;
  // Runs `task` on the main thread: at once when called there, otherwise through
  // the event-loop proxy. Fails when the loop has ended.
  Result<void> run_on_main_thread(std::function<void()> task) const;

  // ---- lifecycle ----
  // Asks the loop to exit with `code` (run hook: ExitRequested with the code, then Exit).
  void exit(int code) const;
  // Sets the restart-on-exit flag and asks the loop to exit with kRestartExitCode;
  // after the loop ends the executable is started again with the same arguments
  // and the process exits 0. When the loop is already gone, restarts at once.
  void restart() const;
  bool restart_requested() const;

  // Hands the main thread to the runtime: when the loop is ready, runs the plugins'
  // setup and the setup hook; every run event goes to `hook`. Never returns: the
  // process ends with the loop's exit code (or restarts). A panic on the main
  // thread writes its message to standard error and exits with status 101.
  [[noreturn]] void run(RunHook hook = {});
  // Like run, but returns the exit code and lets a panic escape (for tests and
  // embedders). A requested restart is not performed.
  int run_return(RunHook hook = {});

  // ---- for runtimes and automation ----
  Runtime& runtime() const;
  // Admits and routes one call (main thread): the authority first, then the core
  // commands, the plugin named by the manifest key, or the command hook.
  void dispatch_invoke(Invoke invoke) const;
  // Whether setup has finished; `when_setup_done` runs `fn` then (at once if it has).
  bool setup_done() const;
  void when_setup_done(std::function<void()> fn) const;
  EventId observe(AppObserver observer) const;
  void unobserve(EventId id) const;

  // A handle that does not keep the app alive: for callbacks the app itself
  // holds (window handlers, listeners), which would otherwise form a cycle and
  // keep the app from ever being freed. Any thread.
  WeakApp downgrade() const;

  const std::shared_ptr<detail::AppInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<detail::AppInner> inner_;
};

// The weak form of `App`, copyable and usable from any thread.
class WeakApp {
 public:
  WeakApp() = default;  // refers to no app; `lock` gives none

  // The app, or none once it has been freed. Any thread.
  std::optional<App> lock() const {
    if (auto inner = inner_.lock()) return App(std::move(inner));
    return std::nullopt;
  }

 private:
  friend class App;
  explicit WeakApp(std::weak_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}
  std::weak_ptr<detail::AppInner> inner_;
};

inline WeakApp App::downgrade() const { return WeakApp(inner_); }

// ---------------------------------------------------------------- builder

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& runtime(std::shared_ptr<Runtime> runtime);
  // Plugins in registration order.
  Builder& plugin(std::shared_ptr<Plugin> plugin);

  // Manages a value of type T made from `args`. A second registration of the same
  // type is refused: answers false, keeps the first, and `build` then fails
  // naming the type.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    return add_state({typeid(T), typeid(T).name(), std::make_shared<T>(std::forward<Args>(args)...)});
  }

  Builder& on_page_command(CommandHook hook);
  Builder& on_menu_event(MenuHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& setup(SetupHook hook);

  // The launch arguments (default: this process's, without the program name).
  Builder& launch_args(std::vector<std::string> args);
  // The program `App::restart` starts (default: this process's own executable,
  // resolved when the builder is made, before an update can replace it).
  Builder& restart_executable(std::filesystem::path path);
  // Runs as the very last step of the process, after the loop has ended, the
  // plugins have stopped and a restart's new process has started, just before
  // the process exits. Lets a test hold an ending process at that point.
  Builder& exit_hook(std::function<void()> hook);

  // Fails without a runtime, after a refused state registration, or when the
  // authority cannot be seeded.
  Result<App> build(Context context);

 private:
  bool add_state(detail::ManagedState state);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves the app's pages: "local://localhost/<path>" -> Assets::get("/<path>")
// (the query and fragment ignored); an unknown key or another URL answers 404.
SchemeResponse serve_local_asset(const Assets& assets, const std::string& url);

}  // namespace fw
