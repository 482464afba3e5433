// The app's life across threads: exit from a worker, and the restart path, which
// ends the process and starts the installed executable.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/framework/core/support.hpp"

namespace {

TEST(RunEvents, ExitCarriesItsCodeFromAnotherThread) {
  auto runtime = fwtest::quiet_runtime();
  std::thread worker;
  fw::Builder builder;
  builder.runtime(runtime).setup([&](fw::App& app) -> fw::Result<void> {
    worker = std::thread([app] { app.exit(7); });
    return {};
  });
  auto app = builder.build(fwtest::test_context());
  ASSERT_TRUE(app);
  std::optional<int> requested;
  EXPECT_EQ(app->run_return([&](const fw::App&, const fw::RunEvent& e) {
    if (auto* x = e.as<fw::RunEvent::ExitRequested>()) requested = x->code;
  }),
            7);
  worker.join();
  EXPECT_EQ(requested, 7);
}

// The restart path ends the process: the installed executable starts with the same
// arguments and the process exits 0. The stand-in executable writes its arguments
// into a pipe that the test reads once every writer is gone.
TEST(RestartDeathTest, StartsTheExecutableWithTheSameArgumentsAndExitsZero) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto dir = std::filesystem::temp_directory_path() / ("fw-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    bool after_loop;  // the loop already ended when restart is asked for
  };
  for (auto c : {Case{"through the loop", false}, Case{"loop already gone", true}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto script = dir / "installed";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >&" << fds[1] << "\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    EXPECT_EXIT(
        {
          ::close(fds[0]);
          fw::Builder builder;
          builder.runtime(fwtest::quiet_runtime())
              .launch_args({"--at-login", "two words", ""})
              .restart_executable(script);
          if (!c.after_loop) {
            builder.setup([](fw::App& app) -> fw::Result<void> {
              std::thread([app] { app.restart(); }).detach();
              return {};
            });
            builder.build(fwtest::test_context())->run();
          } else {
            auto app = builder.build(fwtest::test_context());
            app->exit(0);
            app->run_return();
            app->restart();
          }
        },
        testing::ExitedWithCode(0), "");
    ::close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(got, "--at-login|two words||");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
