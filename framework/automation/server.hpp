// Driving the app from outside: a Unix socket that takes JSON lines, one request
// per line, and answers as a page, a user and the system would be answered.
// Runtime-agnostic: it talks to the app and to its runtime's `simulate`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "framework/core/app.hpp"

namespace fw::automation {

// The environment variable that names the socket path.
inline constexpr const char* kEnvironmentVariable = "OSTREL_AUTOMATION";

class Server {
 public:
  // Listens on `path` (mode 0600). A stale socket left at the path is replaced;
  // anything else there, or a live listener, is an error.
  static Result<std::unique_ptr<Server>> start(App app, std::filesystem::path path);
  // Listens where OSTREL_AUTOMATION says; null when it is unset or empty.
  static Result<std::unique_ptr<Server>> start_from_environment(App app);

  // Stops listening, lets pending answers go out, closes every connection and
  // removes the socket file.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::filesystem::path& path() const;
  // Complete request lines read so far (before any waiting for setup).
  std::uint64_t requests_received() const;
  // Waits until at least `count` request lines have been read; false on timeout.
  bool wait_for_requests(std::uint64_t count, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace fw::automation
