/*
 * Copies the pending window's first URL, user agent, scripts, file-drop setting and handlers at
 * construction. Every read and write of the record goes through mutex_, and handlers are called
 * only after the lock is released.
 */
#include "framework/webview/recording_webview.hpp"

namespace fw {

RecordingWebview::RecordingWebview(const PendingWindow& pending)
    : on_ipc_(pending.on_ipc),
      serve_local_(pending.serve_local),
      on_page_load_(pending.on_page_load),
      on_navigation_(pending.on_navigation),
      on_new_window_(pending.on_new_window) {
  record_.url = pending.url;
  record_.user_agent = pending.webview.user_agent;
  record_.init_scripts = pending.webview.initialization_scripts;
  record_.page_scripts = pending.page_scripts;
  record_.file_drop_handler_enabled = pending.webview.file_drop_handler_enabled;
}

WebviewRecord RecordingWebview::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::string RecordingWebview::url() const {
  std::lock_guard lock(mutex_);
  return record_.url;
}

// A URL needs a colon that is not its first character: "about:blank" passes, while "page" and ":x"
// fail. Only the URL is recorded; neither a load nor the navigation handler follows.
Result<void> RecordingWebview::navigate(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return make_error("invalid URL `" + url + "`");
  std::lock_guard lock(mutex_);
  record_.url = url;
  return {};
}

void RecordingWebview::eval(const std::string& script) {
  std::lock_guard lock(mutex_);
  record_.evaluated.push_back(script);
}

// The lock is released before the handler runs, so a handler that calls url() or record() sees the
// new URL without deadlocking.
void RecordingWebview::page_load(const std::string& url, PageLoadEvent event) {
  {
    std::lock_guard lock(mutex_);
    record_.url = url;
  }
  if (on_page_load_) on_page_load_(PageLoadPayload{url, event});
}

// With no handler every navigation is allowed.
bool RecordingWebview::request_navigation(const std::string& url) {
  return on_navigation_ ? on_navigation_(url) : true;
}

// With no handler every new window is refused.
bool RecordingWebview::request_new_window(const std::string& url, const NewWindowFeatures& features) {
  return on_new_window_ && on_new_window_(url, features) == NewWindowResponse::Allow;
}

// url() takes the lock itself, so the message carries the URL current at posting.
void RecordingWebview::post_ipc(const std::string& body) {
  if (on_ipc_) on_ipc_(IpcMessage{body, url()});
}

Result<SchemeResponse> RecordingWebview::fetch(const std::string& url) {
  // Only URLs that start with the local scheme and a colon are served. With no local server, the
  // answer is a 404 with an empty text body.
  if (url.rfind(std::string(kLocalScheme) + ":", 0) != 0) return make_error("not a local page: " + url);
  if (!serve_local_) return SchemeResponse{404, "text/plain", {}};
  return serve_local_(url);
}

void RecordingWebview::describe_into(nlohmann::json& window) const {
  std::lock_guard lock(mutex_);
  std::string init;
  for (auto& s : record_.init_scripts) init += s.script;
  window["url"] = record_.url;
  window["initScript"] = init;
  window["userAgent"] = record_.user_agent ? nlohmann::json(*record_.user_agent) : nlohmann::json(nullptr);
  window["fileDropHandler"] = record_.file_drop_handler_enabled;
}

}  // namespace fw
