// Restart: the loop exits with the restart code, then the executable is started
// again with the same arguments and this process ends.
#include "framework/core/app.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/core/child_descriptors.hpp"
#include "framework/core/detail/app_inner.hpp"

extern char** environ;

namespace fw {

namespace detail {

[[noreturn]] void restart_now(const std::shared_ptr<AppInner>& inner) {
  // Whatever of this process takes work from outside stops before the new
  // process starts, so that the new one never meets it.
  begin_ending(inner);
  std::fflush(nullptr);
  std::string exe = inner->executable.string();
  std::vector<std::string> args;
  args.push_back(exe);
  args.insert(args.end(), inner->launch_args.begin(), inner->launch_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The new app starts as a launch by the system would start it: every signal
  // at its default (this process may ignore some, which exec would keep) and
  // none blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  pid_t pid = 0;
  int rc = start_with_default_signals(&attr);
  if (rc == 0) rc = close_other_descriptors(&actions);
  if (rc == 0) rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "failed to restart the app: %s: %s\n", exe.c_str(), std::strerror(rc));
    end_process(inner, 1);
  }
  end_process(inner, 0);
}

}  // namespace detail

void App::restart() const {
  inner_->restart = true;
  if (inner_->loop_ended) detail::restart_now(inner_);
  auto inner = inner_;
  auto sent = run_on_main_thread([inner] { detail::end_loop(inner, kRestartExitCode, false); });
  if (!sent) detail::restart_now(inner_);
}

bool App::restart_requested() const { return inner_->restart; }

}  // namespace fw
