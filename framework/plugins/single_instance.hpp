// One running instance per user: the first launch listens on a Unix socket of
// its own; every further launch hands its command line and working directory
// over to it and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/async/runtime.hpp"
#include "framework/core/result.hpp"

namespace fw::plugins::single_instance {

// A launch of the app: its command line (program first) and working directory.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const Launch&, const Launch&) = default;
};

// Called in the first instance for every further launch, on a worker of the
// async runtime.
using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

// The socket of the app `identifier` for the current user:
// "$XDG_RUNTIME_DIR/<identifier>.single-instance.sock" when that variable names
// an absolute directory, else "<tmp>/single-instance-<uid>/<identifier>.sock" in
// a directory of mode 0700 that is created when missing and refused when it is
// not a directory of the current user closed to everybody else.
Result<std::string> socket_path(std::string_view identifier, const std::string& tmp = "/tmp");

// This process's launch: /proc/self/cmdline and the working directory.
Launch current_launch();

// The listening side of the first instance. Destroying it stops listening and
// removes the socket.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& path() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The outcome of claim(): a listener in the first instance, none in a further one.
struct Claim {
  std::unique_ptr<Listener> listener;
  bool first() const { return listener != nullptr; }
};

// Claims `path` for this process. When another instance listens there, `launch`
// is handed over to it and the claim has no listener: the caller ends with
// status 0. Otherwise this process listens on `path` (a socket left behind by a
// crashed instance is replaced) and `on_launch` runs for every further launch.
// Two launches that claim at the same moment are serialised through a lock
// file beside the socket.
Result<Claim> claim(const std::string& path, const Launch& launch, fw::async::Runtime& runtime,
                    Callback on_launch);

}  // namespace fw::plugins::single_instance
