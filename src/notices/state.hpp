// The one notices task of the process. Starting a new task aborts the one
// held here; stopping takes it out and aborts it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/async/runtime.hpp"

namespace notices {

// Where a notices task stands, for whoever watches it. Reading is reported
// again every time the task has taken a message and waits for the next.
enum class TaskState { Connecting, Greeting, Reading, BackingOff };

// What a notices task works with. The app's values come from its build; tests
// change the jitter source and watch the task.
struct NoticesSettings {
  // The service host: the site origin's host, with its port when it has one.
  std::string service_host;
  // The nanoseconds part of the wall clock since the Unix epoch (0 to
  // 999,999,999), or none when the clock stands before the epoch.
  std::function<std::optional<std::uint32_t>()> wall_nanoseconds;
  // Connecting, the TLS handshake, the upgrade and the first message together
  // get this long before the attempt is given up.
  std::chrono::seconds greeting_limit{60};
  // Silence this long on a connection ends it.
  std::chrono::seconds read_limit{60};
  // After the service's close message, the answer and the end of TLS and TCP
  // get this long before the connection is dropped.
  std::chrono::seconds closing_limit{5};
  // The largest text message the connection takes; a larger one is dropped.
  std::size_t max_message_size = std::size_t{1} << 20;
  // Called as the task moves between its states; may be empty.
  std::function<void(TaskState)> observer;
};

// The service host of a site origin ("https://example.com:8443" gives
// "example.com:8443"); empty when the origin has no host.
std::string service_host_of(std::string_view site_origin);

// The settings of this build: the service host of its site origin and the
// system's wall clock.
NoticesSettings build_settings();

// `task` is the latest notices task started, under `lock`: none before the
// first start and after a stop. A task that ended by itself stays here.
// `settings` are what the next task starts with, under the same lock.
struct Notices {
  std::mutex lock;
  std::optional<fw::async::AbortHandle> task;
  NoticesSettings settings = build_settings();
};

// Takes the held task out (leaving none) and aborts it; does nothing when
// there is none. Answers whether there was one.
bool abort_notices_task(Notices& notices);

}  // namespace notices
