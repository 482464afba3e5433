/*
 * Shows notices as desktop notifications unless the main window is both visible and focused.
 * notify_notice checks the window and hands off to show_desktop_notification. That function sets
 * the notifier's identity and shows the notification with a callback. On a click or action button,
 * the callback brings the main window forward and emits "open-page" with the notice's page.
 */
#include "src/notices/notify.hpp"

#include <utility>

#include "framework/notification/notifier.hpp"
#include "src/main/main_window.hpp"

namespace notices {

namespace {

bool main_window_in_front(const fw::App& app) {
  auto window = app.get_window(resident::kMainWindow);
  if (!window) return false;
  auto visible = window->is_visible();
  // A failed visibility or focus query gives an empty result and counts as not in front, so the
  // notification is shown.
  if (!visible || !*visible) return false;
  auto focused = window->is_focused();
  return focused && *focused;
}

}  // namespace

void notify_notice(const fw::App& app, std::string title, std::string body, std::string page) {
  if (main_window_in_front(app)) return;
  show_desktop_notification(app, app.config().identifier, std::move(title), std::move(body), std::move(page));
}

void show_desktop_notification(const fw::App& app, const std::string& bundle_identifier, std::string title,
                               std::string body, std::string page) {
  auto notifier = fw::notification::notifier();
  // Only the first identity of the process counts; later attempts fail, harmlessly.
  (void)notifier->set_identity(bundle_identifier);
  // The callback captures app by value and takes ownership of page, since it runs after this
  // function has returned.
  notifier->show({std::move(title), std::move(body)},
                 [app, page = std::move(page)](fw::Result<fw::notification::Response> response) {
                   using fw::notification::ResponseKind;
                   if (!response) return;  // never shown: nothing to answer
                   // Only a click on the notification or one of its buttons opens the page; any
                   // other response kind is ignored.
                   if (response->kind != ResponseKind::Click && response->kind != ResponseKind::ActionButton) return;
                   resident::show_main_window(app);
                   (void)app.emit_to(resident::kMainWindow, "open-page", page);
                 });
}

}  // namespace notices
