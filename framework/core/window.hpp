// Windows as the app holds them: the events a window reports, the handle that
// sends it messages, and the builder of a new webview window. Their vocabulary
// has headers of its own: window_values.hpp (geometry, appearance),
// window_message.hpp (messages and replies), window_attributes.hpp (what a new
// window is made of).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/core/page_value.hpp"
#include "framework/core/result.hpp"
#include "framework/core/window_attributes.hpp"
#include "framework/core/window_message.hpp"
#include "framework/core/window_values.hpp"

namespace fw {

class App;
namespace detail {
struct AppInner;
}

using WindowId = std::uint64_t;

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
