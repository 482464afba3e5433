#include "framework/notification/notifier.hpp"

#include <gio/gio.h>

#include <deque>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>

namespace fw::notification {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The action key that servers invoke for a click on the notification itself.
constexpr const char* kDefaultAction = "default";
// Reason code of NotificationClosed when the user dismissed the notification.
constexpr guint32 kDismissedByUser = 2;
// A service with this capability reads the body as markup.
constexpr const char* kBodyMarkup = "body-markup";
// Notify calls awaiting their reply at a time. A bus caps the replies one
// connection may await (128 by default); a burst beyond it would be refused,
// so the rest of a burst waits in order on the notification thread.
constexpr int kMaxCallsInFlight = 32;

// Our own text for a failure; GLib's message is dropped with its error. Nobody
// shows these texts, and GLib's are written on its worker thread, behind locks
// the thread checker cannot see.
Error gerror_text(GError* error, const char* text) {
  if (error != nullptr) g_error_free(error);
  return Error{text};
}

// An answer must never take the notification thread down with it: a failure
// inside one notification's response ends that response only.
void deliver(const Answer& answer, Result<Response> result) {
  if (!answer) return;
  try {
    answer(std::move(result));
  } catch (...) {
  }
}

// The body as a markup-reading service shows it: what would open a tag or an
// entity is written as an entity, so the text reaches the user unchanged.
std::string markup_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

struct Notifier::Impl {
  explicit Impl(std::string a) : address(std::move(a)) {}

  struct Job {
    Notification notification;
    std::string identity;
    Answer answer;
  };

  // ---- any thread, under `mutex` ----
  std::mutex mutex;
  std::string address;
  std::optional<std::string> identity;
  bool started = false;
  // Notifications handed over by show(), not yet taken by the notification
  // thread. Handed over under `mutex` rather than through the loop's own
  // queue, so that the hand-over is visible to the thread checker.
  std::deque<Job> incoming;

  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // ---- the notification thread only ----
  GDBusConnection* connection = nullptr;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  gulong closed_handler = 0;
  // Shown notifications waiting for the user's response, by the service's id.
  std::unordered_map<guint32, Answer> waiting;

  // One Notify call in flight: who asked, and the answer to hand the id to.
  struct Call {
    Impl* impl;
    Answer* answer;
  };

  std::deque<Job> queued;  // not yet sent; the notification thread only
  int calls_in_flight = 0;
  // Set when the loop has ended: nothing more is sent or connected.
  bool stopping = false;

  // What the service of the current connection can do, asked once per
  // connection before its first notification. Failed: the service did not
  // answer, so what is queued now goes as plain text and the next hand-over
  // asks again (the service may have appeared since).
  enum class Capabilities { Unknown, Asking, Known, Failed };
  Capabilities capabilities = Capabilities::Unknown;
  bool body_markup = false;

  void run() {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    stopping = true;
    drop_connection();
    // Lets calls that were in flight finish (they fail on the closed
    // connection) so that nothing they hold is leaked.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  void drop_connection() {
    if (connection == nullptr) return;
    g_dbus_connection_signal_unsubscribe(connection, action_subscription);
    g_dbus_connection_signal_unsubscribe(connection, closed_subscription);
    g_signal_handler_disconnect(connection, closed_handler);
    if (!g_dbus_connection_is_closed(connection)) g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
    capabilities = Capabilities::Unknown;
    body_markup = false;
    // Nobody will answer these any more; they end as if never shown.
    auto orphans = std::move(waiting);
    waiting.clear();
    for (auto& [id, answer] : orphans) deliver(answer, Error{"the notification service went away"});
  }

  Result<void> ensure_connection() {
    if (connection != nullptr && !g_dbus_connection_is_closed(connection)) return {};
    drop_connection();
    std::string bus = address;
    if (bus.empty()) {
      GError* error = nullptr;
      gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (session == nullptr) return gerror_text(error, "no session bus");
      bus = session;
      g_free(session);
    }
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) return gerror_text(error, "cannot connect to the bus");
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    action_subscription = g_dbus_connection_signal_subscribe(connection, nullptr, kInterface, "ActionInvoked", kPath,
                                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal,
                                                             this, nullptr);
    closed_subscription = g_dbus_connection_signal_subscribe(connection, nullptr, kInterface, "NotificationClosed",
                                                             kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &Impl::on_signal, this, nullptr);
    closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(&Impl::on_closed), this);
    return {};
  }

  void pump() {
    while (!stopping && calls_in_flight < kMaxCallsInFlight && !queued.empty()) {
      if (auto connected = ensure_connection(); !connected) {
        Job job = std::move(queued.front());
        queued.pop_front();
        deliver(job.answer, connected.error());
        continue;
      }
      // Nothing goes out before the service said how it reads the body.
      if (capabilities == Capabilities::Unknown) ask_capabilities();
      if (capabilities == Capabilities::Asking) return;
      Job job = std::move(queued.front());
      queued.pop_front();
      send(job);
    }
  }

  void ask_capabilities() {
    capabilities = Capabilities::Asking;
    g_dbus_connection_call(connection, kService, kPath, kInterface, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Impl::on_capabilities_reply,
                           this);
  }

  static void on_capabilities_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error != nullptr) g_error_free(error);
    if (G_DBUS_CONNECTION(source) == self->connection) {
      self->body_markup = false;
      if (reply == nullptr) {
        self->capabilities = Capabilities::Failed;
      } else {
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        const gchar* name = nullptr;
        while (g_variant_iter_next(names, "&s", &name))
          if (g_strcmp0(name, kBodyMarkup) == 0) self->body_markup = true;
        g_variant_iter_free(names);
        self->capabilities = Capabilities::Known;
      }
    }
    // An answer on a connection that has been replaced only lets the queue
    // move on; the current connection asks for itself.
    if (reply != nullptr) g_variant_unref(reply);
    self->pump();
  }

  void send(Job& job) {
    const std::string body = body_markup ? markup_escaped(job.notification.body) : job.notification.body;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // The default action carries no button: it is what a click invokes.
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", "");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!job.identity.empty())
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(job.identity.c_str()));
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", job.identity.c_str(), guint32{0}, "", job.notification.title.c_str(),
                      body.c_str(), &actions, &hints, gint32{-1});

    auto* pending = new Answer(std::move(job.answer));
    ++calls_in_flight;
    g_dbus_connection_call(connection, kService, kPath, kInterface, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Impl::on_notify_reply,
                           new Call{this, pending});
  }

  static void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    std::unique_ptr<Answer> answer(call->answer);
    Impl* self = call->impl;
    delete call;
    --self->calls_in_flight;
    // Whatever happens to this answer, the next queued notification may go.
    struct Next {
      Impl* self;
      ~Next() { self->pump(); }
    } next{self};
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) return deliver(*answer, gerror_text(error, "the notification was not shown"));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (G_DBUS_CONNECTION(source) != self->connection) {
      // The connection was replaced while the call ran: its signals are gone.
      return deliver(*answer, Error{"the notification service went away"});
    }
    self->waiting[id] = std::move(*answer);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    guint32 id = 0;
    std::optional<Response> response;
    if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      const gchar* key = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &key);
      if (g_strcmp0(key, kDefaultAction) == 0) response = Response{ResponseKind::Click, {}};
      else response = Response{ResponseKind::ActionButton, key};
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      response = Response{reason == kDismissedByUser ? ResponseKind::CloseButton : ResponseKind::None, {}};
    }
    if (!response) return;
    auto it = self->waiting.find(id);
    // Other applications' notifications, and the close that servers send after
    // an action, find nothing here.
    if (it == self->waiting.end()) return;
    Answer answer = std::move(it->second);
    self->waiting.erase(it);
    deliver(answer, std::move(*response));
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    // Runs on the notification thread; the next notification reconnects.
    static_cast<Impl*>(data)->drop_connection();
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      std::lock_guard guard(self->mutex);
      while (!self->incoming.empty()) {
        self->queued.push_back(std::move(self->incoming.front()));
        self->incoming.pop_front();
      }
    }
    if (self->capabilities == Capabilities::Failed) self->capabilities = Capabilities::Unknown;
    self->pump();
    return G_SOURCE_REMOVE;
  }

  static gboolean quit(gpointer data) {
    g_main_loop_quit(static_cast<Impl*>(data)->loop);
    return G_SOURCE_REMOVE;
  }
};

Notifier::Notifier(std::string bus_address) : impl_(std::make_unique<Impl>(std::move(bus_address))) {}

Notifier::~Notifier() {
  bool started;
  {
    std::lock_guard guard(impl_->mutex);
    started = impl_->started;
  }
  if (started) {
    g_main_context_invoke(impl_->context, &Impl::quit, impl_.get());
    impl_->thread.join();
  }
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

Result<void> Notifier::set_identity(const std::string& identity) {
  std::lock_guard guard(impl_->mutex);
  if (impl_->identity) return Error{"the notification identity is already set"};
  impl_->identity = identity;
  return {};
}

void Notifier::show(Notification notification, Answer answer) {
  {
    std::lock_guard guard(impl_->mutex);
    std::string identity = impl_->identity.value_or(std::string());
    impl_->incoming.push_back(Impl::Job{std::move(notification), std::move(identity), std::move(answer)});
    if (!impl_->started) {
      impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
      impl_->started = true;
    }
  }
  g_main_context_invoke(impl_->context, &Impl::drain, impl_.get());
}

namespace {
std::mutex process_mutex;
std::shared_ptr<Notifier> process_notifier;
}  // namespace

std::shared_ptr<Notifier> notifier() {
  std::lock_guard guard(process_mutex);
  if (!process_notifier) process_notifier = std::make_shared<Notifier>();
  return process_notifier;
}

std::shared_ptr<Notifier> install_notifier(std::shared_ptr<Notifier> n) {
  std::lock_guard guard(process_mutex);
  std::swap(process_notifier, n);
  return n;
}

}  // namespace fw::notification
