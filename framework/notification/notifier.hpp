// Desktop notifications through the freedesktop notification service on the
// session bus. One thread serves every notification of a Notifier: it owns the
// bus connection, sends each notification with a default action (so a click on
// it is reported) and, to a service that reads bodies as markup, with the body
// escaped so that it shows as written, and matches the service's answers to their notifications by
// id. Showing never blocks the caller; each notification's response arrives on
// that thread through the callback given with it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/core/result.hpp"

namespace fw::notification {

struct Notification {
  std::string title;
  std::string body;
};

enum class ResponseKind {
  None,          // closed without the user (expired, replaced, withdrawn)
  ActionButton,  // an action button other than the default one; `text` is its key
  CloseButton,   // the user dismissed it
  Click,         // the user clicked the notification itself
  Reply,         // a reply was typed; `text` is the reply
};

struct Response {
  ResponseKind kind = ResponseKind::None;
  std::string text;
  bool operator==(const Response&) const = default;
};

// Runs once per notification, on the notification thread: the user's response,
// or an error when the notification could not be shown (no bus, no service).
using Answer = std::function<void(Result<Response>)>;

class Notifier {
 public:
  // `bus_address` names the D-Bus bus to use; empty means the session bus of
  // the environment. Nothing connects before the first notification.
  explicit Notifier(std::string bus_address = {});
  // Stops the notification thread. Notifications still waiting for the user
  // get no answer.
  ~Notifier();

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The identity the notifications are attributed to (the app's bundle
  // identifier, handed to the service as the desktop entry). Only the first
  // call takes effect; later ones answer an error.
  Result<void> set_identity(const std::string& identity);

  // Shows `notification` and returns at once; `answer` runs later on the
  // notification thread.
  void show(Notification notification, Answer answer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide notifier on the session bus, created on first use and never
// destroyed.
std::shared_ptr<Notifier> notifier();

// Makes `n` the process-wide notifier for what follows and answers the one it
// replaces (null when none had been created). For tests; call it while nothing
// shows a notification.
std::shared_ptr<Notifier> install_notifier(std::shared_ptr<Notifier> n);

}  // namespace fw::notification
