// One running instance per user: the first launch listens on a Unix socket of
// its own; every further launch hands its command line and working directory
// over to it and ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/async/runtime.hpp"
#include "framework/core/result.hpp"

namespace fw::plugins::single_instance {

// The longest hand-over, in bytes of its encoded line; a command line is far
// shorter. A longer launch is not handed over.
inline constexpr std::size_t kMaxHandOver = 1 << 20;
// How long a further launch waits in all (for a launch beside it, for the
// running instance to accept and to answer), and how long the running instance
// waits for a launch to arrive whole.
inline constexpr std::chrono::milliseconds kLaunchWait = std::chrono::seconds(10);
// How long a further launch waits for an instance that no longer takes
// launches to end (its last steps, a relaunch's old process) before it starts
// as the app itself.
inline constexpr std::chrono::milliseconds kEndingWait = std::chrono::seconds(10);
// Connections the running instance serves at once. Launches are handed over
// one at a time (the lock file), so this is only ever reached by connections
// that say nothing; those beyond it are closed unanswered.
inline constexpr std::size_t kMaxConnections = 8;

// A launch of the app: its command line (program first) and working directory.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const Launch&, const Launch&) = default;
};

// Called in the first instance for every further launch, after the launch has
// been answered, on a worker of the async runtime: one launch at a time, in the
// order they came.
using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

// The socket of the app `identifier` for the current user:
// "$XDG_RUNTIME_DIR/<identifier>.single-instance.sock" when that variable names
// an absolute directory of the current user with mode 0700 and the socket's
// path fits a socket address, else "<tmp>/single-instance-<uid>/<identifier>.sock"
// in a directory of mode 0700 that is created when missing and refused when it
// is not a directory of the current user closed to everybody else.
Result<std::string> socket_path(std::string_view identifier, const std::string& tmp = "/tmp");

// The instance lock beside the socket at `socket_path`: held by the instance
// that listens there for as long as its process lives.
std::string instance_lock_path(const std::string& socket_path);

// This process's launch: /proc/self/cmdline and the working directory.
Launch current_launch();

// The listening side of the first instance. It holds the instance lock
// beside the socket from the moment it listens until it is destroyed (or the
// process ends): a launch that finds nobody taking launches waits for that
// lock, so it never starts beside an instance on its way out. Destroying it
// stops listening, removes the socket and releases the lock.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& path() const;

  // While the app decides whether to end: launches that arrive whole are held
  // unanswered until release() takes them or close() drops them.
  void hold();
  // The app goes on: held launches are answered and delivered, in order, and
  // later ones as before.
  void release();
  // The app is ending: no launch is answered from now on. The socket is
  // removed, held launches and those still arriving are closed unanswered,
  // and the instance lock stays held until the process ends, so that their
  // launchers wait for this process to go and then start as the app. Any
  // thread; harmless when repeated.
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

// The outcome of claim(): a listener in the first instance; in a further one
// either the launch was handed over, or another instance holds the claim and
// the launch could not be handed over to it (`not_taken` says why).
struct Claim {
  std::unique_ptr<Listener> listener;
  std::optional<std::string> not_taken;
  bool first() const { return listener != nullptr; }
  bool handed_over() const { return !listener && !not_taken; }
};

// The waits of claim(), and what a launch does when it begins to wait.
struct ClaimOptions {
  // How long a further launch waits in all for the hand-over.
  std::chrono::milliseconds wait = kLaunchWait;
  // How long it waits for an instance on its way out to end.
  std::chrono::milliseconds ending_wait = kEndingWait;
  // Called when the launch begins to wait for an instance on its way out.
  std::function<void()> waiting_for_end;
};

// Claims `path` for this process. When another instance of this user listens
// there, `launch` is handed over to it and the claim has no listener: the
// caller ends with status 0. When one listens but the launch cannot be handed
// over (too large, refused, no answer within the wait, a listener of another
// user), the claim says so and this process must not run as the app.
// When nobody takes the launch (no socket, a socket nobody listens on, or a
// listener that closed the hand-over unanswered) while an instance still holds
// the instance lock, that instance is on its way out: the launch waits up to
// the ending wait for it to end, and is not taken when it does not.
// Otherwise this process listens on `path` (a socket left behind by a crashed
// instance is replaced) and `on_launch` runs for every further launch, once it
// has been answered. Two launches that claim at the same moment are
// serialised through a lock file beside the socket. An error: the socket
// cannot be used at all.
Result<Claim> claim(const std::string& path, const Launch& launch, fw::async::Runtime& runtime,
                    Callback on_launch, const ClaimOptions& options = {});

}  // namespace fw::plugins::single_instance
