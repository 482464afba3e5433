// A whole process driven over automation: a headless app with no window.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/framework/automation/client.hpp"

extern char** environ;

namespace {

using nlohmann::json;

TEST(AutomationProcess, NoWindowsListedAndTheRequestedExitCode) {
  auto dir = std::filesystem::temp_directory_path() / ("fw-demo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto socket = dir / "auto.sock";

  // The child's stdout is the pipe's write end, through dup2 onto descriptor 1; the child closes
  // the read end.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The child gets only these two variables: the socket path for automation, and HOME inside the
  // temporary directory.
  std::vector<std::string> env_text{"OSTREL_AUTOMATION=" + socket.string(), "HOME=" + dir.string()};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // The program path comes from the FW_DEMO_APP macro.
  std::string program = FW_DEMO_APP;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Wait for "ready": setup has run, so the socket listens.
  pollfd p{out[0], POLLIN, 0};
  // Waits up to 20000 ms for the child's first output.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char buf[16] = {};
  ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf), "ready\n");

  {
    fwtest::LineClient c(socket.string());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.call({{"id", 1}, {"op", "windows"}}), (json{{"id", 1}, {"ok", json::array()}}));
    // The exit op's code, 7, is what waitpid must report below.
    EXPECT_EQ(c.call({{"id", 2}, {"op", "exit"}, {"code", 7}}), (json{{"id", 2}, {"ok", nullptr}}));
    EXPECT_EQ(c.read_line(), std::nullopt);  // the app closed the connection on its way out
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // Checked after the child has exited, once its way out is complete.
  EXPECT_FALSE(std::filesystem::exists(socket));  // removed on the way out
  ::close(out[0]);
  std::filesystem::remove_all(dir);
}

}  // namespace
