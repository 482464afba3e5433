// How a window record honours each window message: queries answer from the
// record, commands change it and report what a platform would report.
#include "framework/headless/runtime.hpp"

#include "framework/headless/screen.hpp"

namespace fw::headless {

// The message kind is recorded and then applied, both under mutex_, so readers on other threads
// see the record and its history change together.
void HeadlessRuntime::handle_window_message(WindowId id, WindowMessage message) {
  // Close and Destroy end in a panic before the lock is taken, so they never reach the history or
  // apply.
  if (message.kind == WindowMessageKind::Close || message.kind == WindowMessageKind::Destroy)
    panic("cannot handle `WindowMessage::" + std::string(to_string(message.kind)) + "` on the main thread");
  std::lock_guard lock(mutex_);
  Slot* slot = find(id);
  if (!slot) return;  // closed meanwhile: dropped; a query's channel closes unanswered
  // The kind is appended before apply runs, so queries appear in the history as well as commands.
  slot->record.messages.push_back(message.kind);
  apply(*slot, message);
}

// Queries answer through m.reply and return. Commands change the record and, where a platform
// would report the change, queue a runtime event for later delivery rather than calling on_event_
// while mutex_ is held.
void HeadlessRuntime::apply(Slot& slot, WindowMessage& m) {
  auto& r = slot.record;
  using K = WindowMessageKind;
  // flag expects a bool argument; std::get throws std::bad_variant_access if the message carries
  // another kind.
  auto flag = [&] { return std::get<bool>(m.args); };
  // A message without a reply channel is still applied and recorded; its answer is discarded.
  auto answer = [&](QueryAnswer a) {
    if (m.reply) m.reply->send(std::move(a));
  };
  // Sizes are kept logical and converted at the window's own scale factor on each query: 800x600
  // at scale 2 answers 1600x1200.
  auto physical_inner = [&] { return to_physical(Size(r.inner_size), r.scale_factor); };
  // The single monitor is the headless screen at origin (0, 0), converted at this window's scale
  // factor, so at 2.0 it reports 3840x2160 physical.
  auto monitor = [&] {
    return Monitor{"headless",
                   to_physical(Size(LogicalSize{kScreenWidth, kScreenHeight}), r.scale_factor),
                   {0, 0},
                   r.scale_factor};
  };
  switch (m.kind) {
    case K::ScaleFactor: return answer(r.scale_factor);
    // The record keeps one position and one size, so inner and outer answers are identical.
    case K::InnerPosition:
    case K::OuterPosition: return answer(to_physical(Position(r.position), r.scale_factor));
    case K::InnerSize:
    case K::OuterSize: return answer(physical_inner());
    // Either kind of fullscreen counts as fullscreen.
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
    // Monitor lookups read no arguments; any point given is ignored, and the one screen is
    // returned.
    case K::MonitorFromPoint: return answer(std::optional<Monitor>(monitor()));
    case K::AvailableMonitors: return answer(std::vector<Monitor>{monitor()});
    // The window id doubles as its handle.
    case K::WindowHandle: return answer(static_cast<std::uint64_t>(r.id));
    // Without an explicit theme the answer is Light, never empty.
    case K::Theme: return answer(std::optional<Theme>(r.theme.value_or(Theme::Light)));
    case K::IsAlwaysOnTop: return answer(r.always_on_top);
    case K::IsEnabled: return answer(r.enabled);

    case K::Center:
      r.centered = true;
      // Centering uses the logical inner size on the 1920x1080 screen: 800x600 lands at (560,
      // 240). A later SetPosition clears centered again.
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
      // focus_only(0) unfocuses every window, because no window has id 0, and queues
      // Focused(false) for the one that had the focus.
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
      // The new size may come logical or physical; it is stored logical, and the Resized event
      // converts it back to physical at the same factor.
      r.inner_size = to_logical(std::get<Size>(m.args), r.scale_factor);
      queue_runtime_event(RuntimeEvent{RuntimeEvent::Window{r.id, WindowEvent{WindowEvent::Resized{physical_inner()}}}});
      return;
    case K::SetMinSize: {
      auto& s = std::get<std::optional<Size>>(m.args);
      // None clears the limit; a size is stored logical like the inner size.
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
      // Constraints are already logical. A missing bound defaults to 0 for a minimum and to the
      // screen size for a maximum: only max_height 700 gives a maximum of 1920x700. With both
      // bounds of a kind absent, that limit is cleared.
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
      // Moving by hand ends centering; the Moved event reports the stored position converted back
      // to physical.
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
    // The cursor position is kept as given, logical or physical, with no conversion.
    case K::SetCursorPosition: r.cursor_position = std::get<Position>(m.args); return;
    case K::SetIgnoreCursorEvents: r.ignore_cursor_events = flag(); return;
    case K::SetBadgeCount: {
      auto& count = std::get<std::optional<std::int64_t>>(m.args);
      // A count is stored as text, so 5 becomes "5". Both badge kinds also overwrite the app-wide
      // dock badge: the last window to set or clear one decides it.
      r.badge = count ? std::optional(std::to_string(*count)) : std::nullopt;
      dock_badge_ = r.badge;
      return;
    }
    case K::SetBadgeLabel:
      r.badge = std::get<std::optional<std::string>>(m.args);
      dock_badge_ = r.badge;
      return;
    // The whole state is replaced, absent fields included.
    case K::SetProgressBar: r.progress = std::get<ProgressBarState>(m.args); return;
    case K::SetTitleBarStyle: r.title_bar_style = std::get<TitleBarStyle>(m.args); return;
    case K::SetTrafficLightPosition:
      // Unlike the cursor position, the traffic-light position is stored logical.
      r.traffic_light_position = to_logical(std::get<Position>(m.args), r.scale_factor);
      return;
    case K::SetTheme: r.theme = std::get<std::optional<Theme>>(m.args); return;
    case K::SetBackgroundColor: r.background_color = std::get<std::optional<Color>>(m.args); return;
    case K::DragWindow: ++r.drag_requests; return;
    case K::SetEnabled: r.enabled = flag(); return;
    case K::SetSkipTaskbar: r.skip_taskbar = flag(); return;
    // These kinds change nothing; they only appear in the message history.
    case K::SetIcon:
    case K::SetOverlayIcon:
    case K::ResizeDragWindow:
    case K::AddEventListener:
    case K::Close:
    case K::Destroy: return;
  }
}

}  // namespace fw::headless
