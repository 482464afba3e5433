// Window messages: every operation on a window as a kind with its argument, the
// answer of a query, the JSON form of both, and the reply channel a query's
// answer travels back on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/core/result.hpp"
#include "framework/core/window_values.hpp"

namespace fw {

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

}  // namespace fw
