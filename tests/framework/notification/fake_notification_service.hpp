// A private D-Bus bus (a dbus-daemon of its own, in a temporary directory) and a
// fake notification service on it that records every notification and lets a
// test click or close them as a user would.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fake_notifications {

// A dbus-daemon that only this test knows of.
class PrivateBus {
 public:
  // Creates a temporary directory, writes a bus config whose socket lives in it, starts
  // dbus-daemon in the foreground and reads back the address it prints.
  PrivateBus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-bus-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the pattern in place, which is why the string's own buffer is
    // passed.
    dir_ = ::mkdtemp(pattern.data());
    const auto config = dir_ / "bus.conf";
    // A session-type bus listening only on a socket in the temporary directory, with a policy
    // allowing any send, name ownership and eavesdropping.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir_ / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    // The pipe brings back what --print-address writes to stdout; O_CLOEXEC closes both original
    // ends on exec, while the copy dup2'd onto stdout stays open.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string config_arg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address", nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The bus ends with the test, even when the test dies first; and it keeps
      // no descriptor of the test runner's output, so nobody waits for it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The daemon's stderr goes to /dev/null.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(out[1], 1);
      ::dup2(null, 2);
      ::execvp("dbus-daemon", const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is already closed, so if the daemon dies without printing, read()
    // returns 0 instead of blocking.
    if (pid_ < 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start dbus-daemon");
    }
    // Reads a byte at a time up to the first newline, which yields the address alone.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out[0]);
    // An empty address means the daemon failed to start or printed nothing.
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
  }
  // Stops the daemon, reaps it with waitpid, then removes the directory with its socket and
  // config.
  ~PrivateBus() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::filesystem::remove_all(dir_);
  }
  // Owns a child process and a directory, so it cannot be copied.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// One Notify call as the fake received it.
struct Shown {
  // Assigned by the fake, counting from 1.
  std::uint32_t id = 0;
  std::string app_name;
  std::string title;
  std::string body;
  std::vector<std::string> actions;
  std::string desktop_entry;  // the hint, empty when absent
};

// Owns org.freedesktop.Notifications on the bus, on a thread of its own, and
// answers GetCapabilities with `capabilities`.
class FakeService {
 public:
  // Runs the service on its own thread and blocks until run() reports an empty string for success
  // or an error message; on failure it joins the thread and throws, so no object is left
  // half-started.
  explicit FakeService(const std::string& address,
                       std::vector<std::string> capabilities = {"actions", "body"})
      : capabilities_(std::move(capabilities)) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    // The thread reaches `ready` by reference; run() sets it once, and the constructor waits for
    // that before the local goes away.
    thread_ = std::thread([this, address, &ready] { run(address, ready); });
    std::string failure = started.get();
    if (!failure.empty()) {
      thread_.join();
      throw std::runtime_error(failure);
    }
  }
  ~FakeService() {
    // The quit is invoked on the service's own context, so it runs on the service thread and ends
    // g_main_loop_run there.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    // The loop and context are released only after join(), once the service thread no longer uses
    // them.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::vector<Shown> shown() const {
    std::lock_guard guard(mutex_);
    // Returns a copy made under the lock, so the caller can read it while the service thread keeps
    // appending.
    return shown_;
  }

  // How many times a client asked for the capabilities.
  int capability_queries() const {
    std::lock_guard guard(mutex_);
    return capability_queries_;
  }

  // Waits until at least `count` notifications were shown; answers whether they were.
  bool wait_for(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(15)) const {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups; the result is false if the limit passes
    // first.
    return changed_.wait_for(lock, limit, [&] { return shown_.size() >= count; });
  }

  // A click on the notification: its default action, then its close, as
  // servers report it.
  void click(std::uint32_t id) {
    // Reported first as the "default" action, then as closed with reason 2.
    emit("ActionInvoked", g_variant_new("(us)", id, "default"));
    emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
  }
  // The action button with this key.
  void press(std::uint32_t id, const char* key) { emit("ActionInvoked", g_variant_new("(us)", id, key)); }
  // Closed with this reason: 1 expired, 2 dismissed by the user, 3 withdrawn.
  void close(std::uint32_t id, std::uint32_t reason = 2) {
    emit("NotificationClosed", g_variant_new("(uu)", id, reason));
  }

 private:
  // The interface the fake answers, with Notify's arguments in the order on_call unpacks them.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
      "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
      "</interface></node>";

  void emit(const char* signal, GVariant* parameters) {
    // A null destination broadcasts the signal from the service object; the flush sends it before
    // emit() returns to the test.
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", signal, parameters, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  void run(const std::string& address, std::promise<std::string>& ready) {
    // Pushed as thread default, so the connection made next dispatches its calls on this thread's
    // loop.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    // Connects as a client to a message bus, so the connection is registered on the bus and can
    // request a name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ready.set_value(error ? error->message : "no connection");
      if (error) g_error_free(error);
      g_main_context_pop_thread_default(context_);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Only method calls are handled; all of them go to on_call with this object as user data.
    static const GDBusInterfaceVTable vtable = {&FakeService::on_call, nullptr, nullptr, {}};
    guint object = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                     node->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    // The constructor is released before the loop starts, so it can return while the service keeps
    // answering on this thread.
    ready.set_value(owned ? "" : "cannot own the notification service name");
    if (owned) g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(connection_, object);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    // After the close, non-blocking iterations run whatever is still pending on the context before
    // it is popped.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  // Dispatches on the method name and always sends a reply, so no client waits forever.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeService*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      // The &s strings borrow from `parameters` and are copied at once; the action iterator and
      // hints are owned and freed below.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints,
                    &timeout);
      Shown shown;
      shown.app_name = app;
      shown.title = title;
      shown.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) shown.actions.emplace_back(action);
      g_variant_iter_free(actions);
      const gchar* entry = nullptr;
      // The desktop-entry hint is kept only when present as a string; otherwise the field stays
      // empty.
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) shown.desktop_entry = entry;
      g_variant_unref(hints);
      {
        std::lock_guard guard(self->mutex_);
        // The id is taken under the lock, so ids are unique and count up from 1.
        shown.id = ++self->next_id_;
        self->shown_.push_back(shown);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
      // Waiters wake after the lock is released and the reply is sent, so wait_for() already sees
      // the new entry.
      self->changed_.notify_all();
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
      {
        std::lock_guard guard(self->mutex_);
        ++self->capability_queries_;
      }
      GVariantBuilder names;
      g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
      // Answers with exactly the list given to the constructor.
      for (const auto& name : self->capabilities_) g_variant_builder_add(&names, "s", name.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &names));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else {
      // CloseNotification gets an empty reply and changes nothing.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Never changes after construction, so the service thread reads it without the lock.
  const std::vector<std::string> capabilities_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Guards next_id_, capability_queries_ and shown_, which the service thread writes and test
  // threads read.
  mutable std::mutex mutex_;
  // Signalled after each Notify, for wait_for().
  mutable std::condition_variable changed_;
  std::uint32_t next_id_ = 0;
  int capability_queries_ = 0;
  std::vector<Shown> shown_;
};

}  // namespace fake_notifications
