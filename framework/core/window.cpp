#include "framework/core/window.hpp"

#include <cmath>

#include "framework/core/app.hpp"
#include "framework/core/detail/app_inner.hpp"

namespace fw {

namespace {
std::uint32_t round_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(std::lround(v));
}
std::int32_t round_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(std::lround(v));
}
}  // namespace

PhysicalSize to_physical(const Size& size, double scale) {
  if (auto* p = std::get_if<PhysicalSize>(&size)) return *p;
  auto& l = std::get<LogicalSize>(size);
  return {round_u32(l.width * scale), round_u32(l.height * scale)};
}
LogicalSize to_logical(const Size& size, double scale) {
  if (auto* l = std::get_if<LogicalSize>(&size)) return *l;
  auto& p = std::get<PhysicalSize>(size);
  return {p.width / scale, p.height / scale};
}
PhysicalPosition to_physical(const Position& position, double scale) {
  if (auto* p = std::get_if<PhysicalPosition>(&position)) return *p;
  auto& l = std::get<LogicalPosition>(position);
  return {round_i32(l.x * scale), round_i32(l.y * scale)};
}
LogicalPosition to_logical(const Position& position, double scale) {
  if (auto* l = std::get_if<LogicalPosition>(&position)) return *l;
  auto& p = std::get<PhysicalPosition>(position);
  return {p.x / scale, p.y / scale};
}

std::string_view to_string(Theme theme) { return theme == Theme::Dark ? "dark" : "light"; }

bool is_query(WindowMessageKind kind) { return kind <= WindowMessageKind::IsEnabled; }

std::string_view to_string(WindowMessageKind kind) {
  using K = WindowMessageKind;
  switch (kind) {
#define FW_KIND(name) \
  case K::name:       \
    return #name;
    FW_KIND(ScaleFactor) FW_KIND(InnerPosition) FW_KIND(OuterPosition) FW_KIND(InnerSize)
    FW_KIND(OuterSize) FW_KIND(IsFullscreen) FW_KIND(IsMinimized) FW_KIND(IsMaximized)
    FW_KIND(IsFocused) FW_KIND(IsDecorated) FW_KIND(IsResizable) FW_KIND(IsMaximizable)
    FW_KIND(IsMinimizable) FW_KIND(IsClosable) FW_KIND(IsVisible) FW_KIND(Title)
    FW_KIND(CurrentMonitor) FW_KIND(PrimaryMonitor) FW_KIND(MonitorFromPoint)
    FW_KIND(AvailableMonitors) FW_KIND(WindowHandle) FW_KIND(Theme) FW_KIND(IsAlwaysOnTop)
    FW_KIND(IsEnabled) FW_KIND(Center) FW_KIND(RequestUserAttention) FW_KIND(SetResizable)
    FW_KIND(SetMaximizable) FW_KIND(SetMinimizable) FW_KIND(SetClosable) FW_KIND(SetTitle)
    FW_KIND(Maximize) FW_KIND(Unmaximize) FW_KIND(Minimize) FW_KIND(Unminimize) FW_KIND(Show)
    FW_KIND(Hide) FW_KIND(SetDecorations) FW_KIND(SetShadow) FW_KIND(SetAlwaysOnBottom)
    FW_KIND(SetAlwaysOnTop) FW_KIND(SetVisibleOnAllWorkspaces) FW_KIND(SetContentProtected)
    FW_KIND(SetSize) FW_KIND(SetMinSize) FW_KIND(SetMaxSize) FW_KIND(SetSizeConstraints)
    FW_KIND(SetPosition) FW_KIND(SetFullscreen) FW_KIND(SetSimpleFullscreen) FW_KIND(SetFocus)
    FW_KIND(SetFocusable) FW_KIND(RequestRedraw) FW_KIND(SetCursorGrab) FW_KIND(SetCursorVisible)
    FW_KIND(SetCursorIcon) FW_KIND(SetCursorPosition) FW_KIND(SetIgnoreCursorEvents)
    FW_KIND(SetBadgeCount) FW_KIND(SetBadgeLabel) FW_KIND(SetProgressBar)
    FW_KIND(SetTitleBarStyle) FW_KIND(SetTrafficLightPosition) FW_KIND(SetTheme)
    FW_KIND(SetBackgroundColor) FW_KIND(DragWindow) FW_KIND(SetIcon) FW_KIND(SetOverlayIcon)
    FW_KIND(SetSkipTaskbar) FW_KIND(ResizeDragWindow) FW_KIND(AddEventListener)
    FW_KIND(SetEnabled) FW_KIND(Close) FW_KIND(Destroy)
#undef FW_KIND
  }
  return "Unknown";
}

namespace {
using nlohmann::json;

json size_json(const Size& s) {
  if (auto* l = std::get_if<LogicalSize>(&s))
    return {{"type", "Logical"}, {"width", l->width}, {"height", l->height}};
  auto& p = std::get<PhysicalSize>(s);
  return {{"type", "Physical"}, {"width", p.width}, {"height", p.height}};
}
json position_json(const Position& s) {
  if (auto* l = std::get_if<LogicalPosition>(&s)) return {{"type", "Logical"}, {"x", l->x}, {"y", l->y}};
  auto& p = std::get<PhysicalPosition>(s);
  return {{"type", "Physical"}, {"x", p.x}, {"y", p.y}};
}
json opt_num(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }
json monitor_json(const Monitor& m) {
  return {{"name", m.name ? json(*m.name) : json(nullptr)},
          {"size", {{"width", m.size.width}, {"height", m.size.height}}},
          {"position", {{"x", m.position.x}, {"y", m.position.y}}},
          {"scaleFactor", m.scale_factor}};
}
}  // namespace

json to_json(const MessageArgs& args) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                             std::is_same_v<T, std::optional<std::int64_t>>) {
          return v ? json(*v) : json(nullptr);
        } else if constexpr (std::is_same_v<T, Size>) {
          return size_json(v);
        } else if constexpr (std::is_same_v<T, std::optional<Size>>) {
          return v ? size_json(*v) : json(nullptr);
        } else if constexpr (std::is_same_v<T, Position>) {
          return position_json(v);
        } else if constexpr (std::is_same_v<T, SizeConstraints>) {
          return {{"minWidth", opt_num(v.min_width)},
                  {"minHeight", opt_num(v.min_height)},
                  {"maxWidth", opt_num(v.max_width)},
                  {"maxHeight", opt_num(v.max_height)}};
        } else if constexpr (std::is_same_v<T, std::optional<Theme>>) {
          return v ? json(std::string(to_string(*v))) : json(nullptr);
        } else if constexpr (std::is_same_v<T, TitleBarStyle>) {
          return static_cast<int>(v);
        } else if constexpr (std::is_same_v<T, ProgressBarState>) {
          return {{"status", v.status ? json(static_cast<int>(*v.status)) : json(nullptr)},
                  {"progress", v.progress ? json(*v.progress) : json(nullptr)}};
        } else if constexpr (std::is_same_v<T, std::optional<Color>>) {
          return v ? json::array({v->r, v->g, v->b, v->a}) : json(nullptr);
        } else {
          static_assert(std::is_same_v<T, std::optional<UserAttentionType>>);
          if (!v) return nullptr;
          return *v == UserAttentionType::Critical ? "critical" : "informational";
        }
      },
      args);
}

json to_json(const QueryAnswer& answer) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::string> || std::is_same_v<T, std::uint64_t>) {
          return v;
        } else if constexpr (std::is_same_v<T, PhysicalPosition>) {
          return {{"x", v.x}, {"y", v.y}};
        } else if constexpr (std::is_same_v<T, PhysicalSize>) {
          return {{"width", v.width}, {"height", v.height}};
        } else if constexpr (std::is_same_v<T, std::optional<Monitor>>) {
          return v ? monitor_json(*v) : json(nullptr);
        } else if constexpr (std::is_same_v<T, std::vector<Monitor>>) {
          json a = json::array();
          for (auto& m : v) a.push_back(monitor_json(m));
          return a;
        } else {
          static_assert(std::is_same_v<T, std::optional<Theme>>);
          return v ? json(std::string(to_string(*v))) : json(nullptr);
        }
      },
      answer);
}

// ---------------------------------------------------------------- reply channel

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
ReplySender::~ReplySender() { close(); }

void ReplySender::send(QueryAnswer answer) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->answer || state_->closed) return;
  state_->answer.emplace(std::move(answer));
  state_->cv.notify_all();
}

void ReplySender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->cv.notify_all();
  }
  state_.reset();
}

Result<QueryAnswer> ReplyReceiver::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->answer.has_value() || state_->closed; });
  if (state_->answer) return *state_->answer;
  return make_error("the window did not answer");
}

std::optional<Result<QueryAnswer>> ReplyReceiver::try_take() {
  std::lock_guard lock(state_->mutex);
  if (state_->answer) return Result<QueryAnswer>(*state_->answer);
  if (state_->closed) return Result<QueryAnswer>(make_error("the window did not answer"));
  return std::nullopt;
}

std::pair<ReplySender, ReplyReceiver> reply_channel() {
  auto state = std::make_shared<detail::ReplyState>();
  return {ReplySender(state), ReplyReceiver(state)};
}

std::string WebviewUrl::resolve() const {
  if (kind == Kind::External) return value;
  std::string_view path = value;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAppPageBase) + std::string(path);
}

// ---------------------------------------------------------------- window handle

App Window::app_handle() const { return App(app_); }

Result<void> Window::send(WindowMessageKind kind, MessageArgs args) const {
  if (is_query(kind)) return make_error(std::string(to_string(kind)) + " is a query");
  return detail::send_window_message(app_, label_, id_, WindowMessage::command(kind, std::move(args)));
}

Result<QueryAnswer> Window::query(WindowMessageKind kind, MessageArgs args) const {
  if (!is_query(kind)) return make_error(std::string(to_string(kind)) + " is not a query");
  auto [sender, receiver] = reply_channel();
  auto sent = detail::send_window_message(app_, label_, id_,
                                          WindowMessage{kind, std::move(args), std::move(sender)});
  if (!sent) return sent.error();
  auto answer = receiver.wait();
  if (!answer) return make_error("window `" + label_ + "` did not answer: it is gone");
  return answer;
}

namespace {
template <class T>
Result<T> answer_as(Result<QueryAnswer> r) {
  if (!r) return r.error();
  if (auto* v = std::get_if<T>(&r.value())) return *v;
  return make_error("unexpected answer to a window query");
}
}  // namespace

using K = WindowMessageKind;
Result<void> Window::show() const { return send(K::Show); }
Result<void> Window::hide() const { return send(K::Hide); }
Result<void> Window::minimize() const { return send(K::Minimize); }
Result<void> Window::unminimize() const { return send(K::Unminimize); }
Result<void> Window::maximize() const { return send(K::Maximize); }
Result<void> Window::unmaximize() const { return send(K::Unmaximize); }
Result<void> Window::set_focus() const { return send(K::SetFocus); }
Result<void> Window::center() const { return send(K::Center); }
Result<void> Window::set_size(Size size) const {
  return send(K::SetSize, MessageArgs(std::in_place_type<Size>, size));
}
Result<void> Window::set_min_size(std::optional<Size> size) const {
  return send(K::SetMinSize, MessageArgs(std::in_place_type<std::optional<Size>>, size));
}
Result<void> Window::set_position(Position position) const {
  return send(K::SetPosition, MessageArgs(std::in_place_type<Position>, position));
}
Result<void> Window::set_title(std::string title) const {
  return send(K::SetTitle, MessageArgs(std::in_place_type<std::string>, std::move(title)));
}
Result<void> Window::set_theme(std::optional<Theme> theme) const {
  return send(K::SetTheme, MessageArgs(std::in_place_type<std::optional<Theme>>, theme));
}
Result<void> Window::set_badge_count(std::optional<std::int64_t> count) const {
  return send(K::SetBadgeCount, MessageArgs(std::in_place_type<std::optional<std::int64_t>>, count));
}
Result<void> Window::set_badge_label(std::optional<std::string> label) const {
  return send(K::SetBadgeLabel, MessageArgs(std::in_place_type<std::optional<std::string>>, std::move(label)));
}
Result<void> Window::set_title_bar_style(TitleBarStyle style) const {
  return send(K::SetTitleBarStyle, MessageArgs(std::in_place_type<TitleBarStyle>, style));
}
Result<void> Window::start_dragging() const { return send(K::DragWindow); }

Result<PhysicalSize> Window::inner_size() const { return answer_as<PhysicalSize>(query(K::InnerSize)); }
Result<PhysicalSize> Window::outer_size() const { return answer_as<PhysicalSize>(query(K::OuterSize)); }
Result<PhysicalPosition> Window::outer_position() const {
  return answer_as<PhysicalPosition>(query(K::OuterPosition));
}
Result<double> Window::scale_factor() const { return answer_as<double>(query(K::ScaleFactor)); }
Result<bool> Window::is_visible() const { return answer_as<bool>(query(K::IsVisible)); }
Result<bool> Window::is_focused() const { return answer_as<bool>(query(K::IsFocused)); }
Result<bool> Window::is_minimized() const { return answer_as<bool>(query(K::IsMinimized)); }
Result<bool> Window::is_maximized() const { return answer_as<bool>(query(K::IsMaximized)); }
Result<std::string> Window::title() const { return answer_as<std::string>(query(K::Title)); }
Result<std::optional<Theme>> Window::theme() const {
  return answer_as<std::optional<Theme>>(query(K::Theme));
}

Result<std::string> Window::url() const {
  auto inner = app_;
  auto id = id_;
  auto label = label_;
  return detail::on_main_sync<std::string>(inner, [inner, id, label]() -> Result<std::string> {
    if (!inner->window_alive(id)) return make_error("window `" + label + "` not found");
    return inner->runtime->webview_url(id);
  });
}

Result<void> Window::navigate(std::string url) const {
  auto inner = app_;
  auto id = id_;
  auto label = label_;
  return detail::on_main_sync<void>(inner, [inner, id, label, url = std::move(url)]() -> Result<void> {
    auto record = inner->window_by_label(label);
    if (!record || record->id != id) return make_error("window `" + label + "` not found");
    auto r = inner->runtime->webview_navigate(id, url);
    if (r) record->page_generation->fetch_add(1);
    return r;
  });
}

Result<void> Window::eval(std::string script) const {
  if (!app_->window_alive(id_)) return make_error("window `" + label_ + "` not found");
  auto inner = app_;
  auto id = id_;
  auto task = [inner, id, script = std::move(script)] {
    if (inner->window_alive(id)) (void)inner->runtime->webview_eval(id, script);
  };
  if (inner->runtime->on_main_thread()) {
    task();
    return {};
  }
  if (inner->proxy->send_event(UserEvent{std::move(task)})) return make_error("the event loop has ended");
  return {};
}

Result<void> Window::close() const {
  return detail::send_window_message(app_, label_, id_, WindowMessage::command(K::Close));
}
Result<void> Window::destroy() const {
  return detail::send_window_message(app_, label_, id_, WindowMessage::command(K::Destroy));
}

Result<void> Window::emit(std::string_view event, const PageValue& payload) const {
  return detail::emit_event(app_, event, EventTarget::window(label_), payload);
}

// ---------------------------------------------------------------- builder

WebviewWindowBuilder::WebviewWindowBuilder(const App& app, std::string label, WebviewUrl url)
    : app_(app.inner()) {
  window_.label = std::move(label);
  webview_.url = std::move(url);
}

WebviewWindowBuilder& WebviewWindowBuilder::title(std::string t) {
  window_.title = std::move(t);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::hidden_title(bool hidden) {
  window_.title_hidden = hidden;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::title_bar_style(TitleBarStyle style) {
  window_.title_bar_style = style;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::traffic_light_position(LogicalPosition inset) {
  window_.traffic_light_position = inset;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::inner_size(double w, double h) {
  window_.inner_size = Size(LogicalSize{w, h});
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::min_inner_size(double w, double h) {
  window_.min_inner_size = Size(LogicalSize{w, h});
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::position(double x, double y) {
  window_.position = Position(LogicalPosition{x, y});
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::theme(std::optional<Theme> t) {
  window_.theme = t;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::visible(bool v) {
  window_.visible = v;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::focused(bool f) {
  window_.focused = f;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::resizable(bool r) {
  window_.resizable = r;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::center() {
  window_.center = true;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::user_agent(std::string ua) {
  webview_.user_agent = std::move(ua);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::initialization_script_for_main_only(std::string script) {
  webview_.initialization_scripts.push_back({std::move(script), true});
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::initialization_script(std::string script) {
  webview_.initialization_scripts.push_back({std::move(script), false});
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::disable_drag_drop_handler() {
  webview_.file_drop_handler_enabled = false;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_page_load(
    std::function<void(const Window&, const PageLoadPayload&)> handler) {
  webview_.on_page_load = std::move(handler);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_navigation(std::function<bool(const std::string&)> handler) {
  webview_.on_navigation = std::move(handler);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_new_window(
    std::function<NewWindowResponse(const std::string&, const NewWindowFeatures&)> handler) {
  webview_.on_new_window = std::move(handler);
  return *this;
}

Result<Window> WebviewWindowBuilder::build() {
  auto inner = app_;
  auto window = window_;
  auto webview = webview_;
  return detail::on_main_sync<Window>(inner, [inner, window, webview]() {
    return detail::create_window(inner, window, webview);
  });
}

}  // namespace fw
