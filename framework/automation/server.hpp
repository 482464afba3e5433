// Driving the app from outside: a Unix socket that takes JSON lines, one request
// per line, and answers as a page, a user and the system would be answered.
// Runtime-agnostic: it talks to the app and to its runtime's `simulate`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "framework/core/app.hpp"

namespace fw::automation {

// The environment variable that names the socket path.
inline constexpr const char* kEnvironmentVariable = "OSTREL_AUTOMATION";

// What one client may hold of the process, so that a runaway or stuck client
// cannot exhaust it:
// a request line longer than this is answered with an error and skipped;
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
// requests of one connection waiting for the app (for setup or for the main
// thread); the connection is not read further until one of them has run;
inline constexpr std::size_t kMaxWaitingRequests = 64;
// answers and events not yet taken by the client; past this it is considered
// gone and its connection is closed;
inline constexpr std::size_t kMaxUnsentBytes = 16 * 1024 * 1024;
// connections at once; a further one gets an error line and is closed.
inline constexpr std::size_t kMaxConnections = 32;

// Each connection is a coroutine on a strand of its own on the process-wide
// async runtime; requests run on the app's main thread, in order per connection.
class Server {
 public:
  // Listens on `path` (mode 0600). A stale socket left at the path is replaced;
  // anything else there, or a live listener, is an error. Any thread.
  static Result<std::unique_ptr<Server>> start(App app, std::filesystem::path path);
  // Listens where OSTREL_AUTOMATION says; null when it is unset or empty.
  static Result<std::unique_ptr<Server>> start_from_environment(App app);

  // Stops listening, lets pending answers go out, closes every connection and
  // removes the socket file. Blocks until the connections have ended (at most
  // about two seconds for a peer that does not read): never call it on a thread
  // of the async runtime.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::filesystem::path& path() const;
  // Complete request lines read so far (before any waiting for setup). Any thread.
  std::uint64_t requests_received() const;
  // Waits until at least `count` request lines have been read; false on timeout.
  bool wait_for_requests(std::uint64_t count, std::chrono::milliseconds timeout) const;
  // Waits until exactly `count` connections are open (taken and not yet seen to
  // end); false on timeout. Any thread but the runtime's.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace fw::automation
