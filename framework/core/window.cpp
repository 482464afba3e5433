// The window handle: window messages sent from any thread, the webview's URL,
// navigation and scripts, close requests and events to the window.
#include "framework/core/window.hpp"

#include "framework/core/app.hpp"
#include "framework/core/detail/app_inner.hpp"

namespace fw {

App Window::app_handle() const { return App(app_); }

// Query kinds are refused here because a command message carries no reply sender, so an answer
// would have nowhere to go; query() is the path for them.
Result<void> Window::send(WindowMessageKind kind, MessageArgs args) const {
  if (is_query(kind)) return make_error(std::string(to_string(kind)) + " is a query");
  return detail::send_window_message(app_, label_, id_, WindowMessage::command(kind, std::move(args)));
}

// The sender half of a fresh reply channel travels inside the message, and this call then blocks
// on the receiver. On the main thread the runtime answers before handle_window_message returns, so
// the wait does not stall the loop.
Result<QueryAnswer> Window::query(WindowMessageKind kind, MessageArgs args) const {
  if (!is_query(kind)) return make_error(std::string(to_string(kind)) + " is not a query");
  auto [sender, receiver] = reply_channel();
  auto sent = detail::send_window_message(app_, label_, id_,
                                          WindowMessage{kind, std::move(args), std::move(sender)});
  if (!sent) return sent.error();
  auto answer = receiver.wait();
  // An empty answer means the sender was dropped unanswered, which the runtime does when the
  // message's window is no longer there.
  if (!answer) return make_error("window `" + label_ + "` did not answer: it is gone");
  return answer;
}

namespace {
// Send and wait failures pass through unchanged. An answer holding a different alternative than T
// becomes an error instead of a bad_variant_access.
template <class T>
Result<T> answer_as(Result<QueryAnswer> r) {
  if (!r) return r.error();
  if (auto* v = std::get_if<T>(&r.value())) return *v;
  return make_error("unexpected answer to a window query");
}
}  // namespace

using K = WindowMessageKind;
Result<void> Window::show() const { return send(K::Show); }
Result<void> Window::hide() const { return send(K::Hide); }
Result<void> Window::minimize() const { return send(K::Minimize); }
Result<void> Window::unminimize() const { return send(K::Unminimize); }
Result<void> Window::maximize() const { return send(K::Maximize); }
Result<void> Window::unmaximize() const { return send(K::Unmaximize); }
Result<void> Window::set_focus() const { return send(K::SetFocus); }
Result<void> Window::center() const { return send(K::Center); }
Result<void> Window::set_size(Size size) const {
  // in_place_type selects the exact MessageArgs alternative, so, for example, set_min_size stores
  // an std::optional<Size> instead of letting a Size convert into some other alternative.
  return send(K::SetSize, MessageArgs(std::in_place_type<Size>, size));
}
Result<void> Window::set_min_size(std::optional<Size> size) const {
  return send(K::SetMinSize, MessageArgs(std::in_place_type<std::optional<Size>>, size));
}
Result<void> Window::set_position(Position position) const {
  return send(K::SetPosition, MessageArgs(std::in_place_type<Position>, position));
}
Result<void> Window::set_title(std::string title) const {
  return send(K::SetTitle, MessageArgs(std::in_place_type<std::string>, std::move(title)));
}
Result<void> Window::set_theme(std::optional<Theme> theme) const {
  return send(K::SetTheme, MessageArgs(std::in_place_type<std::optional<Theme>>, theme));
}
Result<void> Window::set_badge_count(std::optional<std::int64_t> count) const {
  return send(K::SetBadgeCount, MessageArgs(std::in_place_type<std::optional<std::int64_t>>, count));
}
Result<void> Window::set_badge_label(std::optional<std::string> label) const {
  return send(K::SetBadgeLabel, MessageArgs(std::in_place_type<std::optional<std::string>>, std::move(label)));
}
Result<void> Window::set_title_bar_style(TitleBarStyle style) const {
  return send(K::SetTitleBarStyle, MessageArgs(std::in_place_type<TitleBarStyle>, style));
}
Result<void> Window::start_dragging() const { return send(K::DragWindow); }

Result<PhysicalSize> Window::inner_size() const { return answer_as<PhysicalSize>(query(K::InnerSize)); }
Result<PhysicalSize> Window::outer_size() const { return answer_as<PhysicalSize>(query(K::OuterSize)); }
Result<PhysicalPosition> Window::outer_position() const {
  return answer_as<PhysicalPosition>(query(K::OuterPosition));
}
Result<double> Window::scale_factor() const { return answer_as<double>(query(K::ScaleFactor)); }
Result<bool> Window::is_visible() const { return answer_as<bool>(query(K::IsVisible)); }
Result<bool> Window::is_focused() const { return answer_as<bool>(query(K::IsFocused)); }
Result<bool> Window::is_minimized() const { return answer_as<bool>(query(K::IsMinimized)); }
Result<bool> Window::is_maximized() const { return answer_as<bool>(query(K::IsMaximized)); }
Result<std::string> Window::title() const { return answer_as<std::string>(query(K::Title)); }
Result<std::optional<Theme>> Window::theme() const {
  return answer_as<std::optional<Theme>>(query(K::Theme));
}

Result<std::string> Window::url() const {
  auto inner = app_;
  auto id = id_;
  auto label = label_;
  // The check and the read both run on the main thread. A window destroyed after this call was
  // made is therefore reported as not found there, rather than reaching the runtime.
  return detail::on_main_sync<std::string>(inner, [inner, id, label]() -> Result<std::string> {
    if (!inner->window_alive(id)) return make_error("window `" + label + "` not found");
    return inner->runtime->webview_url(id);
  });
}

Result<void> Window::navigate(std::string url) const {
  auto inner = app_;
  auto id = id_;
  auto label = label_;
  return detail::on_main_sync<void>(inner, [inner, id, label, url = std::move(url)]() -> Result<void> {
    auto record = inner->window_by_label(label);
    // Matching the id as well as the label rejects a newer window that has taken over this label
    // since the handle was made.
    if (!record || record->id != id) return make_error("window `" + label + "` not found");
    auto r = inner->runtime->webview_navigate(id, url);
    // Bumping the generation only after a successful navigation makes replies and channel messages
    // still owed to the old page get dropped by eval_in_page. Without it they would reach the new
    // page, which numbers its calls and channels from 1 again.
    if (r) record->page_generation->fetch_add(1);
    return r;
  });
}

Result<void> Window::eval(std::string script) const {
  // The early check gives an immediate error for a window already gone. The task checks again
  // because the window may close before a queued task runs.
  if (!app_->window_alive(id_)) return make_error("window `" + label_ + "` not found");
  auto inner = app_;
  auto id = id_;
  // No page generation is captured, so the script runs in whatever page the window shows when the
  // task runs, and the webview's own eval result is discarded.
  auto task = [inner, id, script = std::move(script)] {
    if (inner->window_alive(id)) (void)inner->runtime->webview_eval(id, script);
  };
  if (inner->runtime->on_main_thread()) {
    task();
    return {};
  }
  // send_event hands the event back only when the loop can no longer receive, so a returned event
  // means the script was never queued.
  if (inner->proxy->send_event(UserEvent{std::move(task)})) return make_error("the event loop has ended");
  return {};
}

Result<void> Window::close() const {
  // Close travels as a message like the other commands, and the window-event hook may prevent it,
  // while destroy() below closes without asking.
  return detail::send_window_message(app_, label_, id_, WindowMessage::command(K::Close));
}
Result<void> Window::destroy() const {
  return detail::send_window_message(app_, label_, id_, WindowMessage::command(K::Destroy));
}

Result<void> Window::emit(std::string_view event, const PageValue& payload) const {
  // The event is addressed by the window's label through EventTarget::window, not by its numeric
  // id.
  return detail::emit_event(app_, event, EventTarget::window(label_), payload);
}

}  // namespace fw
