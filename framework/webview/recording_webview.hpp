// A webview without a page engine: it records what the framework gave it (the
// URL, the user agent, the scripts, what was evaluated) and hands the page's
// side (loads, navigations, new windows, posted messages, local-page fetches)
// to the framework's handlers when the page, a user or a test drives it. Both
// runtimes give each window one, so the app sees the same webview on either.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/core/result.hpp"
#include "framework/core/runtime.hpp"

namespace fw {

// What the recording webview saw.
struct WebviewRecord {
  std::string url;
  std::optional<std::string> user_agent;
  std::vector<InitScript> init_scripts;   // the app's own
  std::vector<std::string> page_scripts;  // the framework's, injected first
  bool file_drop_handler_enabled = true;
  std::vector<std::string> evaluated;     // scripts evaluated in the page, in order
};

// Every member may be called from any thread. The framework's handlers run on
// the calling thread, outside the webview's lock (a handler may call back in).
class RecordingWebview {
 public:
  // Takes the webview half of a pending window: its first URL, settings and
  // handlers. The window half is the runtime's.
  explicit RecordingWebview(const PendingWindow& pending);

  WebviewRecord record() const;
  std::string url() const;

  // The framework's own calls on the webview.
  Result<void> navigate(const std::string& url);  // loads are reported only when driven
  void eval(const std::string& script);

  // The page's side. A page load first makes `url` the webview's URL.
  void page_load(const std::string& url, PageLoadEvent event);
  bool request_navigation(const std::string& url);
  bool request_new_window(const std::string& url, const NewWindowFeatures& features = {});
  // The page at the current URL posts `body`.
  void post_ipc(const std::string& body);
  // Loads a URL of the local scheme as a page engine would.
  Result<SchemeResponse> fetch(const std::string& url);

  // The webview's part of a window's automation description: "url",
  // "initScript" (the app's scripts joined), "userAgent", "fileDropHandler".
  void describe_into(nlohmann::json& window) const;

 private:
  mutable std::mutex mutex_;
  WebviewRecord record_;
  std::function<void(IpcMessage)> on_ipc_;
  std::function<SchemeResponse(const std::string& url)> serve_local_;
  std::function<void(const PageLoadPayload&)> on_page_load_;
  std::function<bool(const std::string& url)> on_navigation_;
  std::function<NewWindowResponse(const std::string& url, const NewWindowFeatures&)> on_new_window_;
};

}  // namespace fw
