// Desktop notifications for notices, and what a click on one does.
#pragma once

#include <string>

#include "framework/core/app.hpp"

namespace notices {

// Shows a notice as a desktop notification unless window "main" is visible and
// the key window (a failed query counts as no). Returns at once: the
// notification waits for the user on the process's notification thread.
void notify_notice(const fw::App& app, std::string title, std::string body, std::string page);

// Shows the notification under `bundle_identifier` and, when the user clicks it
// (or one of its buttons), brings window "main" forward and emits "open-page"
// with `page` to it. A notification that cannot be shown is dropped silently.
void show_desktop_notification(const fw::App& app, const std::string& bundle_identifier, std::string title,
                               std::string body, std::string page);

}  // namespace notices
