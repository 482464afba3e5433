#include "src/connect/running.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using ostrel::connect::Running;

// A child in a process group of its own, with a grandchild in the same group,
// as a streamed run leaves them.
pid_t spawn_group_leader() {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  char sh[] = "/bin/sh";
  char c[] = "-c";
  char script[] = "sleep 60 & wait";
  char* argv[] = {sh, c, script, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, sh, nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

TEST(CancelRunning, IdleRecordIsOnlyMarked) {
  Running running;
  ostrel::connect::cancel_running(running);
  EXPECT_TRUE(running.cancelled.load());
  EXPECT_FALSE(running.pid.has_value());
  EXPECT_FALSE(running.busy.load());
}

TEST(CancelRunning, EndsTheChildsWholeProcessGroup) {
  Running running;
  pid_t child = spawn_group_leader();
  ASSERT_GT(child, 0);
  running.pid = static_cast<std::uint32_t>(child);

  ostrel::connect::cancel_running(running);
  EXPECT_TRUE(running.cancelled.load());
  EXPECT_FALSE(running.pid.has_value());

  // The shell was waiting for its own child: both were in the group, so the
  // shell ends by the signal rather than after sleeping a minute.
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Nothing of the group is left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kill(-child, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_NE(kill(-child, 0), 0);
}

TEST(FinishRunning, ClearsPidThenBusy) {
  Running running;
  running.busy = true;
  running.pid = 1234;
  ostrel::connect::finish_running(running);
  EXPECT_FALSE(running.pid.has_value());
  EXPECT_FALSE(running.busy.load());
}

}  // namespace
