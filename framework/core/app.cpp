#include "framework/core/app.hpp"

#include <cxxabi.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "framework/core/child_descriptors.hpp"
#include "framework/core/detail/app_inner.hpp"
#include "framework/core/json_text.hpp"

extern char** environ;

namespace fw {

using nlohmann::json;

namespace detail {

namespace {
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && out) ? out : name;
  std::free(out);
  return result;
}
}  // namespace

bool add_state(AppInner& inner, ManagedState state) {
  std::lock_guard lock(inner.state_mutex);
  for (auto& s : inner.states)
    if (s.type == state.type) return false;
  inner.states.push_back(std::move(state));
  return true;
}

std::shared_ptr<void> find_state(const AppInner& inner, std::type_index type) {
  std::lock_guard lock(inner.state_mutex);
  for (auto& s : inner.states)
    if (s.type == type) return s.value;
  return nullptr;
}

void missing_state(std::string_view type_name) {
  panic("state not managed for type `" + demangle(std::string(type_name).c_str()) +
        "`: manage it before asking for it");
}

std::vector<std::shared_ptr<Plugin>> plugins_of(const AppInner& inner) { return inner.plugins; }

std::string script_json(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

namespace {

bool is_main(const std::shared_ptr<AppInner>& inner) { return inner->runtime->on_main_thread(); }

// Runs on the main thread, or queues it there; false when the loop has ended.
bool post_main(const std::shared_ptr<AppInner>& inner, std::function<void()> task) {
  if (is_main(inner)) {
    task();
    return true;
  }
  return !inner->proxy->send_event(UserEvent{std::move(task)});
}

void deliver_run_event(const std::shared_ptr<AppInner>& inner, const RunEvent& event) {
  App app(inner);
  for (auto& p : inner->plugins) p->on_run_event(app, event);
  if (inner->run_hook) inner->run_hook(app, event);
}

bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

bool target_matches(const EventTarget& listener, const EventTarget& event) {
  return listener.kind == EventTarget::Kind::Any || event.kind == EventTarget::Kind::Any ||
         listener.label == event.label;
}

}  // namespace

Result<void> emit_event(const std::shared_ptr<AppInner>& inner, std::string_view event,
                        const EventTarget& target, const json& payload) {
  if (!valid_event_name(event))
    return make_error("invalid event name `" + std::string(event) +
                      "`: only letters, digits, `-`, `/`, `:` and `_` are allowed");
  std::string name(event);
  for (auto& o : inner->observers_snapshot())
    if (o->on_event) o->on_event(name, target, payload);

  std::vector<PageListener> pages;
  std::vector<AppListener> natives;
  {
    std::lock_guard lock(inner->events_mutex);
    for (auto& l : inner->page_listeners)
      if (l.event == name && target_matches(l.target, target)) pages.push_back(l);
    for (auto& l : inner->app_listeners)
      if (l.event == name) natives.push_back(l);
  }
  std::vector<EventId> gone;
  for (auto& l : pages) {
    json message = {{"event", name}, {"id", l.id}, {"payload", payload}};
    if (!l.channel->send(message)) gone.push_back(l.id);
  }
  if (!gone.empty()) {
    std::lock_guard lock(inner->events_mutex);
    std::erase_if(inner->page_listeners, [&](const PageListener& l) {
      return std::find(gone.begin(), gone.end(), l.id) != gone.end();
    });
  }
  if (!natives.empty()) {
    auto text = script_json(payload);
    for (auto& l : natives) (*l.handler)(text);
  }
  return {};
}

void deliver_window_event(const std::shared_ptr<AppInner>& inner, const std::string& label, WindowId id,
                          const WindowEvent& event) {
  Window window(inner, label, id);
  for (auto& p : inner->plugins) p->on_window_event(window, event);
  if (inner->window_event_hook) inner->window_event_hook(window, event);
  deliver_run_event(inner, RunEvent{RunEvent::WindowEvent{label, event}});
}

void close_window(const std::shared_ptr<AppInner>& inner, const std::string& label, WindowId id,
                  bool ask_hooks) {
  if (!inner->window_alive(id)) return;
  if (ask_hooks) {
    CloseRequestApi api;
    deliver_window_event(inner, label, id, WindowEvent{WindowEvent::CloseRequested{api}});
    if (api.prevented()) return;
    if (!inner->window_alive(id)) return;
  }
  inner->runtime->destroy_window(id);
  {
    std::lock_guard lock(inner->windows_mutex);
    auto it = inner->windows.find(label);
    if (it != inner->windows.end() && it->second.id == id) inner->windows.erase(it);
  }
  {
    std::lock_guard lock(inner->events_mutex);
    std::erase_if(inner->page_listeners, [&](const PageListener& l) { return l.window == label; });
  }
  deliver_window_event(inner, label, id, WindowEvent{WindowEvent::Destroyed{}});
}

Result<void> send_window_message(const std::shared_ptr<AppInner>& inner, const std::string& label,
                                 WindowId id, WindowMessage message) {
  if (!inner->window_alive(id)) return make_error("window `" + label + "` not found");
  for (auto& o : inner->observers_snapshot())
    if (o->on_window_message) o->on_window_message(label, message.kind, message.args);

  if (message.kind == WindowMessageKind::Close || message.kind == WindowMessageKind::Destroy) {
    bool ask = message.kind == WindowMessageKind::Close;
    if (!post_main(inner, [inner, label, id, ask] { close_window(inner, label, id, ask); }))
      return make_error("the event loop has ended");
    return {};
  }
  if (is_main(inner)) {
    inner->runtime->handle_window_message(id, std::move(message));
    return {};
  }
  auto shared = std::make_shared<WindowMessage>(std::move(message));
  auto back = inner->proxy->send_event(UserEvent{[inner, id, shared] {
    if (inner->window_alive(id)) inner->runtime->handle_window_message(id, std::move(*shared));
  }});
  if (back) return make_error("the event loop has ended");
  return {};
}

namespace {

std::optional<std::uint64_t> callback_id(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

// Evaluates `script` in the window's page if it still shows the page with
// `generation`; false otherwise. From another thread the script is queued for
// the main thread, where pages change; it is checked again there, as the page
// may have been replaced in between. The next page numbers its calls and
// channels from 1 again and would take a late answer for its own.
bool eval_in_page(const std::shared_ptr<AppInner>& inner, const std::string& label,
                  std::uint64_t generation, std::string script) {
  auto record = inner->window_by_label(label);
  if (!record || record->page_generation->load() != generation) return false;
  if (is_main(inner)) return inner->runtime->webview_eval(record->id, script).ok();
  auto task = [inner, id = record->id, page = record->page_generation, generation, script = std::move(script)] {
    if (page->load() == generation && inner->window_alive(id)) (void)inner->runtime->webview_eval(id, script);
  };
  return !inner->proxy->send_event(UserEvent{std::move(task)});
}

void handle_ipc(const std::shared_ptr<AppInner>& inner, const std::string& label, IpcMessage message) {
  auto parsed = parse_untrusted_json(message.body);
  auto& body = parsed.value;
  if (body.is_discarded() || !body.is_object()) return;
  auto ok_id = body.contains("callback") ? callback_id(body["callback"]) : std::nullopt;
  auto err_id = body.contains("error") ? callback_id(body["error"]) : std::nullopt;
  if (!ok_id || !err_id) return;  // nobody to answer

  auto record = inner->window_by_label(label);
  if (!record) return;
  std::uint64_t generation = record->page_generation->load();
  std::weak_ptr<AppInner> weak = inner;

  std::string command = body.contains("cmd") && body["cmd"].is_string() ? body["cmd"].get<std::string>() : "";
  Resolver resolver(
      [weak, label, generation, ok = *ok_id, err = *err_id](bool resolved, json value) {
        auto i = weak.lock();
        if (!i) return;
        std::string script = "window.__NATIVE__.__reply(" + std::to_string(resolved ? ok : err) + ", " +
                             script_json(value) + ")";
        (void)eval_in_page(i, label, generation, std::move(script));
      },
      command);

  if (parsed.too_deep) {
    resolver.reject("invalid invoke: nested more than " + std::to_string(kMaxJsonNesting) + " levels deep");
    return;
  }
  if (command.empty()) {
    resolver.reject("invalid invoke: `cmd` must be a non-empty string");
    return;
  }
  json args = body.contains("args") ? body["args"] : json::object();
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    resolver.reject("invalid invoke: `args` must be an object");
    return;
  }

  Invoke invoke;
  invoke.command = std::move(command);
  invoke.args = std::move(args);
  invoke.webview = InvokeWebview{label, std::move(message.url)};
  invoke.resolver = std::move(resolver);
  invoke.channel_factory = [weak, label, generation](const json& value) -> std::optional<Channel> {
    if (!value.is_object() || !value.contains("$channel")) return std::nullopt;
    auto id = callback_id(value["$channel"]);
    if (!id) return std::nullopt;
    return Channel(*id, [weak, label, generation, id = *id](std::uint64_t index, const json& message) {
      auto i = weak.lock();
      if (!i) return false;
      return eval_in_page(i, label, generation,
                          "window.__NATIVE__.__channel(" + std::to_string(id) + ", " +
                              std::to_string(index) + ", " + script_json(message) + ")");
    });
  };
  App(inner).dispatch_invoke(std::move(invoke));
}

// ---- the framework's own commands ----

Result<EventTarget> read_target(const json& value) {
  if (value.is_string()) return EventTarget::window(value.get<std::string>());
  if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string())
    return make_error("invalid event target " + script_json(value));
  auto kind = value["kind"].get<std::string>();
  if (kind == "Any") return EventTarget::any();
  if (kind == "Window" || kind == "WebviewWindow" || kind == "Webview") {
    if (!value.contains("label") || !value["label"].is_string())
      return make_error("invalid event target " + script_json(value));
    return EventTarget::window(value["label"].get<std::string>());
  }
  return make_error("invalid event target " + script_json(value));
}

void event_command(const std::shared_ptr<AppInner>& inner, Invoke& invoke, std::string_view name) {
  auto reject = [&](const Error& e) { invoke.resolver.reject(e.message); };
  if (name == "listen") {
    auto event = invoke.arg<std::string>("event");
    if (!event) return reject(event.error());
    if (!valid_event_name(*event)) return reject(make_error("invalid event name `" + *event + "`"));
    EventTarget target;
    if (auto* t = invoke.args.is_object() && invoke.args.contains("target") ? &invoke.args["target"] : nullptr;
        t && !t->is_null()) {
      auto r = read_target(*t);
      if (!r) return reject(invoke.arg_error("target", r.error().message));
      target = *r;
    }
    auto channel = invoke.channel_arg("handler");
    if (!channel) return reject(channel.error());
    EventId id = inner->next_id++;
    {
      std::lock_guard lock(inner->events_mutex);
      inner->page_listeners.push_back(
          {id, *event, target, invoke.webview.label, std::make_shared<Channel>(*channel)});
    }
    invoke.resolver.resolve(id);
  } else if (name == "unlisten") {
    auto event = invoke.arg<std::string>("event");
    if (!event) return reject(event.error());
    auto id = invoke.arg<std::uint64_t>("eventId");
    if (!id) return reject(id.error());
    {
      std::lock_guard lock(inner->events_mutex);
      std::erase_if(inner->page_listeners,
                    [&](const PageListener& l) { return l.id == *id && l.event == *event; });
    }
    invoke.resolver.resolve(nullptr);
  } else if (name == "emit" || name == "emit_to") {
    auto event = invoke.arg<std::string>("event");
    if (!event) return reject(event.error());
    json payload = invoke.args.is_object() && invoke.args.contains("payload") ? invoke.args["payload"] : json();
    EventTarget target;
    if (name == "emit_to") {
      if (!invoke.args.contains("target"))
        return reject(invoke.arg_error("target", "command " + invoke.command + " missing required key target"));
      auto r = read_target(invoke.args["target"]);
      if (!r) return reject(invoke.arg_error("target", r.error().message));
      target = *r;
    }
    auto r = emit_event(inner, *event, target, payload);
    if (!r) return reject(r.error());
    invoke.resolver.resolve(nullptr);
  } else {
    invoke.resolver.reject("command " + invoke.command + " not found");
  }
}

void window_command(Invoke& invoke, std::string_view name) {
  auto window = invoke.window();
  if (name != "start_dragging" && name != "internal_toggle_maximize") {
    invoke.resolver.reject("command " + invoke.command + " not found");
    return;
  }
  if (!window) {
    invoke.resolver.reject(window.error().message);
    return;
  }
  if (name == "start_dragging") {
    invoke.resolver.respond([&]() -> Result<json> {
      auto r = window->start_dragging();
      if (!r) return r.error();
      return json(nullptr);
    }());
    return;
  }
  auto resizable = window->query(WindowMessageKind::IsResizable);
  if (resizable && std::get_if<bool>(&resizable.value()) && std::get<bool>(resizable.value())) {
    auto maximized = window->is_maximized();
    if (maximized) (void)(*maximized ? window->unmaximize() : window->maximize());
  }
  invoke.resolver.resolve(nullptr);
}

bool scheme_is_local(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  auto scheme = url.substr(0, colon);
  return scheme.size() == kLocalScheme.size() &&
         std::equal(scheme.begin(), scheme.end(), kLocalScheme.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

void user_quit(const std::shared_ptr<AppInner>& inner) {
  RunEvent::ExitRequested request;
  deliver_run_event(inner, RunEvent{request});
  if (!request.api.prevented()) inner->runtime->exit(0);
}

void handle_menu_click(const std::shared_ptr<AppInner>& inner, const std::string& id) {
  App app(inner);
  auto menu = app.menu();
  auto item = menu ? menu->find(id) : std::nullopt;
  if (item && !item->enabled()) return;
  if (item && item->kind() == MenuItem::Kind::Predefined) {
    auto focused = [&]() -> std::optional<Window> {
      for (auto& w : app.windows())
        if (auto f = w.is_focused(); f && *f) return w;
      return std::nullopt;
    };
    switch (*item->predefined_item()) {
      case PredefinedItem::Quit:
        user_quit(inner);
        break;
      case PredefinedItem::Hide:
        for (auto& w : app.windows()) (void)w.hide();
        break;
      case PredefinedItem::CloseWindow:
        if (auto w = focused()) (void)w->close();
        break;
      case PredefinedItem::Minimize:
        if (auto w = focused()) (void)w->minimize();
        break;
      case PredefinedItem::Maximize:
        if (auto w = focused()) {
          auto m = w->is_maximized();
          if (m) (void)(*m ? w->unmaximize() : w->maximize());
        }
        break;
      default:
        break;  // the system's own actions; nothing to do here
    }
    return;
  }
  if (inner->menu_hook) inner->menu_hook(app, id);
}

void run_setup(const std::shared_ptr<AppInner>& inner) {
  App app(inner);
  for (auto& p : inner->plugins) {
    auto r = p->setup(app, inner->context.config.plugin(p->name()));
    if (!r) panic("Failed to setup app: " + r.error().message);
  }
  if (inner->setup_hook) {
    auto r = inner->setup_hook(app);
    if (!r) panic("Failed to setup app: " + r.error().message);
  }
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
          run_setup(inner);
          deliver_run_event(inner, RunEvent{RunEvent::Ready{}});
        } else if constexpr (std::is_same_v<T, RuntimeEvent::Reopen>) {
          deliver_run_event(inner, RunEvent{RunEvent::Reopen{e.has_visible_windows}});
        } else if constexpr (std::is_same_v<T, RuntimeEvent::Opened>) {
          deliver_run_event(inner, RunEvent{RunEvent::Opened{e.urls}});
        } else if constexpr (std::is_same_v<T, RuntimeEvent::ExitRequested>) {
          user_quit(inner);
        } else if constexpr (std::is_same_v<T, RuntimeEvent::Window>) {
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
  std::weak_ptr<AppInner> weak = inner;
  int code = inner->runtime->run(App(inner), [weak](const RuntimeEvent& e) {
    if (auto i = weak.lock()) handle_runtime_event(i, e);
  });
  inner->loop_ended = true;
  deliver_run_event(inner, RunEvent{RunEvent::Exit{code}});
  return code;
}

[[noreturn]] void die(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(nullptr);
  std::_Exit(kPanicExitCode);
}

[[noreturn]] void restart_now(const std::shared_ptr<AppInner>& inner) {
  std::fflush(nullptr);
  std::string exe = inner->executable.string();
  std::vector<std::string> args;
  args.push_back(exe);
  args.insert(args.end(), inner->launch_args.begin(), inner->launch_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  pid_t pid = 0;
  int rc = close_other_descriptors(&actions);
  if (rc == 0) rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "failed to restart the app: %s: %s\n", exe.c_str(), std::strerror(rc));
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace

Result<Window> create_window(const std::shared_ptr<AppInner>& inner, WindowAttributes window,
                             WebviewAttributes webview) {
  const std::string label = window.label;
  if (label.empty()) return make_error("a window needs a label");
  if (inner->window_by_label(label)) return make_error("a window with label `" + label + "` already exists");

  std::weak_ptr<AppInner> weak = inner;
  PendingWindow pending;
  pending.url = webview.url.resolve();
  pending.page_scripts = inner->page_scripts;
  pending.on_ipc = [weak, label](IpcMessage m) {
    if (auto i = weak.lock()) handle_ipc(i, label, std::move(m));
  };
  pending.serve_local = [weak](const std::string& url) {
    auto i = weak.lock();
    if (!i || !i->context.assets) return SchemeResponse{404, "text/plain", {}};
    return serve_local_asset(*i->context.assets, url);
  };
  pending.on_page_load = [weak, label, handler = webview.on_page_load](const PageLoadPayload& payload) {
    auto i = weak.lock();
    if (!i) return;
    auto record = i->window_by_label(label);
    if (!record) return;
    if (payload.event == PageLoadEvent::Started) record->page_generation->fetch_add(1);
    Window w(i, label, record->id);
    for (auto& p : i->plugins) p->on_page_load(w, payload);
    if (handler) handler(w, payload);
  };
  pending.on_navigation = webview.on_navigation ? webview.on_navigation
                                                : std::function<bool(const std::string&)>(
                                                      [](const std::string&) { return true; });
  pending.on_new_window = webview.on_new_window
                              ? webview.on_new_window
                              : std::function<NewWindowResponse(const std::string&, const NewWindowFeatures&)>(
                                    [](const std::string&, const NewWindowFeatures&) {
                                      return NewWindowResponse::Deny;
                                    });
  pending.window = std::move(window);
  pending.webview = std::move(webview);

  auto id = inner->runtime->create_window(std::move(pending));
  if (!id) return id.error();
  {
    std::lock_guard lock(inner->windows_mutex);
    WindowRecord record;
    record.id = *id;
    record.label = label;
    inner->windows.emplace(label, std::move(record));
  }
  Window handle(inner, label, *id);
  for (auto& p : inner->plugins) p->on_window_created(handle);
  return handle;
}

}  // namespace detail

// ---------------------------------------------------------------- App

json EventTarget::to_json() const {
  if (kind == Kind::Any) return {{"kind", "Any"}};
  return {{"kind", "Window"}, {"label", label}};
}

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

Result<void> App::emit(std::string_view event, const json& payload) const {
  return detail::emit_event(inner_, event, EventTarget::any(), payload);
}
Result<void> App::emit_to(std::string_view label, std::string_view event, const json& payload) const {
  return detail::emit_event(inner_, event, EventTarget::window(std::string(label)), payload);
}

EventId App::listen_any(std::string event, std::function<void(const std::string&)> handler) const {
  EventId id = inner_->next_id++;
  std::lock_guard lock(inner_->events_mutex);
  inner_->app_listeners.push_back(
      {id, std::move(event), std::make_shared<std::function<void(const std::string&)>>(std::move(handler))});
  return id;
}

void App::unlisten(EventId id) const {
  std::lock_guard lock(inner_->events_mutex);
  std::erase_if(inner_->app_listeners, [&](const detail::AppListener& l) { return l.id == id; });
  std::erase_if(inner_->page_listeners, [&](const detail::PageListener& l) { return l.id == id; });
}

Result<void> App::set_menu(const Menu& menu) const {
  {
    std::lock_guard lock(inner_->menu_mutex);
    inner_->menu = menu;
  }
  auto inner = inner_;
  return run_on_main_thread([inner, menu] { inner->runtime->set_menu(menu); });
}

std::optional<Menu> App::menu() const {
  std::lock_guard lock(inner_->menu_mutex);
  return inner_->menu;
}

bool App::on_main_thread() const { return inner_->runtime->on_main_thread(); }

Result<void> App::run_on_main_thread(std::function<void()> task) const {
  if (!detail::post_main(inner_, std::move(task))) return make_error("the event loop has ended");
  return {};
}

void App::exit(int code) const {
  auto inner = inner_;
  (void)run_on_main_thread([inner, code] {
    detail::deliver_run_event(inner, RunEvent{RunEvent::ExitRequested{code, {}}});
    inner->runtime->exit(code);
  });
}

void App::restart() const {
  inner_->restart = true;
  if (inner_->loop_ended) detail::restart_now(inner_);
  auto inner = inner_;
  auto sent = run_on_main_thread([inner] {
    detail::deliver_run_event(inner, RunEvent{RunEvent::ExitRequested{kRestartExitCode, {}}});
    inner->runtime->exit(kRestartExitCode);
  });
  if (!sent) detail::restart_now(inner_);
}

bool App::restart_requested() const { return inner_->restart; }

void App::run(RunHook hook) {
  int code = 0;
  try {
    code = detail::run_loop(inner_, std::move(hook));
  } catch (const Panic& p) {
    detail::die(p.what());
  } catch (const std::exception& e) {
    detail::die(e.what());
  }
  if (inner_->restart) detail::restart_now(inner_);
  std::fflush(nullptr);
  std::_Exit(code);
}

int App::run_return(RunHook hook) { return detail::run_loop(inner_, std::move(hook)); }

Runtime& App::runtime() const { return *inner_->runtime; }

void App::dispatch_invoke(Invoke invoke) const {
  invoke.app_inner = inner_;
  auto origin = detail::scheme_is_local(invoke.webview.url) ? acl::Origin::local()
                                                            : acl::Origin::remote(invoke.webview.url);
  auto access = inner_->authority->resolve_access(invoke.command, invoke.webview.label, origin);
  if (!access) {
    invoke.resolver.reject(access.error);
    return;
  }
  invoke.scope = std::move(access.scope);

  const std::string not_found = "command " + invoke.command + " not found";
  auto bar = invoke.command.find('|');
  if (bar == std::string::npos) {
    bool took = inner_->command_hook && inner_->command_hook(invoke);
    if (!took && !invoke.resolver.replied()) invoke.resolver.reject(not_found);
    return;
  }
  std::string key = invoke.command.substr(0, bar);
  std::string name = invoke.command.substr(bar + 1);
  if (key == "core:event") return detail::event_command(inner_, invoke, name);
  if (key == "core:window") return detail::window_command(invoke, name);
  for (auto& p : inner_->plugins) {
    if (p->name() != key) continue;
    bool took = p->on_invoke(invoke, name);
    if (!took && !invoke.resolver.replied()) invoke.resolver.reject(not_found);
    return;
  }
  invoke.resolver.reject(not_found);
}

bool App::setup_done() const {
  std::lock_guard lock(inner_->setup_mutex);
  return inner_->setup_done;
}

void App::when_setup_done(std::function<void()> fn) const {
  {
    std::lock_guard lock(inner_->setup_mutex);
    if (!inner_->setup_done) {
      inner_->setup_waiters.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

EventId App::observe(AppObserver observer) const {
  EventId id = inner_->next_id++;
  std::lock_guard lock(inner_->events_mutex);
  inner_->observers.emplace_back(id, std::make_shared<AppObserver>(std::move(observer)));
  return id;
}

void App::unobserve(EventId id) const {
  std::lock_guard lock(inner_->events_mutex);
  std::erase_if(inner_->observers, [&](const auto& o) { return o.first == id; });
}

// ---------------------------------------------------------------- Builder

struct Builder::Impl {
  std::shared_ptr<Runtime> runtime;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::vector<detail::ManagedState> states;
  std::vector<std::string> refused;
  CommandHook command_hook;
  MenuHook menu_hook;
  WindowEventHook window_event_hook;
  SetupHook setup_hook;
  std::vector<std::string> launch_args;
  std::filesystem::path executable;
};

namespace {
std::vector<std::string> own_launch_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}
}  // namespace

Builder::Builder() : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  impl_->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  impl_->launch_args = own_launch_args();
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::runtime(std::shared_ptr<Runtime> runtime) {
  impl_->runtime = std::move(runtime);
  return *this;
}
Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  impl_->plugins.push_back(std::move(plugin));
  return *this;
}
bool Builder::add_state(detail::ManagedState state) {
  for (auto& s : impl_->states) {
    if (s.type == state.type) {
      impl_->refused.push_back(detail::demangle(state.type_name.c_str()));
      return false;
    }
  }
  impl_->states.push_back(std::move(state));
  return true;
}
Builder& Builder::on_page_command(CommandHook hook) {
  impl_->command_hook = std::move(hook);
  return *this;
}
Builder& Builder::on_menu_event(MenuHook hook) {
  impl_->menu_hook = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  impl_->window_event_hook = std::move(hook);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup_hook = std::move(hook);
  return *this;
}
Builder& Builder::launch_args(std::vector<std::string> args) {
  impl_->launch_args = std::move(args);
  return *this;
}
Builder& Builder::restart_executable(std::filesystem::path path) {
  impl_->executable = std::move(path);
  return *this;
}

Result<App> Builder::build(Context context) {
  if (!impl_->runtime) return make_error("no runtime was given to the app builder");
  if (!impl_->refused.empty())
    return make_error("state of type `" + impl_->refused.front() + "` is already managed");
  auto inner = std::make_shared<detail::AppInner>();
  try {
    inner->authority = std::make_unique<acl::Authority>(std::move(context.authority));
  } catch (const std::exception& e) {
    return make_error(std::string("the permission authority could not be built: ") + e.what());
  }
  for (auto s : context.page_scripts) inner->page_scripts.emplace_back(s);
  inner->context = std::move(context);
  inner->runtime = impl_->runtime;
  inner->proxy = impl_->runtime->proxy();
  inner->plugins = impl_->plugins;
  inner->command_hook = impl_->command_hook;
  inner->menu_hook = impl_->menu_hook;
  inner->window_event_hook = impl_->window_event_hook;
  inner->setup_hook = impl_->setup_hook;
  inner->launch_args = impl_->launch_args;
  inner->executable = impl_->executable;
  inner->states = impl_->states;
  return App(inner);
}

// ---------------------------------------------------------------- local pages

SchemeResponse serve_local_asset(const Assets& assets, const std::string& url) {
  const std::string base(kAppPageBase);
  if (url.compare(0, base.size(), base) != 0) return {404, "text/plain", {}};
  std::string path = url.substr(base.size());
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  std::string key = "/" + path;
  auto bytes = assets.get(key);
  if (!bytes) return {404, "text/plain", {}};
  auto dot = key.rfind('.');
  std::string ext = dot == std::string::npos ? "" : key.substr(dot + 1);
  std::string mime = "application/octet-stream";
  if (ext == "html" || ext == "htm") mime = "text/html";
  else if (ext == "js" || ext == "mjs") mime = "text/javascript";
  else if (ext == "css") mime = "text/css";
  else if (ext == "json") mime = "application/json";
  else if (ext == "svg") mime = "image/svg+xml";
  else if (ext == "png") mime = "image/png";
  else if (ext == "ico") mime = "image/x-icon";
  else if (ext == "woff2") mime = "font/woff2";
  else if (ext == "txt") mime = "text/plain";
  return {200, mime, std::move(*bytes)};
}

}  // namespace fw
