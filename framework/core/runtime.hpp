// The runtime under the framework: creates windows and webviews, handles window
// messages, runs the event loop on the main thread, carries work from other threads
// through its event-loop proxy, and ends the loop with an exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/core/result.hpp"
#include "framework/core/window.hpp"

namespace fw {

class App;
class Menu;

// Work sent to the main thread; the runtime runs `task` there, in the order sent.
// An event that is never delivered (the loop ended first) is destroyed unrun.
struct UserEvent {
  std::function<void()> task;
};

// The only way for another thread to reach the event loop. Usable from any thread.
class EventLoopProxy {
 public:
  virtual ~EventLoopProxy() = default;
  // Queues the event and wakes the loop. When the loop can no longer receive
  // (it has ended), nothing is queued and the same event is handed back.
  virtual std::optional<UserEvent> send_event(UserEvent event) = 0;
};

// A request a page makes to its native side.
struct IpcMessage {
  std::string body;  // the posted JSON text
  std::string url;   // the URL of the page that posted it
};

// An HTTP-like answer of a custom scheme handler (the local page scheme).
struct SchemeResponse {
  int status = 200;
  std::string mime_type;
  std::vector<std::uint8_t> body;
};

// Everything a runtime needs to create one webview window. The callbacks are the
// framework's; the runtime calls them on the main thread.
struct PendingWindow {
  WindowAttributes window;
  WebviewAttributes webview;
  std::string url;                        // the resolved first URL
  std::vector<std::string> page_scripts;  // injected into every page, before the app's
  std::function<void(IpcMessage)> on_ipc;
  std::function<SchemeResponse(const std::string& url)> serve_local;  // scheme "local"
  std::function<void(const PageLoadPayload&)> on_page_load;
  std::function<bool(const std::string& url)> on_navigation;
  std::function<NewWindowResponse(const std::string& url, const NewWindowFeatures&)> on_new_window;
};

// Events a runtime reports to the framework, on the main thread.
struct RuntimeEvent {
  struct Ready {};  // the loop runs; the app may set itself up
  struct Reopen {   // the dock icon of the running app was clicked
    bool has_visible_windows = false;
  };
  struct Opened {  // the system asks the app to open these URLs
    std::vector<std::string> urls;
  };
  struct ExitRequested {};  // the user asked to quit
  struct Window {
    WindowId id = 0;
    WindowEvent event;
  };
  struct MenuClicked {
    std::string id;
  };
  using Kind = std::variant<Ready, Reopen, Opened, ExitRequested, Window, MenuClicked>;
  Kind kind;
};

// What the system, a user or a page does to the app, as automation asks for it.
// The runtime turns each into what its platform would do and answers with a JSON
// value (or an error text).
struct SystemInput {
  struct PageLoad {
    std::string window;
    std::string url;
    PageLoadEvent event = PageLoadEvent::Finished;
  };
  struct Navigate {  // answers {"allow": bool}
    std::string window;
    std::string url;
  };
  struct NewWindow {  // answers {"allow": bool}
    std::string window;
    std::string url;
  };
  struct MenuClick {
    std::string item;
  };
  struct OpenUrls {
    std::vector<std::string> urls;
  };
  struct Reopen {
    bool has_visible_windows = false;
  };
  struct Close {
    std::string window;
  };
  struct Minimize {  // the user minimises the window (its title-bar button)
    std::string window;
  };
  struct Quit {};
  using Kind = std::variant<PageLoad, Navigate, NewWindow, MenuClick, OpenUrls, Reopen, Close, Minimize, Quit>;
  Kind kind;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Runs the event loop on the calling thread, which becomes the main thread,
  // delivering events to `on_event` until the loop ends; answers the exit code.
  // UserEvents are run as they are drained. The proxy stops receiving before
  // `run` returns, and undelivered events are destroyed.
  virtual int run(const App& app, std::function<void(const RuntimeEvent&)> on_event) = 0;

  // Whether the caller is the loop's thread (false before the loop runs).
  virtual bool on_main_thread() const = 0;
  // A proxy; safe to call from any thread, before, during or after the loop.
  virtual std::shared_ptr<EventLoopProxy> proxy() = 0;

  // ---- main thread only ----
  // Ends the loop once the current event has been handled.
  virtual void exit(int code) = 0;
  virtual Result<WindowId> create_window(PendingWindow pending) = 0;
  // Handles one message for a window; a message for a window that is not there is
  // dropped (a query's reply channel then closes unanswered). Close and Destroy
  // never reach this. A query must be answered (or dropped) before this returns:
  // a caller on the main thread reads the answer right after.
  virtual void handle_window_message(WindowId id, WindowMessage message) = 0;
  virtual void destroy_window(WindowId id) = 0;
  virtual Result<std::string> webview_url(WindowId id) = 0;
  virtual Result<void> webview_navigate(WindowId id, const std::string& url) = 0;
  virtual Result<void> webview_eval(WindowId id, const std::string& script) = 0;
  virtual void set_menu(const Menu& menu) = 0;

  // ---- automation (main thread) ----
  virtual void simulate(SystemInput input, std::function<void(Result<nlohmann::json>)> done) = 0;
  // Every window: label, url, visible, focused, minimized, size (logical), theme,
  // title, init script, user agent, badge.
  virtual nlohmann::json describe_windows() = 0;
};

}  // namespace fw
