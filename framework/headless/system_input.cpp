// What the page, the user and the system do to the app: page loads, navigation
// and new-window requests, posts and local fetches of a window's page, and the
// inputs automation simulates.
#include "framework/headless/runtime.hpp"

namespace fw::headless {

using nlohmann::json;

// Looks the window up by label under mutex_ but hands back only the shared webview pointer. The
// callers below call into it after the lock is released, so handlers that reach back into this
// runtime do not run while mutex_ is held.
Result<std::shared_ptr<RecordingWebview>> HeadlessRuntime::webview_of(std::string_view label) {
  std::lock_guard lock(mutex_);
  Slot* slot = find(label);
  // An unknown label is an error value, not a panic; each wrapper below passes it straight back to
  // its caller.
  if (!slot) return make_error("no window `" + std::string(label) + "`");
  return slot->webview;
}

Result<void> HeadlessRuntime::page_load(std::string_view label, const std::string& url, PageLoadEvent event) {
  auto webview = webview_of(label);
  if (!webview) return webview.error();
  (*webview)->page_load(url, event);
  return {};
}

Result<bool> HeadlessRuntime::request_navigation(std::string_view label, const std::string& url) {
  auto webview = webview_of(label);
  if (!webview) return webview.error();
  return (*webview)->request_navigation(url);
}

Result<bool> HeadlessRuntime::request_new_window(std::string_view label, const std::string& url,
                                                 const NewWindowFeatures& features) {
  auto webview = webview_of(label);
  if (!webview) return webview.error();
  return (*webview)->request_new_window(url, features);
}

Result<void> HeadlessRuntime::post_ipc(std::string_view label, const std::string& body) {
  auto webview = webview_of(label);
  if (!webview) return webview.error();
  (*webview)->post_ipc(body);
  return {};
}

Result<SchemeResponse> HeadlessRuntime::fetch(std::string_view label, const std::string& url) {
  auto webview = webview_of(label);
  if (!webview) return webview.error();
  return (*webview)->fetch(url);
}

// Runs one simulated input on the calling thread. Each branch calls finish exactly once, with JSON
// on success or with the error, including the early returns.
void HeadlessRuntime::simulate(SystemInput input, std::function<void(Result<json>)> done) {
  // An empty done is allowed, so a caller may ignore the outcome.
  auto finish = [&](Result<json> r) {
    if (done) done(std::move(r));
  };
  std::visit(
      [&](auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, SystemInput::PageLoad>) {
          auto r = page_load(in.window, in.url, in.event);
          finish(r ? Result<json>(json(nullptr)) : Result<json>(r.error()));
        } else if constexpr (std::is_same_v<T, SystemInput::Navigate>) {
          auto r = request_navigation(in.window, in.url);
          // Navigation and new-window requests answer {"allow": verdict}, where the verdict is the
          // webview handler's bool; a bad label gives the lookup error instead.
          finish(r ? Result<json>(json{{"allow", *r}}) : Result<json>(r.error()));
        } else if constexpr (std::is_same_v<T, SystemInput::NewWindow>) {
          auto r = request_new_window(in.window, in.url);
          finish(r ? Result<json>(json{{"allow", *r}}) : Result<json>(r.error()));
        } else if constexpr (std::is_same_v<T, SystemInput::MenuClick>) {
          // A menu click is checked against the app's current menu before any event fires. With no
          // app, as outside run, or no item of that id, only the error is reported.
          auto menu = app_ ? app_->menu() : std::nullopt;
          if (!menu || !menu->find(in.item)) return finish(make_error("no menu item `" + in.item + "`"));
          // These system events go to on_event_ at once, inside this call, not through the queue
          // that window changes use.
          on_event_(RuntimeEvent{RuntimeEvent::MenuClicked{in.item}});
          finish(json(nullptr));
        } else if constexpr (std::is_same_v<T, SystemInput::OpenUrls>) {
          on_event_(RuntimeEvent{RuntimeEvent::Opened{in.urls}});
          finish(json(nullptr));
        } else if constexpr (std::is_same_v<T, SystemInput::Reopen>) {
          on_event_(RuntimeEvent{RuntimeEvent::Reopen{in.has_visible_windows}});
          finish(json(nullptr));
        } else if constexpr (std::is_same_v<T, SystemInput::Close>) {
          // The label is resolved to an id under the lock, and the lock is released before
          // on_event_ runs, so the handler runs without mutex_ held.
          std::optional<WindowId> id;
          {
            std::lock_guard lock(mutex_);
            if (Slot* slot = find(in.window)) id = slot->record.id;
          }
          if (!id) return finish(make_error("no window `" + in.window + "`"));
          // Only a close request is raised here; the record stays until destroy_window removes it.
          on_event_(RuntimeEvent{RuntimeEvent::Window{*id, WindowEvent{WindowEvent::CloseRequested{}}}});
          finish(json(nullptr));
        } else if constexpr (std::is_same_v<T, SystemInput::Minimize>) {
          {
            // Mirrors the Minimize window message: the record is marked minimised and, if it held
            // the focus, focus_only(0) unfocuses every window, since ids start at 1. No event is
            // raised for the minimising itself.
            std::lock_guard lock(mutex_);
            Slot* slot = find(in.window);
            if (!slot) return finish(make_error("no window `" + in.window + "`"));
            slot->record.minimized = true;
            if (slot->record.focused) focus_only(0);
          }
          finish(json(nullptr));
        } else {
          // Quit is the last alternative; a SystemInput kind not handled above would fail this
          // static_assert at compile time.
          static_assert(std::is_same_v<T, SystemInput::Quit>);
          // Quit only asks: ExitRequested is reported, and the loop ends only when something calls
          // exit.
          on_event_(RuntimeEvent{RuntimeEvent::ExitRequested{}});
          finish(json(nullptr));
        }
      },
      input.kind);
}

}  // namespace fw::headless
