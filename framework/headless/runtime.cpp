#include "framework/headless/runtime.hpp"

#include <cmath>
#include <cstdio>

#include "framework/automation/server.hpp"

namespace fw::headless {

using nlohmann::json;

namespace {
// The one screen of the headless machine, in logical points.
constexpr double kScreenWidth = 1920;
constexpr double kScreenHeight = 1080;
}  // namespace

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

// ---------------------------------------------------------------- windows

HeadlessRuntime::Slot* HeadlessRuntime::find(WindowId id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : &it->second;
}

HeadlessRuntime::Slot* HeadlessRuntime::find(std::string_view label) {
  for (auto& [id, slot] : windows_)
    if (slot.record.label == label) return &slot;
  return nullptr;
}

Result<WindowId> HeadlessRuntime::create_window(PendingWindow pending) {
  std::lock_guard lock(mutex_);
  for (auto& [id, slot] : windows_)
    if (slot.record.label == pending.window.label)
      return make_error("a window with label `" + pending.window.label + "` already exists");
  WindowRecord r;
  r.id = next_id_++;
  r.label = pending.window.label;
  r.scale_factor = options_.scale_factor;
  const auto& w = pending.window;
  r.title = w.title;
  r.title_hidden = w.title_hidden;
  r.title_bar_style = w.title_bar_style;
  r.traffic_light_position = w.traffic_light_position;
  if (w.inner_size) r.inner_size = to_logical(*w.inner_size, r.scale_factor);
  if (w.min_inner_size) r.min_inner_size = to_logical(*w.min_inner_size, r.scale_factor);
  if (w.max_inner_size) r.max_inner_size = to_logical(*w.max_inner_size, r.scale_factor);
  if (w.position) r.position = to_logical(*w.position, r.scale_factor);
  r.theme = w.theme;
  r.visible = w.visible;
  r.resizable = w.resizable;
  r.decorations = w.decorations;
  r.maximized = w.maximized;
  r.fullscreen = w.fullscreen;
  if (w.center) {
    r.centered = true;
    r.position = {(kScreenWidth - r.inner_size.width) / 2, (kScreenHeight - r.inner_size.height) / 2};
  }
  bool focus = w.visible && w.focused;
  WindowId id = r.id;
  windows_.emplace(id, Slot{std::move(r), std::make_shared<RecordingWebview>(pending)});
  if (focus) {
    for (auto& [other, slot] : windows_) slot.record.focused = other == id;
  }
  return id;
}

void HeadlessRuntime::destroy_window(WindowId id) {
  std::optional<Slot> gone;  // destroyed outside the lock: its callbacks own app state
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    gone.emplace(std::move(it->second));
    windows_.erase(it);
  }
}

void HeadlessRuntime::focus_only(WindowId id) {
  for (auto& [other, slot] : windows_) {
    bool focused = other == id;
    if (slot.record.focused != focused) {
      slot.record.focused = focused;
      queue_runtime_event(RuntimeEvent{RuntimeEvent::Window{other, WindowEvent{WindowEvent::Focused{focused}}}});
    }
  }
}

void HeadlessRuntime::handle_window_message(WindowId id, WindowMessage message) {
  if (message.kind == WindowMessageKind::Close || message.kind == WindowMessageKind::Destroy)
    panic("cannot handle `WindowMessage::" + std::string(to_string(message.kind)) + "` on the main thread");
  std::lock_guard lock(mutex_);
  Slot* slot = find(id);
  if (!slot) return;  // closed meanwhile: dropped; a query's channel closes unanswered
  slot->record.messages.push_back(message.kind);
  apply(*slot, message);
}

void HeadlessRuntime::apply(Slot& slot, WindowMessage& m) {
  auto& r = slot.record;
  using K = WindowMessageKind;
  auto flag = [&] { return std::get<bool>(m.args); };
  auto answer = [&](QueryAnswer a) {
    if (m.reply) m.reply->send(std::move(a));
  };
  auto physical_inner = [&] { return to_physical(Size(r.inner_size), r.scale_factor); };
  auto monitor = [&] {
    return Monitor{"headless",
                   to_physical(Size(LogicalSize{kScreenWidth, kScreenHeight}), r.scale_factor),
                   {0, 0},
                   r.scale_factor};
  };
  switch (m.kind) {
    case K::ScaleFactor: return answer(r.scale_factor);
    case K::InnerPosition:
    case K::OuterPosition: return answer(to_physical(Position(r.position), r.scale_factor));
    case K::InnerSize:
    case K::OuterSize: return answer(physical_inner());
    case K::IsFullscreen: return answer(r.fullscreen || r.simple_fullscreen);
    case K::IsMinimized: return answer(r.minimized);
    case K::IsMaximized: return answer(r.maximized);
    case K::IsFocused: return answer(r.focused);
    case K::IsDecorated: return answer(r.decorations);
    case K::IsResizable: return answer(r.resizable);
    case K::IsMaximizable: return answer(r.maximizable);
    case K::IsMinimizable: return answer(r.minimizable);
    case K::IsClosable: return answer(r.closable);
    case K::IsVisible: return answer(r.visible);
    case K::Title: return answer(r.title);
    case K::CurrentMonitor:
    case K::PrimaryMonitor:
    case K::MonitorFromPoint: return answer(std::optional<Monitor>(monitor()));
    case K::AvailableMonitors: return answer(std::vector<Monitor>{monitor()});
    case K::WindowHandle: return answer(static_cast<std::uint64_t>(r.id));
    case K::Theme: return answer(std::optional<Theme>(r.theme.value_or(Theme::Light)));
    case K::IsAlwaysOnTop: return answer(r.always_on_top);
    case K::IsEnabled: return answer(r.enabled);

    case K::Center:
      r.centered = true;
      r.position = {(kScreenWidth - r.inner_size.width) / 2, (kScreenHeight - r.inner_size.height) / 2};
      return;
    case K::RequestUserAttention: ++r.attention_requests; return;
    case K::SetResizable: r.resizable = flag(); return;
    case K::SetMaximizable: r.maximizable = flag(); return;
    case K::SetMinimizable: r.minimizable = flag(); return;
    case K::SetClosable: r.closable = flag(); return;
    case K::SetTitle: r.title = std::get<std::string>(m.args); return;
    case K::Maximize: r.maximized = true; return;
    case K::Unmaximize: r.maximized = false; return;
    case K::Minimize:
      r.minimized = true;
      if (r.focused) focus_only(0);
      return;
    case K::Unminimize: r.minimized = false; return;
    case K::Show:
      r.visible = true;
      if (!r.minimized) focus_only(r.id);  // shown windows become key
      return;
    case K::Hide:
      r.visible = false;
      if (r.focused) focus_only(0);
      return;
    case K::SetDecorations: r.decorations = flag(); return;
    case K::SetShadow: r.shadow = flag(); return;
    case K::SetAlwaysOnBottom: r.always_on_bottom = flag(); return;
    case K::SetAlwaysOnTop: r.always_on_top = flag(); return;
    case K::SetVisibleOnAllWorkspaces: r.visible_on_all_workspaces = flag(); return;
    case K::SetContentProtected: r.content_protected = flag(); return;
    case K::SetSize:
      r.inner_size = to_logical(std::get<Size>(m.args), r.scale_factor);
      queue_runtime_event(RuntimeEvent{RuntimeEvent::Window{r.id, WindowEvent{WindowEvent::Resized{physical_inner()}}}});
      return;
    case K::SetMinSize: {
      auto& s = std::get<std::optional<Size>>(m.args);
      r.min_inner_size = s ? std::optional(to_logical(*s, r.scale_factor)) : std::nullopt;
      return;
    }
    case K::SetMaxSize: {
      auto& s = std::get<std::optional<Size>>(m.args);
      r.max_inner_size = s ? std::optional(to_logical(*s, r.scale_factor)) : std::nullopt;
      return;
    }
    case K::SetSizeConstraints: {
      auto& c = std::get<SizeConstraints>(m.args);
      r.min_inner_size = (c.min_width || c.min_height)
                             ? std::optional(LogicalSize{c.min_width.value_or(0), c.min_height.value_or(0)})
                             : std::nullopt;
      r.max_inner_size = (c.max_width || c.max_height)
                             ? std::optional(LogicalSize{c.max_width.value_or(kScreenWidth),
                                                         c.max_height.value_or(kScreenHeight)})
                             : std::nullopt;
      return;
    }
    case K::SetPosition:
      r.position = to_logical(std::get<Position>(m.args), r.scale_factor);
      r.centered = false;
      queue_runtime_event(RuntimeEvent{RuntimeEvent::Window{
          r.id, WindowEvent{WindowEvent::Moved{to_physical(Position(r.position), r.scale_factor)}}}});
      return;
    case K::SetFullscreen: r.fullscreen = flag(); return;
    case K::SetSimpleFullscreen: r.simple_fullscreen = flag(); return;
    case K::SetFocus:
      if (r.visible && !r.minimized) focus_only(r.id);  // hidden or minimised: nothing
      return;
    case K::SetFocusable: r.focusable = flag(); return;
    case K::RequestRedraw: ++r.redraw_requests; return;
    case K::SetCursorGrab: r.cursor_grab = flag(); return;
    case K::SetCursorVisible: r.cursor_visible = flag(); return;
    case K::SetCursorIcon: r.cursor_icon = std::get<std::string>(m.args); return;
    case K::SetCursorPosition: r.cursor_position = std::get<Position>(m.args); return;
    case K::SetIgnoreCursorEvents: r.ignore_cursor_events = flag(); return;
    case K::SetBadgeCount: {
      auto& count = std::get<std::optional<std::int64_t>>(m.args);
      r.badge = count ? std::optional(std::to_string(*count)) : std::nullopt;
      dock_badge_ = r.badge;
      return;
    }
    case K::SetBadgeLabel:
      r.badge = std::get<std::optional<std::string>>(m.args);
      dock_badge_ = r.badge;
      return;
    case K::SetProgressBar: r.progress = std::get<ProgressBarState>(m.args); return;
    case K::SetTitleBarStyle: r.title_bar_style = std::get<TitleBarStyle>(m.args); return;
    case K::SetTrafficLightPosition:
      r.traffic_light_position = to_logical(std::get<Position>(m.args), r.scale_factor);
      return;
    case K::SetTheme: r.theme = std::get<std::optional<Theme>>(m.args); return;
    case K::SetBackgroundColor: r.background_color = std::get<std::optional<Color>>(m.args); return;
    case K::DragWindow: ++r.drag_requests; return;
    case K::SetEnabled: r.enabled = flag(); return;
    case K::SetSkipTaskbar: r.skip_taskbar = flag(); return;
    case K::SetIcon:
    case K::SetOverlayIcon:
    case K::ResizeDragWindow:
    case K::AddEventListener:
    case K::Close:
    case K::Destroy: return;
  }
}

Result<std::string> HeadlessRuntime::webview_url(WindowId id) {
  std::lock_guard lock(mutex_);
  Slot* slot = find(id);
  if (!slot) return make_error("webview not found");
  return slot->webview->url();
}

Result<void> HeadlessRuntime::webview_navigate(WindowId id, const std::string& url) {
  std::lock_guard lock(mutex_);
  Slot* slot = find(id);
  if (!slot) return make_error("webview not found");
  return slot->webview->navigate(url);
}

Result<void> HeadlessRuntime::webview_eval(WindowId id, const std::string& script) {
  std::lock_guard lock(mutex_);
  Slot* slot = find(id);
  if (!slot) return make_error("webview not found");
  slot->webview->eval(script);
  return {};
}

void HeadlessRuntime::set_menu(const Menu&) {
  std::lock_guard lock(mutex_);
  ++menus_set_;
}

// ---------------------------------------------------------------- the page, the user, the system

Result<std::shared_ptr<RecordingWebview>> HeadlessRuntime::webview_of(std::string_view label) {
  std::lock_guard lock(mutex_);
  Slot* slot = find(label);
  if (!slot) return make_error("no window `" + std::string(label) + "`");
  return slot->webview;
}

Result<void> HeadlessRuntime::page_load(std::string_view label, const std::string& url, PageLoadEvent event) {
  auto webview = webview_of(label);
  if (!webview) return webview.error();
  (*webview)->page_load(url, event);
  return {};
}

Result<bool> HeadlessRuntime::request_navigation(std::string_view label, const std::string& url) {
  auto webview = webview_of(label);
  if (!webview) return webview.error();
  return (*webview)->request_navigation(url);
}

Result<bool> HeadlessRuntime::request_new_window(std::string_view label, const std::string& url,
                                                 const NewWindowFeatures& features) {
  auto webview = webview_of(label);
  if (!webview) return webview.error();
  return (*webview)->request_new_window(url, features);
}

Result<void> HeadlessRuntime::post_ipc(std::string_view label, const std::string& body) {
  auto webview = webview_of(label);
  if (!webview) return webview.error();
  (*webview)->post_ipc(body);
  return {};
}

Result<SchemeResponse> HeadlessRuntime::fetch(std::string_view label, const std::string& url) {
  auto webview = webview_of(label);
  if (!webview) return webview.error();
  return (*webview)->fetch(url);
}

void HeadlessRuntime::simulate(SystemInput input, std::function<void(Result<json>)> done) {
  auto finish = [&](Result<json> r) {
    if (done) done(std::move(r));
  };
  std::visit(
      [&](auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, SystemInput::PageLoad>) {
          auto r = page_load(in.window, in.url, in.event);
          finish(r ? Result<json>(json(nullptr)) : Result<json>(r.error()));
        } else if constexpr (std::is_same_v<T, SystemInput::Navigate>) {
          auto r = request_navigation(in.window, in.url);
          finish(r ? Result<json>(json{{"allow", *r}}) : Result<json>(r.error()));
        } else if constexpr (std::is_same_v<T, SystemInput::NewWindow>) {
          auto r = request_new_window(in.window, in.url);
          finish(r ? Result<json>(json{{"allow", *r}}) : Result<json>(r.error()));
        } else if constexpr (std::is_same_v<T, SystemInput::MenuClick>) {
          auto menu = app_ ? app_->menu() : std::nullopt;
          if (!menu || !menu->find(in.item)) return finish(make_error("no menu item `" + in.item + "`"));
          on_event_(RuntimeEvent{RuntimeEvent::MenuClicked{in.item}});
          finish(json(nullptr));
        } else if constexpr (std::is_same_v<T, SystemInput::OpenUrls>) {
          on_event_(RuntimeEvent{RuntimeEvent::Opened{in.urls}});
          finish(json(nullptr));
        } else if constexpr (std::is_same_v<T, SystemInput::Reopen>) {
          on_event_(RuntimeEvent{RuntimeEvent::Reopen{in.has_visible_windows}});
          finish(json(nullptr));
        } else if constexpr (std::is_same_v<T, SystemInput::Close>) {
          std::optional<WindowId> id;
          {
            std::lock_guard lock(mutex_);
            if (Slot* slot = find(in.window)) id = slot->record.id;
          }
          if (!id) return finish(make_error("no window `" + in.window + "`"));
          on_event_(RuntimeEvent{RuntimeEvent::Window{*id, WindowEvent{WindowEvent::CloseRequested{}}}});
          finish(json(nullptr));
        } else if constexpr (std::is_same_v<T, SystemInput::Minimize>) {
          {
            std::lock_guard lock(mutex_);
            Slot* slot = find(in.window);
            if (!slot) return finish(make_error("no window `" + in.window + "`"));
            slot->record.minimized = true;
            if (slot->record.focused) focus_only(0);
          }
          finish(json(nullptr));
        } else {
          static_assert(std::is_same_v<T, SystemInput::Quit>);
          on_event_(RuntimeEvent{RuntimeEvent::ExitRequested{}});
          finish(json(nullptr));
        }
      },
      input.kind);
}

// ---------------------------------------------------------------- inspection

namespace {
json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
json size_json(const LogicalSize& s) { return {{"width", s.width}, {"height", s.height}}; }
}  // namespace

json HeadlessRuntime::describe_windows() {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (auto& [id, slot] : windows_) {
    const auto& r = slot.record;
    json window{
        {"label", r.label},
        {"visible", r.visible},
        {"focused", r.focused},
        {"minimized", r.minimized},
        {"maximized", r.maximized},
        {"size", size_json(r.inner_size)},
        {"minSize", r.min_inner_size ? size_json(*r.min_inner_size) : json(nullptr)},
        {"position", {{"x", r.position.x}, {"y", r.position.y}}},
        {"centered", r.centered},
        {"scaleFactor", r.scale_factor},
        {"theme", r.theme ? json(std::string(to_string(*r.theme))) : json(nullptr)},
        {"title", r.title},
        {"titleHidden", r.title_hidden},
        {"titleBarStyle", static_cast<int>(r.title_bar_style)},
        {"trafficLightPosition", r.traffic_light_position
                                     ? json{{"x", r.traffic_light_position->x}, {"y", r.traffic_light_position->y}}
                                     : json(nullptr)},
        {"badge", optional_text(r.badge)},
    };
    slot.webview->describe_into(window);
    out.push_back(std::move(window));
  }
  return out;
}

std::optional<WindowRecord> HeadlessRuntime::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (auto& [id, slot] : windows_)
    if (slot.record.label == label) return copy_out(slot);
  return std::nullopt;
}

WindowRecord HeadlessRuntime::copy_out(const Slot& slot) {
  WindowRecord r = slot.record;
  r.webview = slot.webview->record();
  return r;
}

std::vector<WindowRecord> HeadlessRuntime::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowRecord> out;
  for (auto& [id, slot] : windows_) out.push_back(copy_out(slot));
  return out;
}

void HeadlessRuntime::set_scale_factor(std::string_view label, double scale_factor) {
  std::lock_guard lock(mutex_);
  for (auto& [id, slot] : windows_)
    if (slot.record.label == label) slot.record.scale_factor = scale_factor;
}

std::optional<std::string> HeadlessRuntime::dock_badge() const {
  std::lock_guard lock(mutex_);
  return dock_badge_;
}

std::uint64_t HeadlessRuntime::menus_set() const {
  std::lock_guard lock(mutex_);
  return menus_set_;
}

}  // namespace fw::headless
