// The builder of a new webview window: it gathers the window's and the webview's
// settings and creates the window on the main thread.
#include "framework/core/window.hpp"

#include "framework/core/app.hpp"
#include "framework/core/detail/app_inner.hpp"

namespace fw {

// Stores the app's shared inner state, the label and the first page; every other setting keeps its
// default from WindowAttributes and WebviewAttributes until a setter below changes it.
WebviewWindowBuilder::WebviewWindowBuilder(const App& app, std::string label, WebviewUrl url)
    : app_(app.inner()) {
  window_.label = std::move(label);
  webview_.url = std::move(url);
}

// Each setter stores one value and returns the builder, so calls chain; calling a setter twice
// keeps the last value.
WebviewWindowBuilder& WebviewWindowBuilder::title(std::string t) {
  window_.title = std::move(t);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::hidden_title(bool hidden) {
  window_.title_hidden = hidden;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::title_bar_style(TitleBarStyle style) {
  window_.title_bar_style = style;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::traffic_light_position(LogicalPosition inset) {
  window_.traffic_light_position = inset;
  return *this;
}
// Width and height are taken as logical units and stored as the LogicalSize alternative of Size.
WebviewWindowBuilder& WebviewWindowBuilder::inner_size(double w, double h) {
  window_.inner_size = Size(LogicalSize{w, h});
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::min_inner_size(double w, double h) {
  window_.min_inner_size = Size(LogicalSize{w, h});
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::position(double x, double y) {
  window_.position = Position(LogicalPosition{x, y});
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::theme(std::optional<Theme> t) {
  window_.theme = t;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::visible(bool v) {
  window_.visible = v;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::focused(bool f) {
  window_.focused = f;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::resizable(bool r) {
  window_.resizable = r;
  return *this;
}
// There is no way to unset this through the builder once called.
WebviewWindowBuilder& WebviewWindowBuilder::center() {
  window_.center = true;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::user_agent(std::string ua) {
  webview_.user_agent = std::move(ua);
  return *this;
}
// Scripts are appended in call order and keep that order; this form marks the script for the main
// frame only, the one below for every frame.
WebviewWindowBuilder& WebviewWindowBuilder::initialization_script_for_main_only(std::string script) {
  webview_.initialization_scripts.push_back({std::move(script), true});
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::initialization_script(std::string script) {
  webview_.initialization_scripts.push_back({std::move(script), false});
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::disable_drag_drop_handler() {
  webview_.file_drop_handler_enabled = false;
  return *this;
}
// The handler replaces any earlier one. If no navigation or new-window handler is set,
// create_window allows every navigation and denies every new window.
WebviewWindowBuilder& WebviewWindowBuilder::on_page_load(
    std::function<void(const Window&, const PageLoadPayload&)> handler) {
  webview_.on_page_load = std::move(handler);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_navigation(std::function<bool(const std::string&)> handler) {
  webview_.on_navigation = std::move(handler);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_new_window(
    std::function<NewWindowResponse(const std::string&, const NewWindowFeatures&)> handler) {
  webview_.on_new_window = std::move(handler);
  return *this;
}

// The builder's state is copied into the lambda, so the builder may be reused or destroyed while
// the main thread creates the window. Label errors (empty or already used) come back from
// create_window through this Result.
Result<Window> WebviewWindowBuilder::build() {
  auto inner = app_;
  auto window = window_;
  auto webview = webview_;
  return detail::on_main_sync<Window>(inner, [inner, window, webview]() {
    return detail::create_window(inner, window, webview);
  });
}

}  // namespace fw
