// The real app binary as a process among others: its standard error may lose
// its reader, the system ends it with a signal, and an earlier run may have
// been killed in the middle of a write.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "app_process.hpp"

namespace {

using e2e::AppProcess;
using e2e::eventually;
using e2e::Home;
using e2e::Launch;
using nlohmann::json;

const std::string kBoot = "local://localhost/index.html";

// The test app, with standard error to `stderr_fd` when one is given.
Launch test_app(int stderr_fd = -1) {
  Launch launch;
  launch.binary = OSTREL_TEST_BINARY;
  launch.stderr_fd = stderr_fd;
  return launch;
}

std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(StandardError, AnAppWhoseStandardErrorLostItsReaderLogsAndStaysUp) {
  Home home;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  AppProcess app(home, {}, "app", test_app(fds[1]));
  ::close(fds[1]);
  app.connect();
  // The update check at launch fails (no update site is reachable) and logs a
  // line while the reader is still there.
  ASSERT_TRUE(eventually(
      [&] { return app.invoke("update_status", json::object()).value("ok", json()) == json{{"state", "failed"}}; }));

  ::close(fds[0]);  // the launcher that read standard error goes away

  // The next check fails the same way and writes its line to a pipe nobody reads.
  const json answer = app.invoke("check_for_updates", json::object());
  EXPECT_EQ(answer.value("ok", json()), (json{{"state", "failed"}})) << answer.dump();
  EXPECT_EQ(app.window()["label"], "main");
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(TerminationSignals, EndTheAppAsQuitDoesWithTheWindowStateSaved) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    Home home;
    AppProcess app(home, {}, "app", test_app());
    app.connect();
    app.page_load(kBoot);
    ASSERT_FALSE(std::filesystem::exists(home.data_dir() / ".window-state.json"));

    ASSERT_EQ(::kill(app.pid(), signal), 0);
    EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
    const json saved = json::parse(e2e::read_file(home.data_dir() / ".window-state.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object() && saved.contains("main")) << saved.dump();
    EXPECT_EQ(saved["main"]["width"], 1280.0);
    EXPECT_EQ(saved["main"]["height"], 820.0);
    // Files whole: the state was written through a temporary renamed into place.
    EXPECT_EQ(entries(home.data_dir()), std::set<std::string>{".window-state.json"});
  }
}

TEST(Start, TemporariesThatInterruptedWritesLeftAreRemoved) {
  Home home;
  const auto data = home.data_dir();
  const auto host = home.root() / "home" / "Library" / "Application Support" / "ostrel";
  const std::string suffix = ".4242.0123456789abcdef";
  // Copies a run killed in the middle of its writes left behind: one holds a
  // whole sign-in, token included.
  const std::vector<std::filesystem::path> leftovers = {
      data / (".notices" + suffix),          data / (".theme" + suffix),
      data / (".start-hidden" + suffix),     data / (".notices-after-42" + suffix),
      data / ("..window-state.json" + suffix), host / (".machine.json" + suffix),
  };
  for (const auto& path : leftovers) e2e::write_file(path, R"({"account":42,"token":"secret"})");
  // What the app did not write stays.
  const std::vector<std::filesystem::path> others = {
      data / ("." + std::string("unknown") + suffix), data / ".notices.4242.not-hexadecimal",
      host / (".config.json" + suffix), host / "config.json",
  };
  for (const auto& path : others) e2e::write_file(path, "{}");

  AppProcess app(home, {}, "app", test_app());
  app.connect();
  for (const auto& path : leftovers) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto& path : others) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

}  // namespace
