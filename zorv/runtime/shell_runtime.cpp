/*
 * Runs the native event loop for a framework app and acts as its runtime. It keeps a table of
 * windows keyed by framework id, each holding a label, the native window, its delegate and a
 * recording webview. Loop events are turned into framework runtime events and passed to the
 * callback given to `run`. Window messages are applied to the native window, and queries are
 * answered through the message's reply channel. System input can also be simulated, with some
 * answers held back until the events it caused have been delivered, and the windows can be
 * described as JSON. `run` must be active for `app_` and the callback to be set, and it clears the
 * window table when the loop ends.
 */
#include "zorv/runtime/shell_runtime.hpp"

#include <cstdio>

#include "framework/automation/server.hpp"
#include "zorv/bridge/bridge.hpp"
#include "zorv/fullscreen.hpp"
#include "zorv/main_queue.hpp"
#include "zorv/monitor.hpp"
#include "zorv/view.hpp"
#include "zorv/window_commands.hpp"
#include "zorv/window_ops.hpp"

namespace zorv::runtime {

using nlohmann::json;

namespace {

// Keeps the framework's choice of unit. A logical size stays in doubles and a physical one in
// unsigned 32-bit pixels, so the conversion to the other unit happens later, with the window's own
// scale factor.
Size size_of(const fw::Size& s) {
  if (const auto* l = std::get_if<fw::LogicalSize>(&s)) return LogicalSize<double>{l->width, l->height};
  const auto& p = std::get<fw::PhysicalSize>(s);
  return PhysicalSize<std::uint32_t>{p.width, p.height};
}

// Same split as `size_of`: logical positions stay doubles and physical ones become signed 32-bit
// pixels.
Position position_of(const fw::Position& p) {
  if (const auto* l = std::get_if<fw::LogicalPosition>(&p)) return LogicalPosition<double>{l->x, l->y};
  const auto& q = std::get<fw::PhysicalPosition>(p);
  return PhysicalPosition<std::int32_t>{q.x, q.y};
}

// No theme means the window follows the system. Any framework theme other than Dark maps to Light.
std::optional<Theme> theme_of(std::optional<fw::Theme> t) {
  if (!t) return std::nullopt;
  return *t == fw::Theme::Dark ? Theme::Dark : Theme::Light;
}
fw::Theme fw_theme(Theme t) { return t == Theme::Dark ? fw::Theme::Dark : fw::Theme::Light; }

// A physical width is cast to signed 32-bit, so 800 stays 800. A logical width keeps its
// fractional value.
PixelUnit unit_width(const fw::Size& s) {
  if (const auto* l = std::get_if<fw::LogicalSize>(&s)) return PixelUnit::logical(l->width);
  return PixelUnit::physical(static_cast<std::int32_t>(std::get<fw::PhysicalSize>(s).width));
}
PixelUnit unit_height(const fw::Size& s) {
  if (const auto* l = std::get_if<fw::LogicalSize>(&s)) return PixelUnit::logical(l->height);
  return PixelUnit::physical(static_cast<std::int32_t>(std::get<fw::PhysicalSize>(s).height));
}

// Built from the full monitor record, but only name, size, position and scale factor are carried
// over; the work area is dropped.
fw::Monitor fw_monitor(CGDirectDisplayID display) {
  const MonitorRecord r = monitor_record(display);
  return fw::Monitor{r.name, {r.size.width, r.size.height}, {r.position.x, r.position.y}, r.scale_factor};
}

// A missing monitor, for example a window with no current screen, stays missing instead of
// becoming a default monitor.
std::optional<fw::Monitor> fw_monitor(const std::optional<Monitor>& m) {
  if (!m) return std::nullopt;
  return fw_monitor(m->id);
}

// The appearance the application chose: none while it follows the system.
json app_appearance() {
  // A null application appearance is reported as JSON null, meaning the app follows the system.
  id appearance = ns::app::appearance(ns::app::shared_application());
  if (appearance == nullptr) return nullptr;
  // Only the DarkAqua appearance counts as dark; any other named appearance is reported as Light.
  const bool dark = ns::string::is_equal_to_string(ns::appearance::name(appearance), NSAppearanceNameDarkAqua);
  return std::string(fw::to_string(dark ? fw::Theme::Dark : fw::Theme::Light));
}

// The framework names cursor icons in words joined by "-", as in "not-allowed".
std::optional<CursorIcon> cursor_icon_named(std::string_view name) {
  // The index of each name is the `CursorIcon` value it stands for, so this order must match the
  // enum's order exactly.
  static constexpr std::string_view kNames[kCursorIconCount] = {
      "default",    "crosshair", "hand",      "arrow",      "move",       "text",       "wait",
      "help",       "progress",  "not-allowed", "context-menu", "cell",    "vertical-text", "alias",
      "copy",       "no-drop",   "grab",      "grabbing",   "all-scroll", "zoom-in",    "zoom-out",
      "e-resize",   "n-resize",  "ne-resize", "nw-resize",  "s-resize",   "se-resize",  "sw-resize",
      "w-resize",   "ew-resize", "ns-resize", "nesw-resize", "nwse-resize", "col-resize", "row-resize",
  };
  // A linear, case-sensitive scan: "Hand" or an unknown word finds nothing.
  for (int i = 0; i < kCursorIconCount; ++i)
    if (kNames[i] == name) return static_cast<CursorIcon>(i);
  return std::nullopt;
}

// No badge label at all gives none, which is different from an empty label.
std::optional<std::string> dock_badge() {
  id label = ns::dock_tile::badge_label(ns::app::dock_tile(ns::app::shared_application()));
  if (label == nullptr) return std::nullopt;
  return ns::string::to_std(label);
}

}  // namespace

// Adapts the shared native proxy to the framework's proxy interface. Every instance forwards to
// the same underlying proxy.
class ShellRuntime::Proxy : public fw::EventLoopProxy {
 public:
  explicit Proxy(std::shared_ptr<zorv::EventLoopProxy<fw::UserEvent>> proxy) : proxy_(std::move(proxy)) {}
  std::optional<fw::UserEvent> send_event(fw::UserEvent event) override { return proxy_->send_event(std::move(event)); }

 private:
  std::shared_ptr<zorv::EventLoopProxy<fw::UserEvent>> proxy_;
};

// The constructing thread is recorded as the main thread, so the runtime must be built on the
// thread that later calls `run`. `own_proxy_` calls `loop_.create_proxy()`, which relies on
// `loop_` being initialised before it in member declaration order.
ShellRuntime::ShellRuntime(Options options)
    : options_(std::move(options)),
      main_thread_(std::this_thread::get_id()),
      own_proxy_(std::make_shared<zorv::EventLoopProxy<fw::UserEvent>>(loop_.create_proxy())) {}

ShellRuntime::~ShellRuntime() = default;

// Compares the calling thread with the thread recorded at construction, not with the process's
// main thread.
bool ShellRuntime::on_main_thread() const { return main_thread_ == std::this_thread::get_id(); }

// Every proxy shares the runtime's own, made with the loop: asking the loop for
// a new one from another thread would race with the loop letting go of its
// receiving end when `run` ends, and after that there is nothing to ask. The
// shared one keeps working: once the loop has ended its sends hand the event
// back.
std::shared_ptr<fw::EventLoopProxy> ShellRuntime::proxy() { return std::make_shared<Proxy>(own_proxy_); }

// The first code wins. After exit(2) then exit(0) the loop still exits with 2, though every call
// wakes the loop again.
void ShellRuntime::exit(int code) {
  if (!exit_code_) exit_code_ = code;
  // Wakes the loop so that the request is seen at the end of this pass.
  (void)own_proxy_->send_event(fw::UserEvent{});
}

// Stores the callback and app before the loop starts, because `handle` and `simulate` use them
// during it. If automation is asked for through the environment and the server cannot start, the
// process panics instead of running without it.
int ShellRuntime::run(const fw::App& app, std::function<void(const fw::RuntimeEvent&)> on_event) {
  on_event_ = std::move(on_event);
  app_ = app;
  if (options_.automation_from_env) {
    auto server = fw::automation::Server::start_from_environment(app);
    if (!server) panic("automation: " + server.error().message);
    automation_ = std::move(server).value();
  }
  // Blocks until the loop exits, either through `exit` or through something else setting an exit
  // control flow.
  const int status = loop_.run_return([this](Event<fw::UserEvent> event, const EventLoopWindowTarget<fw::UserEvent>&,
                                             ControlFlow& control_flow) { handle(std::move(event), control_flow); });
  // Teardown order: automation stops first so no more requests arrive, then the windows close,
  // then the app is released.
  automation_.reset();
  windows_.clear();
  app_.reset();
  return status;
}

// Translates one loop event and then decides how the loop continues. Events with no framework
// counterpart are simply skipped.
void ShellRuntime::handle(Event<fw::UserEvent> event, ControlFlow& control_flow) {
  using E = Event<fw::UserEvent>;
  std::visit(
      [this](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, E::NewEvents>) {
          // Ready is emitted only for the Init start cause, which is the first pass of the loop.
          if (std::holds_alternative<StartCause::Init>(v.cause.value)) on_event_(fw::RuntimeEvent{fw::RuntimeEvent::Ready{}});
        } else if constexpr (std::is_same_v<V, E::UserEvent>) {
          // A user event carries a task to run on the loop thread. The empty event sent by `exit`
          // to wake the loop has no task and does nothing here.
          if (v.event.task) v.event.task();
        } else if constexpr (std::is_same_v<V, E::Opened>) {
          std::vector<std::string> urls;
          for (const auto& u : v.urls) urls.push_back(u.href());
          on_event_(fw::RuntimeEvent{fw::RuntimeEvent::Opened{std::move(urls)}});
        } else if constexpr (std::is_same_v<V, E::Reopen>) {
          on_event_(fw::RuntimeEvent{fw::RuntimeEvent::Reopen{v.has_visible_windows}});
        } else if constexpr (std::is_same_v<V, E::WindowEvent>) {
          // Events for windows not in the table are dropped. This includes the Destroyed event of
          // a window removed by `destroy_window`, because its entry is erased before the window
          // closes.
          const auto id = id_of(v.window_id);
          if (!id) return;
          std::optional<fw::WindowEvent> out;
          std::visit(
              [&out](auto& w) {
                using W = std::decay_t<decltype(w)>;
                // Window event kinds not listed here leave `out` empty and are not forwarded.
                if constexpr (std::is_same_v<W, WindowEvent::CloseRequested>) {
                  out = fw::WindowEvent{fw::WindowEvent::CloseRequested{}};
                } else if constexpr (std::is_same_v<W, WindowEvent::Destroyed>) {
                  out = fw::WindowEvent{fw::WindowEvent::Destroyed{}};
                } else if constexpr (std::is_same_v<W, WindowEvent::Focused>) {
                  out = fw::WindowEvent{fw::WindowEvent::Focused{w.focused}};
                } else if constexpr (std::is_same_v<W, WindowEvent::Resized>) {
                  out = fw::WindowEvent{fw::WindowEvent::Resized{{w.size.width, w.size.height}}};
                } else if constexpr (std::is_same_v<W, WindowEvent::Moved>) {
                  out = fw::WindowEvent{fw::WindowEvent::Moved{{w.position.x, w.position.y}}};
                } else if constexpr (std::is_same_v<W, WindowEvent::ScaleFactorChanged>) {
                  fw::PhysicalSize size;
                  // When the event carries no new inner size, the forwarded size is a
                  // default-constructed one.
                  if (w.new_inner_size != nullptr) size = {w.new_inner_size->width, w.new_inner_size->height};
                  out = fw::WindowEvent{fw::WindowEvent::ScaleFactorChanged{w.scale_factor, size}};
                } else if constexpr (std::is_same_v<W, WindowEvent::ThemeChanged>) {
                  out = fw::WindowEvent{fw::WindowEvent::ThemeChanged{fw_theme(w.theme)}};
                }
              },
              v.event.value);
          if (out) on_event_(fw::RuntimeEvent{fw::RuntimeEvent::Window{*id, std::move(*out)}});
        }
      },
      event.value);
  // A pending exit code takes priority. Otherwise the loop waits for the next event, unless the
  // handler already set an exit.
  if (exit_code_) {
    control_flow = ControlFlow::ExitWithCode{*exit_code_};
  } else if (!control_flow.is_exit()) {
    control_flow = ControlFlow::Wait{};
  }
}

// ---------------------------------------------------------------- windows

ShellRuntime::Entry* ShellRuntime::find(fw::WindowId id) {
  // Returns a pointer into the map. It stays valid until that entry is erased; inserting other
  // entries does not invalidate it in a node-based map.
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : &it->second;
}

// A linear scan returning the first match. Labels are unique because `create_window` rejects
// duplicates.
ShellRuntime::Entry* ShellRuntime::find(std::string_view label) {
  for (auto& [key, e] : windows_)
    if (e.label == label) return &e;
  return nullptr;
}

// Maps a native window id back to the framework id with a linear scan over the table.
std::optional<fw::WindowId> ShellRuntime::id_of(WindowId native) const {
  for (const auto& [key, e] : windows_)
    if (e.native->window_id() == native) return key;
  return std::nullopt;
}

// Copies the framework attributes into native ones. It fails, and creates nothing, when the label
// is already taken or the native window cannot be made.
fw::Result<fw::WindowId> ShellRuntime::create_window(fw::PendingWindow pending) {
  const fw::WindowAttributes& w = pending.window;
  if (find(w.label)) return fw::make_error("a window with label `" + w.label + "` already exists");
  WindowAttributes a;
  a.title = w.title;
  if (w.inner_size) a.inner_size = size_of(*w.inner_size);
  if (w.min_inner_size) {
    a.inner_size_constraints.min_width = unit_width(*w.min_inner_size);
    a.inner_size_constraints.min_height = unit_height(*w.min_inner_size);
  }
  if (w.max_inner_size) {
    a.inner_size_constraints.max_width = unit_width(*w.max_inner_size);
    a.inner_size_constraints.max_height = unit_height(*w.max_inner_size);
  }
  if (w.position) a.position = position_of(*w.position);
  // The framework flag only asks for borderless full screen with no monitor named.
  if (w.fullscreen) a.fullscreen = Fullscreen{Fullscreen::Borderless{}};
  a.resizable = w.resizable;
  a.maximized = w.maximized;
  a.visible = w.visible;
  a.focused = w.focused;
  a.decorations = w.decorations;
  a.preferred_theme = theme_of(w.theme);
  PlatformWindowAttributes p;
  p.title_hidden = w.title_hidden;
  // Visible gives neither flag, Overlay gives a transparent title bar plus a full-size content
  // view, and any other style gives only the transparent title bar.
  p.titlebar_transparent = w.title_bar_style != fw::TitleBarStyle::Visible;
  p.fullsize_content_view = w.title_bar_style == fw::TitleBarStyle::Overlay;
  if (w.traffic_light_position) {
    p.traffic_light_inset = LogicalPosition<double>{w.traffic_light_position->x, w.traffic_light_position->y};
  }
  auto created = NativeWindow::create(std::move(a), std::move(p));
  if (auto* error = std::get_if<OsError>(&created)) return fw::make_error(error->message);
  auto& made = std::get<CreatedWindow>(created);
  // Centering happens before the window is registered, so it is not reported through the table.
  if (w.center) center(*made.window);
  // Each window takes the next value of `next_id_`, so ids are handed out in increasing order.
  const fw::WindowId id = next_id_++;
  auto webview = std::make_shared<fw::RecordingWebview>(pending);
  windows_.emplace(id, Entry{w.label, std::move(made.window), std::move(made.delegate), std::move(webview)});
  return id;
}

// An unknown id does nothing. The entry is moved out and erased before teardown, so events raised
// while the window closes no longer find it.
void ShellRuntime::destroy_window(fw::WindowId id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  Entry gone = std::move(it->second);
  windows_.erase(it);
  // Leaves any exclusive full screen first, so the display gets its mode back before the window
  // goes.
  leave_exclusive_fullscreen_for_teardown(*gone.native);
  gone.native.reset();  // closes the window; its delegate reports Destroyed
}

void ShellRuntime::handle_window_message(fw::WindowId id, fw::WindowMessage message) {
  using K = fw::WindowMessageKind;
  // Close and Destroy must not reach `apply` through this path; receiving either one panics.
  if (message.kind == K::Close || message.kind == K::Destroy) {
    panic("cannot handle `WindowMessage::" + std::string(fw::to_string(message.kind)) + "` on the main thread");
  }
  Entry* entry = find(id);
  if (entry == nullptr) return;  // closed meanwhile: dropped, a query's channel closes unanswered
  apply(*entry, message);
}

// Queries answer through `m.reply` and return. Commands act on the native window and answer
// nothing.
void ShellRuntime::apply(Entry& entry, fw::WindowMessage& m) {
  using K = fw::WindowMessageKind;
  NativeWindow& w = *entry.native;
  // For the kinds that use it, `m.args` must hold a bool, or `std::get` throws.
  auto flag = [&] { return std::get<bool>(m.args); };
  auto answer = [&](fw::QueryAnswer a) {
    // A message sent without a reply channel still runs, and its answer is discarded.
    if (m.reply) m.reply->send(std::move(a));
  };
  auto physical = [](auto p) { return fw::PhysicalPosition{p.x, p.y}; };
  auto physical_size = [](auto s) { return fw::PhysicalSize{s.width, s.height}; };
  switch (m.kind) {
    case K::ScaleFactor: return answer(window_scale_factor(w));
    case K::InnerPosition: return answer(physical(inner_position(w)));
    case K::OuterPosition: return answer(physical(outer_position(w)));
    case K::InnerSize: return answer(physical_size(inner_size(w)));
    case K::OuterSize: return answer(physical_size(outer_size(w)));
    case K::IsFullscreen: return answer(window_fullscreen(w).has_value());
    case K::IsMinimized: return answer(is_minimized(w));
    // Maximized is read from the window's zoom state.
    case K::IsMaximized: return answer(is_zoomed(w.ns_window()));
    case K::IsFocused: return answer(is_focused(w));
    case K::IsDecorated: return answer(is_decorated(w));
    case K::IsResizable: return answer(is_resizable(w));
    case K::IsMaximizable: return answer(is_maximizable(w));
    case K::IsMinimizable: return answer(is_minimizable(w));
    case K::IsClosable: return answer(is_closable(w));
    case K::IsVisible: return answer(is_visible(w));
    case K::Title: return answer(window_title(w));
    case K::CurrentMonitor: return answer(fw_monitor(window_current_monitor(w.ns_window())));
    case K::PrimaryMonitor: return answer(std::optional<fw::Monitor>(fw_monitor(CGMainDisplayID())));
    case K::MonitorFromPoint: {
      // `monitor_from_point` takes points, so a physical position is converted with the window's
      // scale factor. For example, physical (200, 100) at scale 2 becomes (100, 50).
      const auto p = position_of(std::get<fw::Position>(m.args)).to_logical(window_scale_factor(w));
      return answer(fw_monitor(monitor_from_point(p.x, p.y)));
    }
    case K::AvailableMonitors: {
      std::vector<fw::Monitor> all;
      for (const Monitor& monitor : available_monitors()) all.push_back(fw_monitor(monitor.id));
      return answer(all);
    }
    // The handle is the content view's pointer as an integer.
    case K::WindowHandle: return answer(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(w.ns_view())));
    case K::Theme: return answer(std::optional<fw::Theme>(fw_theme(window_theme(w))));
    case K::IsAlwaysOnTop: return answer(is_always_on_top(w));
    // Reports only the flag stored by SetEnabled; nothing native is changed by it.
    case K::IsEnabled: return answer(entry.enabled);

    case K::Center: return center(w);
    case K::RequestUserAttention: {
      const auto& kind = std::get<std::optional<fw::UserAttentionType>>(m.args);
      std::optional<UserAttentionType> k;
      // No kind passes none. Any kind other than Critical becomes Informational.
      if (kind) k = *kind == fw::UserAttentionType::Critical ? UserAttentionType::Critical : UserAttentionType::Informational;
      return request_user_attention(k);
    }
    case K::SetResizable: return set_resizable(w, flag());
    case K::SetMaximizable: return set_maximizable(w, flag());
    case K::SetMinimizable: return set_minimizable(w, flag());
    case K::SetClosable: return set_closable(w, flag());
    case K::SetTitle: return set_title(w, std::get<std::string>(m.args));
    case K::Maximize: return set_maximized(w, true);
    case K::Unmaximize: return set_maximized(w, false);
    case K::Minimize: return set_minimized(w, true);
    case K::Unminimize: return set_minimized(w, false);
    case K::Show: return set_visible(w, true);
    case K::Hide: return set_visible(w, false);
    case K::SetDecorations: return set_decorations(w, flag());
    case K::SetShadow: return set_has_shadow(w, flag());
    case K::SetAlwaysOnBottom: return set_always_on_bottom(w, flag());
    case K::SetAlwaysOnTop: return set_always_on_top(w, flag());
    case K::SetVisibleOnAllWorkspaces: return set_visible_on_all_workspaces(w, flag());
    case K::SetContentProtected: return set_content_protection(w, flag());
    case K::SetSize: return set_inner_size(w, size_of(std::get<fw::Size>(m.args)));
    case K::SetMinSize: {
      const auto& s = std::get<std::optional<fw::Size>>(m.args);
      // An absent size clears the minimum instead of setting one.
      return set_min_inner_size(w, s ? std::optional<Size>(size_of(*s)) : std::nullopt);
    }
    case K::SetMaxSize: {
      const auto& s = std::get<std::optional<fw::Size>>(m.args);
      return set_max_inner_size(w, s ? std::optional<Size>(size_of(*s)) : std::nullopt);
    }
    case K::SetSizeConstraints: {
      const auto& c = std::get<fw::SizeConstraints>(m.args);
      WindowSizeConstraints z;
      // The framework's constraint values are always taken as logical units.
      if (c.min_width) z.min_width = PixelUnit::logical(*c.min_width);
      if (c.min_height) z.min_height = PixelUnit::logical(*c.min_height);
      if (c.max_width) z.max_width = PixelUnit::logical(*c.max_width);
      if (c.max_height) z.max_height = PixelUnit::logical(*c.max_height);
      return set_inner_size_constraints(w, z);
    }
    case K::SetPosition: return set_outer_position(w, position_of(std::get<fw::Position>(m.args)));
    case K::SetFullscreen:
      if (flag()) {
        // Full screen is entered on the monitor the window is on now.
        return set_fullscreen(w, Fullscreen{Fullscreen::Borderless{window_current_monitor(w.ns_window())}});
      }
      return set_fullscreen(w, std::nullopt);
    case K::SetSimpleFullscreen: return set_simple_fullscreen(w, flag());
    case K::SetFocus: return set_focus(w);
    case K::SetFocusable: return set_focusable(w, flag());
    case K::RequestRedraw: return request_redraw(w);
    case K::SetCursorGrab: return set_cursor_grab(flag());
    case K::SetCursorVisible: return set_cursor_visible(w, flag());
    case K::SetCursorIcon:
      if (auto icon = cursor_icon_named(std::get<std::string>(m.args))) set_cursor_icon(w, *icon);
      return;  // an icon the shell does not know leaves the cursor as it is
    // Whether the cursor could be moved is not reported back.
    case K::SetCursorPosition: (void)set_cursor_position(w, position_of(std::get<fw::Position>(m.args))); return;
    case K::SetIgnoreCursorEvents: return set_ignore_cursor_events(w, flag());
    case K::SetBadgeCount: return set_badge_count(std::get<std::optional<std::int64_t>>(m.args));
    case K::SetBadgeLabel: return set_badge_label(std::get<std::optional<std::string>>(m.args));
    case K::SetProgressBar: {
      const auto& p = std::get<fw::ProgressBarState>(m.args);
      ProgressBarState z;
      z.progress = p.progress;
      // The framework status is converted by number, so its values must match `ProgressState`'s
      // numbering.
      if (p.status) z.state = static_cast<ProgressState>(static_cast<int>(*p.status));
      return set_progress_bar(z);
    }
    // The title bar style is passed as its framework enum number.
    case K::SetTitleBarStyle: return set_title_bar_style(w, static_cast<int>(std::get<fw::TitleBarStyle>(m.args)));
    case K::SetTrafficLightPosition: return set_traffic_light_inset(w, position_of(std::get<fw::Position>(m.args)));
    case K::SetTheme: return set_theme(w, theme_of(std::get<std::optional<fw::Theme>>(m.args)));
    case K::SetBackgroundColor: {
      const auto& c = std::get<std::optional<fw::Color>>(m.args);
      std::optional<std::array<std::uint8_t, 4>> rgba;
      if (c) rgba = std::array<std::uint8_t, 4>{c->r, c->g, c->b, c->a};
      return set_background_color(w, rgba);
    }
    case K::DragWindow: return drag_window(w);
    // Only recorded here; it is read back by IsEnabled.
    case K::SetEnabled: entry.enabled = flag(); return;
    // These kinds have no effect in this runtime. Close and Destroy never get this far, because
    // they are rejected before `apply`.
    case K::SetIcon:
    case K::SetOverlayIcon:
    case K::SetSkipTaskbar:
    case K::ResizeDragWindow:
    case K::AddEventListener:
    case K::Close:
    case K::Destroy: return;
  }
}

// The three webview calls fail the same way when no window has the id.
fw::Result<std::string> ShellRuntime::webview_url(fw::WindowId id) {
  Entry* e = find(id);
  if (e == nullptr) return fw::make_error("webview not found");
  return e->webview->url();
}

fw::Result<void> ShellRuntime::webview_navigate(fw::WindowId id, const std::string& url) {
  Entry* e = find(id);
  if (e == nullptr) return fw::make_error("webview not found");
  return e->webview->navigate(url);
}

fw::Result<void> ShellRuntime::webview_eval(fw::WindowId id, const std::string& script) {
  Entry* e = find(id);
  if (e == nullptr) return fw::make_error("webview not found");
  // Evaluation is only recorded, so it always reports success once the window exists.
  e->webview->eval(script);
  return {};
}

// Ignored. Simulated menu clicks are checked against `app_->menu()` instead.
void ShellRuntime::set_menu(const fw::Menu&) {}

// ---------------------------------------------------------------- the page, the user, the system

void ShellRuntime::after_delivery(std::function<void()> done) {
  // What the op caused is queued while this pass delivers and reaches the
  // app by the start of the next pass. The main queue runs after this pass;
  // from there a user event is handled in a later pass, behind those events.
  run_on_main_async([proxy = own_proxy_, done = std::move(done)]() mutable {
    // When the loop has ended, `send_event` hands the event back instead of queuing it.
    if (auto back = proxy->send_event(fw::UserEvent{std::move(done)})) {
      if (back->task) back->task();  // the loop has ended: answer anyway
    }
  });
}

// Some inputs are answered at once, and others only after the events they caused have been
// delivered. `done` may be empty.
void ShellRuntime::simulate(fw::SystemInput input, std::function<void(fw::Result<json>)> done) {
  auto finish = [done](fw::Result<json> r) {
    if (done) done(std::move(r));
  };
  // Captures `this`, so the runtime must outlive the deferred answer.
  auto later = [this, finish](fw::Result<json> r) {
    after_delivery([finish, r = std::move(r)]() mutable { finish(std::move(r)); });
  };
  // Looks windows up by label, not by id; a missing window gives a null webview.
  auto webview = [this](const std::string& label) -> std::shared_ptr<fw::RecordingWebview> {
    Entry* e = find(label);
    return e == nullptr ? nullptr : e->webview;
  };
  auto no_window = [](const std::string& label) { return fw::make_error("no window `" + label + "`"); };
  auto no_system = [] { return fw::make_error("nothing stands in for the system here"); };
  std::visit(
      [&](auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, fw::SystemInput::PageLoad>) {
          auto web = webview(in.window);
          if (!web) return finish(no_window(in.window));
          web->page_load(in.url, in.event);
          // Answered after delivery, so the caller sees the app's reaction to the page load first.
          later(json(nullptr));
        } else if constexpr (std::is_same_v<T, fw::SystemInput::Navigate>) {
          auto web = webview(in.window);
          if (!web) return finish(no_window(in.window));
          // Navigation and new-window requests answer at once with the webview's allow decision.
          finish(json{{"allow", web->request_navigation(in.url)}});
        } else if constexpr (std::is_same_v<T, fw::SystemInput::NewWindow>) {
          auto web = webview(in.window);
          if (!web) return finish(no_window(in.window));
          finish(json{{"allow", web->request_new_window(in.url)}});
        } else if constexpr (std::is_same_v<T, fw::SystemInput::MenuClick>) {
          // Works only while `run` holds an app whose menu contains the item; otherwise it fails
          // with an error.
          auto menu = app_ ? app_->menu() : std::nullopt;
          if (!menu || !menu->find(in.item)) return finish(fw::make_error("no menu item `" + in.item + "`"));
          on_event_(fw::RuntimeEvent{fw::RuntimeEvent::MenuClicked{in.item}});  // delivered here
          finish(json(nullptr));
        } else if constexpr (std::is_same_v<T, fw::SystemInput::OpenUrls>) {
          // Without `options_.system`, the dock, URL and window-button inputs fail with an error
          // and do nothing.
          if (!options_.system) return finish(no_system());
          options_.system->open_urls(in.urls);
          later(json(nullptr));
        } else if constexpr (std::is_same_v<T, fw::SystemInput::Reopen>) {
          if (!options_.system) return finish(no_system());
          options_.system->click_dock_icon();
          later(json(nullptr));
        } else if constexpr (std::is_same_v<T, fw::SystemInput::Close>) {
          Entry* e = find(in.window);
          if (e == nullptr) return finish(no_window(in.window));
          if (!options_.system) return finish(no_system());
          // A window whose close button cannot be clicked fails instead of closing.
          if (!options_.system->click_close_button(e->native->ns_window())) {
            return finish(fw::make_error("window `" + in.window + "` has no close button to click"));
          }
          later(json(nullptr));
        } else if constexpr (std::is_same_v<T, fw::SystemInput::Minimize>) {
          Entry* e = find(in.window);
          if (e == nullptr) return finish(no_window(in.window));
          if (!options_.system) return finish(no_system());
          if (!options_.system->click_minimize_button(e->native->ns_window())) {
            return finish(fw::make_error("window `" + in.window + "` has no minimise button to click"));
          }
          later(json(nullptr));
        } else {
          // Fails to compile if a new input kind is added without its own branch above.
          static_assert(std::is_same_v<T, fw::SystemInput::Quit>);
          // Delivered here; answered at once, since the loop may end with this pass.
          on_event_(fw::RuntimeEvent{fw::RuntimeEvent::ExitRequested{}});
          finish(json(nullptr));
        }
      },
      input.kind);
}

// ---------------------------------------------------------------- inspection

json ShellRuntime::describe_windows() {
  // One JSON object per window in map order. The badge and theme are application-wide, so they are
  // read once and repeated in each object.
  json out = json::array();
  const auto badge = dock_badge();
  const json theme = app_appearance();
  for (auto& [key, e] : windows_) {
    NativeWindow& w = *e.native;
    id window = w.ns_window();
    const NSRect frame = ns::window::frame(window);
    const NSRect content = ns::window::content_rect_for_frame_rect(window, frame);
    // `minSize` is a frame size, so the frame's extra height and width are subtracted. For
    // example, a frame of 800x628 around an 800x600 content area gives a difference of 28, so a
    // minSize of 200x128 is reported as 200x100.
    const NSSize min = msg_send<NSSize>(window, objc::sel<"minSize">());
    const auto inset = view_state(w.ns_view()).traffic_light_inset;
    const NSWindowStyleMask style = ns::window::style_mask(window);
    const bool transparent = msg_send<BOOL>(window, objc::sel<"titlebarAppearsTransparent">());
    // 0 means an opaque title bar, 1 a transparent one, and 2 a transparent one with the content
    // drawn under it.
    const int bar = !transparent ? 0 : (style & NSWindowStyleMaskFullSizeContentView) != 0 ? 2 : 1;
    json d{
        {"label", e.label},
        {"visible", is_visible(w)},
        {"focused", is_focused(w)},
        {"minimized", is_minimized(w)},
        {"maximized", is_zoomed(window)},
        {"size", {{"width", content.size.width}, {"height", content.size.height}}},
        {"minSize", {{"width", min.width - (frame.size.width - content.size.width)},
                     {"height", min.height - (frame.size.height - content.size.height)}}},
        {"position", {{"x", frame.origin.x}, {"y", CGDisplayPixelsHigh(CGMainDisplayID()) - (frame.origin.y + frame.size.height)}}},
        {"scaleFactor", window_scale_factor(w)},
        {"theme", theme},
        {"title", window_title(w)},
        {"badge", badge ? json(*badge) : json(nullptr)},
        {"titleHidden", msg_send<NSInteger>(window, objc::sel<"titleVisibility">()) == 1},
        {"titleBarStyle", bar},
        {"trafficLightPosition", inset ? json{{"x", inset->x}, {"y", inset->y}} : json(nullptr)},
    };
    // The recording webview adds its own recorded fields to the same object.
    e.webview->describe_into(d);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace zorv::runtime
