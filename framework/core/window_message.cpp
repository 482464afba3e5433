// Window messages: which kinds are queries, their names, the JSON form of their
// arguments and answers, and the reply channel of a query.
#include "framework/core/window_message.hpp"

namespace fw {

// This relies on the enum order: every query is declared before IsEnabled. Center, the first
// command, gives false. A query declared after IsEnabled would count as a command.
bool is_query(WindowMessageKind kind) { return kind <= WindowMessageKind::IsEnabled; }

std::string_view to_string(WindowMessageKind kind) {
  using K = WindowMessageKind;
  switch (kind) {
// Each FW_KIND(name) expands to a case returning the stringized name, so SetSize gives "SetSize".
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
  // Reached only for a value that is not an enumerator, such as one cast from an integer.
  return "Unknown";
}

namespace {
using nlohmann::json;

// LogicalSize{800, 600} gives {"type":"Logical","width":800,"height":600}; a physical size is
// written the same way with "Physical".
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
// An empty optional becomes JSON null, as it does for the monitor name below.
json opt_num(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }
json monitor_json(const Monitor& m) {
  return {{"name", m.name ? json(*m.name) : json(nullptr)},
          {"size", {{"width", m.size.width}, {"height", m.size.height}}},
          {"position", {{"x", m.position.x}, {"y", m.position.y}}},
          {"scaleFactor", m.scale_factor}};
}
}  // namespace

// Each alternative of MessageArgs has its own branch. The final static_assert makes an alternative
// added without a branch fail to compile.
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
          // The title-bar style is written as its underlying integer, not as a name.
          return static_cast<int>(v);
        } else if constexpr (std::is_same_v<T, ProgressBarState>) {
          return {{"status", v.status ? json(static_cast<int>(*v.status)) : json(nullptr)},
                  {"progress", v.progress ? json(*v.progress) : json(nullptr)}};
        } else if constexpr (std::is_same_v<T, std::optional<Color>>) {
          // A colour is written as the array [r, g, b, a].
          return v ? json::array({v->r, v->g, v->b, v->a}) : json(nullptr);
        } else {
          static_assert(std::is_same_v<T, std::optional<UserAttentionType>>);
          if (!v) return nullptr;
          // Critical gives "critical"; any other value gives "informational".
          return *v == UserAttentionType::Critical ? "critical" : "informational";
        }
      },
      args);
}

// Positions and sizes here carry no "type" field, since answers only hold physical values.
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
  // The sender closes its current channel before taking the other's, so a receiver waiting on the
  // old channel wakes with an error instead of hanging.
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
ReplySender::~ReplySender() { close(); }

// The first answer wins; a later send, or one after close, is ignored. A moved-from sender has no
// state and does nothing.
void ReplySender::send(QueryAnswer answer) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->answer || state_->closed) return;
  state_->answer.emplace(std::move(answer));
  state_->cv.notify_all();
}

// closed is set even after an answer; receivers check the answer first, so an answered channel
// still yields its answer.
void ReplySender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->cv.notify_all();
  }
  state_.reset();
}

// The answer is copied, not moved out, so calling wait again returns the same answer.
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
  // Neither an answer nor a close yet.
  return std::nullopt;
}

std::pair<ReplySender, ReplyReceiver> reply_channel() {
  // Both ends share one ReplyState, which lives until the last of them is gone.
  auto state = std::make_shared<detail::ReplyState>();
  return {ReplySender(state), ReplyReceiver(state)};
}

}  // namespace fw
