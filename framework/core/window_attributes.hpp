// What a new webview window is made of: its window half and its webview half,
// the page it first shows, and the handlers its webview asks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/window_values.hpp"

namespace fw {

// The framework serves the app's own pages under this scheme: the page "index.html"
// is "local://localhost/index.html".
inline constexpr std::string_view kLocalScheme = "local";
inline constexpr std::string_view kAppPageBase = "local://localhost/";
// Host name under which the app's local pages are known where a runtime serves them
// over a plain scheme; URLs with this host count as the app's own.
inline constexpr std::string_view kLocalHostName = "local.localhost";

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

}  // namespace fw
