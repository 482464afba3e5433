// The records that say which child of a long machine operation is running:
// one for connecting this machine, one for the coding-tool login. Each lives
// for the whole process as a managed state of the app.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace fw {
class App;
}

// Nested in `ostrel`: a namespace `::connect` would collide with the socket
// function of the same name.
namespace ostrel::connect {

// One long operation at a time per record. `busy` is taken with an atomic swap
// (whoever swaps false to true owns the record); `cancelled` is set by a cancel
// and cleared by the owner when it starts. Both are relaxed single-byte flags.
// `pid` is the child currently run for the record, read and written only under
// `pid_lock`.
struct Running {
  std::mutex pid_lock;
  std::optional<std::uint32_t> pid;
  std::atomic<bool> busy{false};
  std::atomic<bool> cancelled{false};
};

// Marks the record cancelled and ends its current child's process group with
// SIGTERM through /bin/kill, holding the record's lock and waiting for /bin/kill.
// On an idle record it only sets `cancelled`.
void cancel_running(Running& running);

// Clears `pid` under the lock, then `busy`.
void finish_running(Running& running);

// Whether a connect of this machine runs: the `busy` flag of the app's managed
// `Running` record, read without a lock. The self-update never restarts the app
// while it is true.
bool connect_in_progress(const fw::App& app);

// The coding-tool login has its own record, so that a login and a connect
// never wait for each other.
struct ClaudeLogin {
  Running running;
};

}  // namespace ostrel::connect
