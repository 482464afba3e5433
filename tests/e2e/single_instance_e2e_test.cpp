// One instance per user, with the real test app: a further launch that cannot
// be handed over ends before it sets anything up, and a launch of many links
// is taken within the launcher's wait.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <thread>

#include "app_process.hpp"
#include "tests/support/unix_socket.hpp"

namespace {

using e2e::AppProcess;
using e2e::eventually;
using e2e::Home;

const e2e::Launch kTestApp{.binary = OSTREL_TEST_BINARY, .environment = {}};

std::filesystem::path instance_socket(const Home& home) {
  return home.root() / "runtime" / "com.ostrelhq.desktop.single-instance.sock";
}

// A marker the app's setup removes: still there, no setup ran.
std::filesystem::path marker(const Home& home) { return home.data_dir() / "start-hidden"; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A launch that is not handed over ends with status 1 and one line, and sets
// up nothing: no automation socket, no setup (the marker stays).
void expect_ended_without_setting_up(const Home& home, AppProcess& launch) {
  EXPECT_EQ(launch.wait_exit(), 1) << launch.stderr_text();
  auto lines = lines_of(launch.stderr_text());
  ASSERT_EQ(lines.size(), 1u) << launch.stderr_text();
  EXPECT_EQ(lines[0].rfind("single instance: ", 0), 0u) << lines[0];
  EXPECT_FALSE(std::filesystem::exists(home.root() / "second.sock")) << "no automation socket";
  EXPECT_TRUE(std::filesystem::exists(marker(home))) << "no setup, no data file touched";
}

TEST(SingleInstance, ALaunchTheRunningInstanceDoesNotAnswerEndsWithoutSettingUp) {
  Home home;
  e2e::write_file(marker(home), "");
  // A running instance holds the claim and its instance lock: it reads the
  // launch and closes it unanswered, and runs on. The launch waits for it to
  // end, which it does not.
  const std::string lock_path = instance_socket(home).string() + ".instance";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string path = instance_socket(home).string();
  sockaddr_un addr = test_support::unix_address(path);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  std::thread peer([server] {
    int fd = ::accept(server, nullptr, nullptr);
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
    }
    ::close(fd);
  });

  AppProcess second(home, {"ostrel://open?path=/inbox"}, "second", kTestApp);
  peer.join();
  expect_ended_without_setting_up(home, second);
  EXPECT_NE(second.stderr_text().find("has not ended after 10 s"), std::string::npos) << second.stderr_text();
  ::close(server);
  ::close(lock);
}

TEST(SingleInstance, ALaunchOverTheLimitEndsWithoutSettingUpAndTheFirstRunsOn) {
  Home home;
  AppProcess first(home, {"--at-login"}, "first", kTestApp);
  first.connect();
  first.page_load("local://localhost/index.html");
  e2e::write_file(marker(home), "");

  // About 1.1 MB of arguments: more than a hand-over may carry.
  std::vector<std::string> args;
  for (int i = 0; i < 11; ++i) args.push_back(std::string(100000, 'a'));
  AppProcess second(home, args, "second", kTestApp);
  expect_ended_without_setting_up(home, second);

  EXPECT_EQ(first.window()["visible"], false) << "the first never heard of the launch";
}

TEST(SingleInstance, TenThousandLinksAreTakenWithinTheLaunchersWait) {
  Home home;
  AppProcess first(home, {"--at-login"}, "first", kTestApp);
  first.connect();

  std::vector<std::string> links;
  for (int i = 0; i < 10000; ++i) links.push_back("ostrel://open?path=/p" + std::to_string(i));
  AppProcess second(home, links, "second", kTestApp);
  // Status 0 comes only with the running instance's answer, which the
  // launcher waits for 10 seconds at most.
  EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
  EXPECT_EQ(second.stderr_text(), "");
  EXPECT_FALSE(std::filesystem::exists(home.root() / "second.sock"));
}

TEST(SingleInstance, AClaimLeftByAnInstanceThatDiedIsTakenOver) {
  Home home;
  {
    AppProcess gone(home, {}, "gone", kTestApp);
    gone.connect();
  }  // killed: its socket stays behind
  ASSERT_TRUE(std::filesystem::is_socket(instance_socket(home)));
  AppProcess next(home, {}, "next", kTestApp);
  next.connect();
  EXPECT_EQ(next.window()["label"], "main");
}

// The app is launched again while it quits: the quitting app no longer
// takes the launch, and the launch becomes the app once the old process has
// gone, wherever in its last steps the old one is. Exactly one app runs.
TEST(SingleInstance, ALaunchWhileTheAppQuitsBecomesTheApp) {
  struct Way {
    std::string what;
    std::function<void(AppProcess&)> quit;
  };
  const std::vector<Way> ways = {
      {"the user quits", [](AppProcess& app) { app.send_request({{"op", "quit"}}); }},
      {"SIGTERM", [](AppProcess& app) { ::kill(app.pid(), SIGTERM); }},
  };
  for (const auto& way : ways) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(way.what + ", round " + std::to_string(round));
      Home home;
      AppProcess first(home, {}, "first", kTestApp);
      first.connect();
      way.quit(first);
      // It has stopped taking launches once its socket is gone.
      ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(instance_socket(home)); }));
      AppProcess second(home, {"ostrel://open?path=/inbox"}, "second", kTestApp);
      EXPECT_EQ(first.wait_exit(), 0) << first.stderr_text();
      second.connect();
      EXPECT_EQ(second.window()["label"], "main");
      EXPECT_EQ(second.stderr_text().find("single instance"), std::string::npos) << second.stderr_text();
      second.send_request({{"op", "exit"}, {"code", 0}});
      EXPECT_EQ(second.wait_exit(), 0);
    }
  }
}

}  // namespace
