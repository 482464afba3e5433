#include "src/connect/running.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "framework/core/app.hpp"
#include "framework/core/child_descriptors.hpp"

extern char** environ;

namespace ostrel::connect {

void cancel_running(Running& running) {
  // The flag goes first, so a run that starts its child after this point still
  // sees the cancel when the child ends.
  running.cancelled.store(true, std::memory_order_relaxed);
  std::lock_guard lock(running.pid_lock);
  auto pid = running.pid;
  running.pid.reset();
  if (!pid) return;

  // SIGTERM to the child's whole process group, once; /bin/kill keeps the app's
  // environment and standard streams. Its outcome is not looked at.
  std::string group = "-" + std::to_string(*pid);
  char program[] = "/bin/kill";
  char signal[] = "-TERM";
  char end_of_options[] = "--";
  char* argv[] = {program, signal, end_of_options, group.data(), nullptr};
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawnattr_t attr;
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return;
  }
  pid_t killer = 0;
  int spawned = fw::close_other_descriptors(&actions) == 0 && fw::start_with_default_signals(&attr) == 0
                    ? ::posix_spawn(&killer, program, &actions, &attr, argv, environ)
                    : -1;
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return;
  int status = 0;
  while (::waitpid(killer, &status, 0) < 0 && errno == EINTR) {
  }
}

void finish_running(Running& running) {
  {
    std::lock_guard lock(running.pid_lock);
    running.pid.reset();
  }
  running.busy.store(false, std::memory_order_relaxed);
}

bool connect_in_progress(const fw::App& app) {
  return app.state<Running>().busy.load(std::memory_order_relaxed);
}

}  // namespace ostrel::connect
