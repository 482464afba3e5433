// A portable runtime without a screen: a main-thread loop with a cross-thread
// proxy, windows as plain records that honour every window message, each with
// the shared recording webview. The fast runtime for app-level tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/app.hpp"
#include "framework/core/runtime.hpp"
#include "framework/webview/recording_webview.hpp"

namespace fw::automation {
class Server;
}

namespace fw::headless {

struct Options {
  // Scale factor of new windows.
  double scale_factor = 1.0;
  // Where automation listens; none: the path in OSTREL_AUTOMATION, if set.
  std::optional<std::filesystem::path> automation_path;
  // Whether to look at OSTREL_AUTOMATION at all.
  bool automation_from_env = true;
};

// A window as a plain record. Sizes and positions are logical.
struct WindowRecord {
  WindowId id = 0;
  std::string label;
  std::string title;
  bool title_hidden = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<LogicalPosition> traffic_light_position;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  LogicalPosition position;
  bool centered = false;
  double scale_factor = 1.0;
  bool visible = true, focused = false, minimized = false, maximized = false;
  bool fullscreen = false, simple_fullscreen = false, decorations = true, resizable = true;
  bool maximizable = true, minimizable = true, closable = true;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, shadow = true, focusable = true, enabled = true;
  bool skip_taskbar = false, ignore_cursor_events = false, cursor_visible = true, cursor_grab = false;
  std::optional<Theme> theme;
  std::optional<std::string> badge;  // the dock badge text the window last set
  ProgressBarState progress;
  std::optional<Color> background_color;
  std::string cursor_icon = "default";
  std::optional<Position> cursor_position;
  std::uint64_t redraw_requests = 0, drag_requests = 0, attention_requests = 0;
  std::vector<WindowMessageKind> messages;  // every message handled, in order
  WebviewRecord webview;                    // a copy of what the webview recorded
};

class HeadlessRuntime : public Runtime, public std::enable_shared_from_this<HeadlessRuntime> {
 public:
  explicit HeadlessRuntime(Options options = {});
  ~HeadlessRuntime() override;

  // ---- Runtime ----
  int run(const App& app, std::function<void(const RuntimeEvent&)> on_event) override;
  bool on_main_thread() const override;
  std::shared_ptr<EventLoopProxy> proxy() override;
  void exit(int code) override;
  Result<WindowId> create_window(PendingWindow pending) override;
  void handle_window_message(WindowId id, WindowMessage message) override;
  void destroy_window(WindowId id) override;
  Result<std::string> webview_url(WindowId id) override;
  Result<void> webview_navigate(WindowId id, const std::string& url) override;
  Result<void> webview_eval(WindowId id, const std::string& script) override;
  void set_menu(const Menu& menu) override;
  void simulate(SystemInput input, std::function<void(Result<nlohmann::json>)> done) override;
  nlohmann::json describe_windows() override;

  // ---- test API, any thread ----
  // Queues `task` on the loop like any user event; false after the loop ended.
  bool post(std::function<void()> task);
  std::optional<WindowRecord> window(std::string_view label) const;
  std::vector<WindowRecord> windows() const;
  void set_scale_factor(std::string_view label, double scale_factor);
  // The dock badge text (set by SetBadgeCount / SetBadgeLabel of any window).
  std::optional<std::string> dock_badge() const;
  std::uint64_t menus_set() const;
  automation::Server* automation() const { return automation_.get(); }

  // ---- the page, the user and the system; main thread (use post elsewhere) ----
  // The page-load handler runs; the webview's URL becomes `url`.
  Result<void> page_load(std::string_view label, const std::string& url, PageLoadEvent event);
  Result<bool> request_navigation(std::string_view label, const std::string& url);
  Result<bool> request_new_window(std::string_view label, const std::string& url,
                                  const NewWindowFeatures& features = {});
  // The page at the webview's current URL posts `body`.
  Result<void> post_ipc(std::string_view label, const std::string& body);
  // Loads a URL of the local scheme as the webview would.
  Result<SchemeResponse> fetch(std::string_view label, const std::string& url);

 private:
  struct Slot {
    WindowRecord record;  // its `webview` is filled in when a copy is handed out
    std::shared_ptr<RecordingWebview> webview;
  };
  struct Queue;
  class Proxy;

  Slot* find(WindowId id);
  Slot* find(std::string_view label);
  // The webview of the window with that label; handlers then run outside the lock.
  Result<std::shared_ptr<RecordingWebview>> webview_of(std::string_view label);
  static WindowRecord copy_out(const Slot& slot);
  void apply(Slot& slot, WindowMessage& message);
  void queue_runtime_event(RuntimeEvent event);
  void focus_only(WindowId id);

  Options options_;
  std::shared_ptr<Queue> queue_;
  std::atomic<std::thread::id> main_thread_{};
  std::optional<int> exit_code_;
  std::function<void(const RuntimeEvent&)> on_event_;
  std::optional<App> app_;
  std::unique_ptr<automation::Server> automation_;

  mutable std::mutex mutex_;  // guards the records below for readers on other threads
  std::map<WindowId, Slot> windows_;
  WindowId next_id_ = 1;
  std::optional<std::string> dock_badge_;
  std::uint64_t menus_set_ = 0;
};

std::shared_ptr<HeadlessRuntime> make_runtime(Options options = {});

}  // namespace fw::headless
