// Windows of the app: creation, window messages, closing, and the delivery of
// their events to plugins and hooks.
#include "framework/core/app.hpp"

#include "framework/core/detail/app_inner.hpp"

namespace fw {

namespace detail {

// Plugins see the event first, in their stored order, then the app-wide hook if one is set, and
// last the run-event path.
void deliver_window_event(const std::shared_ptr<AppInner>& inner, const std::string& label, WindowId id,
                          const WindowEvent& event) {
  Window window(inner, label, id);
  for (auto& p : inner->plugins) p->on_window_event(window, event);
  if (inner->window_event_hook) inner->window_event_hook(window, event);
  deliver_run_event(inner, RunEvent{RunEvent::WindowEvent{label, event}});
}

// ask_hooks is true for Close and false for Destroy. A window that is already gone returns at
// once, so a second close does nothing.
void close_window(const std::shared_ptr<AppInner>& inner, const std::string& label, WindowId id,
                  bool ask_hooks) {
  if (!inner->window_alive(id)) return;
  if (ask_hooks) {
    // A CloseRequested handler may prevent the close, or may itself destroy the window, which is
    // why liveness is checked again afterwards.
    CloseRequestApi api;
    deliver_window_event(inner, label, id, WindowEvent{WindowEvent::CloseRequested{api}});
    if (api.prevented()) return;
    if (!inner->window_alive(id)) return;
  }
  inner->runtime->destroy_window(id);
  {
    std::lock_guard lock(inner->windows_mutex);
    auto it = inner->windows.find(label);
    // Only a record with this id is erased, so another window that now holds the same label is
    // left in place.
    if (it != inner->windows.end() && it->second.id == id) inner->windows.erase(it);
  }
  {
    std::lock_guard lock(inner->events_mutex);
    // Page listeners registered for this label are dropped with the window.
    std::erase_if(inner->page_listeners, [&](const PageListener& l) { return l.window == label; });
  }
  // Destroyed is delivered after the record is removed, so its handlers already find no window
  // under this label.
  deliver_window_event(inner, label, id, WindowEvent{WindowEvent::Destroyed{}});
}

// Observers are told of every message, Close and Destroy included, before it is dispatched.
Result<void> send_window_message(const std::shared_ptr<AppInner>& inner, const std::string& label,
                                 WindowId id, WindowMessage message) {
  if (!inner->window_alive(id)) return make_error("window `" + label + "` not found");
  for (auto& o : inner->observers_snapshot())
    if (o->on_window_message) o->on_window_message(label, message.kind, message.args);

  // Close and Destroy are always posted to the main loop, even from the main thread. A false
  // result from post_main is taken to mean the loop has ended.
  if (message.kind == WindowMessageKind::Close || message.kind == WindowMessageKind::Destroy) {
    bool ask = message.kind == WindowMessageKind::Close;
    if (!post_main(inner, [inner, label, id, ask] { close_window(inner, label, id, ask); }))
      return make_error("the event loop has ended");
    return {};
  }
  if (is_main(inner)) {
    inner->runtime->handle_window_message(id, std::move(message));
    return {};
  }
  // WindowMessage is move-only because of its ReplySender, so it goes behind a shared_ptr and the
  // lambda that captures it stays copyable.
  auto shared = std::make_shared<WindowMessage>(std::move(message));
  auto back = inner->proxy->send_event(UserEvent{[inner, id, shared] {
    // If the window closed before the event ran, the message is dropped; its ReplySender is then
    // destroyed, which closes the channel so a waiting query gets an error.
    if (inner->window_alive(id)) inner->runtime->handle_window_message(id, std::move(*shared));
  }});
  // Any non-empty return from send_event is treated as the loop having ended.
  if (back) return make_error("the event loop has ended");
  return {};
}

Result<Window> create_window(const std::shared_ptr<AppInner>& inner, WindowAttributes window,
                             WebviewAttributes webview) {
  const std::string label = window.label;
  if (label.empty()) return make_error("a window needs a label");
  if (inner->window_by_label(label)) return make_error("a window with label `" + label + "` already exists");

  // The runtime's callbacks hold only a weak pointer, so they do not keep the app state alive;
  // after it is gone they do nothing, or serve a 404.
  std::weak_ptr<AppInner> weak = inner;
  PendingWindow pending;
  pending.url = webview.url.resolve();
  pending.page_scripts = inner->page_scripts;
  pending.on_ipc = [weak, label](IpcMessage m) {
    if (auto i = weak.lock()) handle_ipc(i, label, std::move(m));
  };
  pending.serve_local = [weak](const std::string& url) {
    auto i = weak.lock();
    if (!i || !i->context.assets) return SchemeResponse{404, "text/plain", {}};
    return serve_local_asset(*i->context.assets, url);
  };
  pending.on_page_load = [weak, label, handler = webview.on_page_load](const PageLoadPayload& payload) {
    auto i = weak.lock();
    if (!i) return;
    auto record = i->window_by_label(label);
    if (!record) return;
    // Each Started load bumps the window's page generation before plugins and the handler run.
    if (payload.event == PageLoadEvent::Started) record->page_generation->fetch_add(1);
    Window w(i, label, record->id);
    for (auto& p : i->plugins) p->on_page_load(w, payload);
    if (handler) handler(w, payload);
  };
  pending.on_navigation = webview.on_navigation ? webview.on_navigation
                                                : std::function<bool(const std::string&)>(
                                                      [](const std::string&) { return true; });
  pending.on_new_window = webview.on_new_window
                              ? webview.on_new_window
                              : std::function<NewWindowResponse(const std::string&, const NewWindowFeatures&)>(
                                    [](const std::string&, const NewWindowFeatures&) {
                                      return NewWindowResponse::Deny;
                                    });
  pending.window = std::move(window);
  pending.webview = std::move(webview);

  // On a runtime error no record is added and no plugin is told.
  auto id = inner->runtime->create_window(std::move(pending));
  if (!id) return id.error();
  {
    std::lock_guard lock(inner->windows_mutex);
    WindowRecord record;
    record.id = *id;
    record.label = label;
    inner->windows.emplace(label, std::move(record));
  }
  Window handle(inner, label, *id);
  for (auto& p : inner->plugins) p->on_window_created(handle);
  return handle;
}

}  // namespace detail

}  // namespace fw
