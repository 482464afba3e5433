// Windows and their webviews: geometry, window messages with their reply channel,
// window events, the settings of a new webview window, and the window handle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/core/page_value.hpp"
#include "framework/core/result.hpp"

namespace fw {

class App;
namespace detail {
struct AppInner;
}

// The framework serves the app's own pages under this scheme: the page "index.html"
// is "local://localhost/index.html".
inline constexpr std::string_view kLocalScheme = "local";
inline constexpr std::string_view kAppPageBase = "local://localhost/";
// Host name under which the app's local pages are known where a runtime serves them
// over a plain scheme; URLs with this host count as the app's own.
inline constexpr std::string_view kLocalHostName = "local.localhost";

using WindowId = std::uint64_t;

// ---------------------------------------------------------------- geometry

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
using Size = std::variant<LogicalSize, PhysicalSize>;

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
using Position = std::variant<LogicalPosition, PhysicalPosition>;

// Conversions at a scale factor; physical values are rounded to the nearest integer.
PhysicalSize to_physical(const Size& size, double scale_factor);
LogicalSize to_logical(const Size& size, double scale_factor);
PhysicalPosition to_physical(const Position& position, double scale_factor);
LogicalPosition to_logical(const Position& position, double scale_factor);

struct SizeConstraints {  // logical; absent means unconstrained
  std::optional<double> min_width, min_height, max_width, max_height;
  friend bool operator==(const SizeConstraints&, const SizeConstraints&) = default;
};

enum class Theme { Light, Dark };
std::string_view to_string(Theme theme);  // "light" / "dark"

// 0 visible, 1 transparent, 2 overlay (a transparent title bar over a full-size
// content view, the window buttons floating over the page).
enum class TitleBarStyle { Visible = 0, Transparent = 1, Overlay = 2 };

enum class UserAttentionType { Critical, Informational };

enum class ProgressBarStatus { None, Normal, Indeterminate, Paused, Error };
struct ProgressBarState {
  std::optional<ProgressBarStatus> status;
  std::optional<std::uint64_t> progress;  // 0 to 100
  friend bool operator==(const ProgressBarState&, const ProgressBarState&) = default;
};

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalSize size;
  PhysicalPosition position;
  double scale_factor = 1;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// ---------------------------------------------------------------- window messages

// Every operation on a window is one of these messages. Queries carry a reply
// channel and are answered once; commands answer nothing.
enum class WindowMessageKind {
  // queries
  ScaleFactor,
  InnerPosition,
  OuterPosition,
  InnerSize,
  OuterSize,
  IsFullscreen,
  IsMinimized,
  IsMaximized,
  IsFocused,
  IsDecorated,
  IsResizable,
  IsMaximizable,
  IsMinimizable,
  IsClosable,
  IsVisible,
  Title,
  CurrentMonitor,
  PrimaryMonitor,
  MonitorFromPoint,
  AvailableMonitors,
  WindowHandle,
  Theme,
  IsAlwaysOnTop,
  IsEnabled,
  // commands on state and geometry
  Center,
  RequestUserAttention,
  SetResizable,
  SetMaximizable,
  SetMinimizable,
  SetClosable,
  SetTitle,
  Maximize,
  Unmaximize,
  Minimize,
  Unminimize,
  Show,
  Hide,
  SetDecorations,
  SetShadow,
  SetAlwaysOnBottom,
  SetAlwaysOnTop,
  SetVisibleOnAllWorkspaces,
  SetContentProtected,
  SetSize,
  SetMinSize,
  SetMaxSize,
  SetSizeConstraints,
  SetPosition,
  SetFullscreen,
  SetSimpleFullscreen,
  SetFocus,
  SetFocusable,
  RequestRedraw,
  // commands on cursor, dock, appearance and dragging
  SetCursorGrab,
  SetCursorVisible,
  SetCursorIcon,
  SetCursorPosition,
  SetIgnoreCursorEvents,
  SetBadgeCount,
  SetBadgeLabel,
  SetProgressBar,
  SetTitleBarStyle,
  SetTrafficLightPosition,
  SetTheme,
  SetBackgroundColor,
  DragWindow,
  // kinds without an operation of the window itself
  SetIcon,
  SetOverlayIcon,
  SetSkipTaskbar,
  ResizeDragWindow,
  AddEventListener,
  SetEnabled,
  // handled by the framework before a runtime sees a message
  Close,
  Destroy,
};

bool is_query(WindowMessageKind kind);
std::string_view to_string(WindowMessageKind kind);  // the kind's name, e.g. "SetSize"

// The argument of a message; which alternative a kind takes:
//  bool: the Set<Flag> kinds, SetFullscreen, SetCursorGrab, SetCursorVisible,
//        SetIgnoreCursorEvents, SetEnabled
//  std::string: SetTitle, SetCursorIcon (icon name), ResizeDragWindow (direction)
//  std::optional<std::string>: SetBadgeLabel
//  std::optional<std::int64_t>: SetBadgeCount
//  Size: SetSize; std::optional<Size>: SetMinSize, SetMaxSize
//  Position: SetPosition, SetCursorPosition, MonitorFromPoint, SetTrafficLightPosition
//  SizeConstraints, std::optional<Theme> (SetTheme), TitleBarStyle, ProgressBarState,
//  std::optional<Color> (SetBackgroundColor), std::optional<UserAttentionType>
//  std::monostate: everything else
using MessageArgs =
    std::variant<std::monostate, bool, std::string, std::optional<std::string>,
                 std::optional<std::int64_t>, Size, std::optional<Size>, Position,
                 SizeConstraints, std::optional<Theme>, TitleBarStyle, ProgressBarState,
                 std::optional<Color>, std::optional<UserAttentionType>>;

// The answer of a query:
//  double: ScaleFactor; PhysicalPosition: InnerPosition, OuterPosition;
//  PhysicalSize: InnerSize, OuterSize; bool: the Is<Flag> kinds; std::string: Title;
//  std::optional<Monitor>: CurrentMonitor, PrimaryMonitor, MonitorFromPoint;
//  std::vector<Monitor>: AvailableMonitors; std::uint64_t: WindowHandle;
//  std::optional<Theme>: Theme
using QueryAnswer = std::variant<std::monostate, bool, double, std::string, PhysicalPosition,
                                 PhysicalSize, std::optional<Monitor>, std::vector<Monitor>,
                                 std::uint64_t, std::optional<Theme>>;

nlohmann::json to_json(const MessageArgs& args);
nlohmann::json to_json(const QueryAnswer& answer);

namespace detail {
struct ReplyState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<QueryAnswer> answer;
  bool closed = false;
};
}  // namespace detail

// Sending end of a query's reply channel. Answers at most once; destroying it
// unanswered closes the channel, so a waiting receiver never hangs.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  void send(QueryAnswer answer);

 private:
  void close();
  std::shared_ptr<detail::ReplyState> state_;
};

class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  // Waits for the answer; an error when the channel closed without one.
  Result<QueryAnswer> wait();
  // The answer if it is already there (or the channel closed), without waiting.
  std::optional<Result<QueryAnswer>> try_take();

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

std::pair<ReplySender, ReplyReceiver> reply_channel();

struct WindowMessage {
  WindowMessageKind kind = WindowMessageKind::Show;
  MessageArgs args;
  std::optional<ReplySender> reply;  // present on queries

  static WindowMessage command(WindowMessageKind kind, MessageArgs args = {}) {
    return WindowMessage{kind, std::move(args), std::nullopt};
  }
};

// ---------------------------------------------------------------- window events

// Handed with a close request; preventing keeps the window open.
class CloseRequestApi {
 public:
  CloseRequestApi() : prevented_(std::make_shared<std::atomic<bool>>(false)) {}
  void prevent_close() const { prevented_->store(true); }
  bool prevented() const { return prevented_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> prevented_;
};

struct WindowEvent {
  struct CloseRequested {
    CloseRequestApi api;
  };
  struct Destroyed {};
  struct Focused {
    bool focused = false;
  };
  struct Resized {
    PhysicalSize size;
  };
  struct Moved {
    PhysicalPosition position;
  };
  struct ScaleFactorChanged {
    double scale_factor = 1;
    PhysicalSize new_inner_size;
  };
  struct ThemeChanged {
    Theme theme = Theme::Light;
  };
  using Kind = std::variant<CloseRequested, Destroyed, Focused, Resized, Moved, ScaleFactorChanged,
                            ThemeChanged>;
  Kind kind;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
};

// ---------------------------------------------------------------- webview settings

enum class PageLoadEvent { Started, Finished };
struct PageLoadPayload {
  std::string url;
  PageLoadEvent event = PageLoadEvent::Started;
};

struct NewWindowFeatures {
  std::optional<LogicalSize> size;
  std::optional<LogicalPosition> position;
};
enum class NewWindowResponse { Allow, Deny };

// What a webview first shows: one of the app's pages (by path, served under the
// local scheme) or an external URL.
struct WebviewUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value;

  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
  // "index.html" -> "local://localhost/index.html"; an external URL unchanged.
  std::string resolve() const;
};

struct InitScript {
  std::string script;
  bool main_frame_only = true;
};

class Window;

// The window half of a new webview window.
struct WindowAttributes {
  std::string label;
  std::string title;
  bool title_hidden = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<LogicalPosition> traffic_light_position;  // window-button inset
  std::optional<Size> inner_size;                         // default 800 x 600 logical
  std::optional<Size> min_inner_size;
  std::optional<Size> max_inner_size;
  std::optional<Position> position;
  std::optional<Theme> theme;  // none: follow the system
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool maximized = false;
  bool fullscreen = false;
  bool center = false;
};

// The webview half. The handlers run on the main thread while the webview waits.
struct WebviewAttributes {
  WebviewUrl url;
  std::optional<std::string> user_agent;
  std::vector<InitScript> initialization_scripts;  // the app's own, in order
  bool file_drop_handler_enabled = true;
  std::function<void(const Window&, const PageLoadPayload&)> on_page_load;
  std::function<bool(const std::string& url)> on_navigation;  // allow?
  std::function<NewWindowResponse(const std::string& url, const NewWindowFeatures&)> on_new_window;
};

// ---------------------------------------------------------------- window handle

// A cheap copyable handle to a webview window of the app, usable from any thread.
// Every operation is a window message: on the main thread it is handled at once;
// from another thread it travels through the event-loop proxy, and a query waits
// for its answer. Failures (window gone, loop ended) are returned, never thrown.
class Window {
 public:
  Window(std::shared_ptr<detail::AppInner> app, std::string label, WindowId id)
      : app_(std::move(app)), label_(std::move(label)), id_(id) {}

  const std::string& label() const { return label_; }
  WindowId id() const { return id_; }
  App app_handle() const;

  // Sends any command message (no reply).
  Result<void> send(WindowMessageKind kind, MessageArgs args = {}) const;
  // Sends a query and waits for its answer.
  Result<QueryAnswer> query(WindowMessageKind kind, MessageArgs args = {}) const;

  Result<void> show() const;
  Result<void> hide() const;
  Result<void> minimize() const;
  Result<void> unminimize() const;
  Result<void> maximize() const;
  Result<void> unmaximize() const;
  Result<void> set_focus() const;
  Result<void> center() const;
  Result<void> set_size(Size size) const;
  Result<void> set_min_size(std::optional<Size> size) const;
  Result<void> set_position(Position position) const;
  Result<void> set_title(std::string title) const;
  Result<void> set_theme(std::optional<Theme> theme) const;
  Result<void> set_badge_count(std::optional<std::int64_t> count) const;
  Result<void> set_badge_label(std::optional<std::string> label) const;
  Result<void> set_title_bar_style(TitleBarStyle style) const;
  Result<void> start_dragging() const;

  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> outer_position() const;
  Result<double> scale_factor() const;
  Result<bool> is_visible() const;
  Result<bool> is_focused() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Result<std::string> title() const;
  Result<std::optional<Theme>> theme() const;

  // The webview: current URL, navigation, script evaluation.
  Result<std::string> url() const;
  Result<void> navigate(std::string url) const;
  Result<void> eval(std::string script) const;

  // A close request, as if the user asked: the window-event hook may prevent it.
  Result<void> close() const;
  // Closes the window without asking.
  Result<void> destroy() const;

  // Emits an event to this window's label.
  Result<void> emit(std::string_view event, const PageValue& payload) const;

 private:
  std::shared_ptr<detail::AppInner> app_;
  std::string label_;
  WindowId id_ = 0;
};

// Builds a webview window; see WindowAttributes and WebviewAttributes for defaults.
// `build` may be called from any thread; the window is created on the main thread.
class WebviewWindowBuilder {
 public:
  WebviewWindowBuilder(const App& app, std::string label, WebviewUrl url);

  WebviewWindowBuilder& title(std::string title);
  WebviewWindowBuilder& hidden_title(bool hidden);
  WebviewWindowBuilder& title_bar_style(TitleBarStyle style);
  WebviewWindowBuilder& traffic_light_position(LogicalPosition inset);
  WebviewWindowBuilder& inner_size(double width, double height);  // logical
  WebviewWindowBuilder& min_inner_size(double width, double height);  // logical
  WebviewWindowBuilder& position(double x, double y);  // logical
  WebviewWindowBuilder& theme(std::optional<Theme> theme);
  WebviewWindowBuilder& visible(bool visible);
  WebviewWindowBuilder& focused(bool focused);
  WebviewWindowBuilder& resizable(bool resizable);
  WebviewWindowBuilder& center();
  WebviewWindowBuilder& user_agent(std::string user_agent);
  WebviewWindowBuilder& initialization_script_for_main_only(std::string script);
  WebviewWindowBuilder& initialization_script(std::string script);  // every frame
  WebviewWindowBuilder& disable_drag_drop_handler();
  WebviewWindowBuilder& on_page_load(
      std::function<void(const Window&, const PageLoadPayload&)> handler);
  WebviewWindowBuilder& on_navigation(std::function<bool(const std::string& url)> handler);
  WebviewWindowBuilder& on_new_window(
      std::function<NewWindowResponse(const std::string& url, const NewWindowFeatures&)> handler);

  const WindowAttributes& window_attributes() const { return window_; }
  const WebviewAttributes& webview_attributes() const { return webview_; }

  // Fails when the label is taken or the runtime cannot create the window.
  Result<Window> build();

 private:
  std::shared_ptr<detail::AppInner> app_;
  WindowAttributes window_;
  WebviewAttributes webview_;
};

}  // namespace fw
