// The framework's runtime over the window shell: the shell's event loop runs
// the app, its windows are native windows with the recording webview, window
// messages run the shell's window operations, and the shell's application
// events (opened links, a dock-icon click) become the framework's.
//
// What the user and the system do during automation (a click on a window's
// close or minimise button, a dock click, opened links, quitting, the
// system's appearance) is not the shell's to fake: a `SystemDriver` given by
// the platform's build does it the way the platform would.
#pragma once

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
#include "zorv/event_loop.hpp"
#include "zorv/window.hpp"

namespace fw::automation {
class Server;
}

namespace zorv::runtime {

class SystemDriver {
 public:
  virtual ~SystemDriver() = default;
  // Clicks a title-bar button of the window; false when it has none that takes clicks.
  virtual bool click_close_button(id window) = 0;
  virtual bool click_minimize_button(id window) = 0;
  // A click on the app's dock icon.
  virtual void click_dock_icon() = 0;
  // The system asks the app to open these links.
  virtual void open_urls(const std::vector<std::string>& urls) = 0;
  // The system switches between its light and dark appearance.
  virtual void set_system_dark(bool dark) = 0;
};

struct Options {
  std::shared_ptr<SystemDriver> system;  // none: the ops that need it answer an error
  bool automation_from_env = true;
};

class ShellRuntime : public fw::Runtime {
 public:
  // Main thread only: the shell's loop is made here.
  explicit ShellRuntime(Options options);
  ~ShellRuntime() override;

  int run(const fw::App& app, std::function<void(const fw::RuntimeEvent&)> on_event) override;
  bool on_main_thread() const override;
  std::shared_ptr<fw::EventLoopProxy> proxy() override;
  void exit(int code) override;
  fw::Result<fw::WindowId> create_window(fw::PendingWindow pending) override;
  void handle_window_message(fw::WindowId id, fw::WindowMessage message) override;
  void destroy_window(fw::WindowId id) override;
  fw::Result<std::string> webview_url(fw::WindowId id) override;
  fw::Result<void> webview_navigate(fw::WindowId id, const std::string& url) override;
  fw::Result<void> webview_eval(fw::WindowId id, const std::string& script) override;
  void set_menu(const fw::Menu& menu) override;
  void simulate(fw::SystemInput input, std::function<void(fw::Result<nlohmann::json>)> done) override;
  nlohmann::json describe_windows() override;

 private:
  struct Entry {
    std::string label;
    std::shared_ptr<NativeWindow> native;
    ObjcRef delegate;
    std::shared_ptr<fw::RecordingWebview> webview;
    // The framework's own flag: AppKit has no enabled state of a window.
    bool enabled = true;
  };
  class Proxy;

  void handle(Event<fw::UserEvent> event, ControlFlow& control_flow);
  Entry* find(fw::WindowId id);
  Entry* find(std::string_view label);
  std::optional<fw::WindowId> id_of(WindowId native) const;
  void apply(Entry& entry, fw::WindowMessage& message);
  // Runs `done` once the events caused so far have been delivered.
  void after_delivery(std::function<void()> done);

  Options options_;
  std::thread::id main_thread_;
  EventLoop<fw::UserEvent> loop_;
  // The one proxy into the loop, shared by the runtime's own way back and by
  // every proxy it hands out, since each proxy leaves a source on the main
  // run loop for good.
  std::shared_ptr<zorv::EventLoopProxy<fw::UserEvent>> own_proxy_;
  std::optional<int> exit_code_;
  std::function<void(const fw::RuntimeEvent&)> on_event_;
  std::optional<fw::App> app_;
  std::unique_ptr<fw::automation::Server> automation_;
  std::map<fw::WindowId, Entry> windows_;  // main thread only
  fw::WindowId next_id_ = 1;
};

}  // namespace zorv::runtime
