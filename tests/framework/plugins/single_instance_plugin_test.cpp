// The single-instance plugin in an app: the callback gets the app and the
// further launch; a further launch ends with status 0 before its own setup.
#include <limits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "framework/plugins/deep_link_plugin.hpp"
#include "framework/plugins/single_instance_plugin.hpp"
#include "tests/framework/plugins/app_support.hpp"
#include "tests/framework/plugins/instance_lock.hpp"
#include "tests/framework/plugins/test_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/unix_socket.hpp"

namespace fw::plugins {
namespace {

using testing::AppRecipe;
using testing::InstanceLock;
using testing::json;
using testing::PluginApp;
using testing::TempDir;
using test_support::ChildProcess;
using namespace std::chrono_literals;
using single_instance::Launch;

struct Received {
  std::string identifier;
  Launch launch;
};

TEST(SingleInstancePluginTest, TheFirstInstanceHearsOfFurtherLaunchesWithTheAppHandle) {
  TempDir dir;
  std::string path = dir / "app.sock";
  fw::async::Runtime runtime(fw::async::RuntimeOptions{.worker_threads = 2});
  std::promise<Received> received;
  SingleInstancePlugin::Options options;
  options.socket_path = path;
  options.runtime = &runtime;
  auto plugin = std::make_shared<SingleInstancePlugin>(
      [&](const fw::App& app, std::vector<std::string> args, std::string cwd) {
        received.set_value(Received{app.config().identifier, Launch{std::move(args), std::move(cwd)}});
        app.exit(0);  // the hand-over returned before the app heard of it
      },
      options);
  {
    PluginApp w(AppRecipe{.plugins = {plugin}});
    bool listening = false, handed_over = false;
    w.post([&] {
      listening = plugin->listening();
      auto further = single_instance::claim(path, Launch{{"ostrel", "--at-login"}, "/var/tmp"}, runtime, {});
      handed_over = further.ok() && further->handed_over();
    });
    w.app->run_return();
    EXPECT_TRUE(listening);
    EXPECT_TRUE(handed_over);
  }
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  Received r = got.get();
  EXPECT_EQ(r.identifier, "com.example.plugins");
  EXPECT_EQ(r.launch, (Launch{{"ostrel", "--at-login"}, "/var/tmp"}));
}

TEST(SingleInstancePluginTest, AFurtherInstanceHandsOverItsProgramArgumentsAndDirectory) {
  TempDir dir;
  std::string path = dir / "app.sock";
  fw::async::Runtime runtime(fw::async::RuntimeOptions{.worker_threads = 2});
  std::promise<Launch> received;
  auto first = single_instance::claim(path, Launch{{"first"}, "/"}, runtime,
                                      [&](std::vector<std::string> args, std::string cwd) {
                                        received.set_value(Launch{std::move(args), std::move(cwd)});
                                      });
  ASSERT_TRUE(first.ok() && first->first());

  bool handed_over = false;
  SingleInstancePlugin::Options options;
  options.socket_path = path;
  options.runtime = &runtime;
  options.on_handed_over = [&] { handed_over = true; };
  auto plugin = std::make_shared<SingleInstancePlugin>([](auto&&...) { ADD_FAILURE() << "not the first"; }, options);
  {
    PluginApp w(AppRecipe{.plugins = {plugin}, .launch_args = {"ostrel://open?path=/x", "--at-login"}});
    w.finish();
  }
  EXPECT_TRUE(handed_over);
  EXPECT_FALSE(plugin->listening());

  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  Launch launch = got.get();
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(launch.cwd, cwd);
  ASSERT_EQ(launch.args.size(), 3u);
  EXPECT_EQ(launch.args[0], single_instance::current_launch().args.at(0)) << "the program first";
  EXPECT_EQ(launch.args[1], "ostrel://open?path=/x");
  EXPECT_EQ(launch.args[2], "--at-login");
}

TEST(SingleInstancePluginTest, LinksAmongAFurtherLaunchsArgumentsReachTheDeepLinkPlugin) {
  TempDir dir;
  std::string path = dir / "app.sock";
  fw::async::Runtime runtime(fw::async::RuntimeOptions{.worker_threads = 2});
  std::mutex m;
  std::vector<std::string> heard;
  std::vector<std::string> callback_args;
  SingleInstancePlugin::Options options;
  options.socket_path = path;
  options.runtime = &runtime;
  auto links = std::make_shared<DeepLinkPlugin>();
  std::optional<std::vector<std::string>> current;
  auto single = std::make_shared<SingleInstancePlugin>(
      [&](const fw::App& app, std::vector<std::string> args, std::string) {
        std::lock_guard lock(m);
        callback_args = std::move(args);
        // The app hears of a launch after its links went to the deep-link
        // plugin; the hand-over itself returned before either.
        current = links->current();
        app.exit(0);
      },
      options);
  {
    PluginApp w(AppRecipe{.plugins = {single, links}, .configure = [](fw::Context& ctx) {
                          ctx.config.plugins["deep-link"] = json::parse(R"({"desktop": {"schemes": ["ostrel"]}})");
                        }});
    w.post([&] {
      w.app->listen_any("deep-link://new-url", [&](const std::string& payload) {
        std::lock_guard lock(m);
        heard.push_back(payload);
      });
      Launch further{{"ostrel://open?path=/program-name-is-no-link", "--at-login", "ostrel://open?path=/b",
                      "https://not.ours/"},
                     "/"};
      auto claimed = single_instance::claim(path, further, runtime, {});
      ASSERT_TRUE(claimed.ok() && claimed->handed_over());
    });
    w.app->run_return();
  }
  std::lock_guard lock(m);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(json::parse(heard[0]), json::array({"ostrel://open?path=/b"}));
  EXPECT_EQ(current, (std::vector<std::string>{"ostrel://open?path=/b"}));
  EXPECT_EQ(callback_args.size(), 4u) << "the app still hears the whole launch";
}

TEST(SingleInstancePluginTest, LaunchesHandedOverDuringSetupWaitForItAndKeepTheirOrder) {
  TempDir dir;
  std::string path = dir / "app.sock";
  fw::async::Runtime runtime(fw::async::RuntimeOptions{.worker_threads = 2});
  std::mutex m;
  std::vector<std::string> order;  // callbacks and events, as they came
  std::vector<std::string> heard_during_setup;
  SingleInstancePlugin::Options options;
  options.socket_path = path;
  options.runtime = &runtime;
  auto links = std::make_shared<DeepLinkPlugin>();
  auto single = std::make_shared<SingleInstancePlugin>(
      [&](const fw::App& app, std::vector<std::string> args, std::string cwd) {
        std::lock_guard lock(m);
        order.push_back("launch " + args.at(1) + " in " + cwd);
        // A hand-over returns once the launch has arrived, not once the app
        // has heard of it: the app ends when it has heard of the last one.
        if (args.at(1) == "ostrel://open?path=/b") app.exit(0);
      },
      options);
  std::optional<std::vector<std::string>> current_in_setup;
  AppRecipe recipe{.plugins = {single, links},
                   .configure = [](fw::Context& ctx) {
                     ctx.config.plugins["deep-link"] = json::parse(R"({"desktop": {"schemes": ["ostrel"]}})");
                   },
                   .launch_args = {"ostrel://open?path=/own"}};
  recipe.during_setup = [&](fw::App& app) {
    // Two further launches while the app is still being set up; each hand-over
    // returns once the first instance has the launch.
    for (const char* link : {"ostrel://open?path=/a", "ostrel://open?path=/b"}) {
      auto claimed = single_instance::claim(path, Launch{{"ostrel", link}, "/srv"}, runtime, {});
      ASSERT_TRUE(claimed.ok() && claimed->handed_over());
    }
    // What the app's setup sees after them: its own links, and a listener
    // that it registers now still hears the further launches' links.
    current_in_setup = links->current();
    app.listen_any("deep-link://new-url", [&](const std::string& payload) {
      std::lock_guard lock(m);
      order.push_back("event " + json::parse(payload).at(0).get<std::string>());
    });
    std::lock_guard lock(m);
    heard_during_setup = order;
  };
  {
    PluginApp w(std::move(recipe));
    w.app->run_return();
  }
  std::lock_guard lock(m);
  EXPECT_EQ(heard_during_setup, std::vector<std::string>{});
  EXPECT_EQ(current_in_setup, std::vector<std::string>{"ostrel://open?path=/own"});
  const std::vector<std::string> expected = {
      "event ostrel://open?path=/a", "launch ostrel://open?path=/a in /srv",
      "event ostrel://open?path=/b", "launch ostrel://open?path=/b in /srv"};
  EXPECT_EQ(order, expected);
}

// ---- whole apps in separate processes ----

// The app probe: "app-probe <socket> [launch args...]" (single_instance_app_probe.cpp),
// with "NAME=value" entries added to the test's environment.
std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  return std::make_unique<ChildProcess>(SINGLE_INSTANCE_APP_PROBE, args,
                                        ChildProcess::Options{.cwd = {}, .environment = environment});
}


// A FIFO through which a test lets a held probe go on.
class Gate {
 public:
  explicit Gate(const TempDir& dir) : path_(dir / "gate") { EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0); }
  const std::string& path() const { return path_; }
  void open() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "g", 1), 1);
    ::close(fd);
  }

 private:
  std::string path_;
};

TEST(SingleInstanceApps, ASecondAppEndsWithStatusZeroBeforeItsSetup) {
  TempDir dir;
  std::string path = dir / "app.sock";
  auto first = start({path});
  ASSERT_EQ(first->read_line(), "setup");

  auto second = start({path, "ostrel://open?path=/inbox", "--at-login"});
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_EQ(second->read_line(), "") << "its setup never ran";
  auto got = json::parse(first->read_line());
  EXPECT_EQ(got["app"], "com.example.probe");
  EXPECT_EQ(got["args"], json({SINGLE_INSTANCE_APP_PROBE, path, "ostrel://open?path=/inbox", "--at-login"}));

  first->close_input();
  EXPECT_EQ(first->wait_exit(), 0);
}

TEST(SingleInstanceApps, ALaunchTheRunningInstanceDoesNotTakeEndsNonZeroBeforeItsSetup) {
  TempDir dir;
  std::string path = dir / "app.sock";
  // A running instance holds the claim and reads the launch, then closes it
  // unanswered and runs on.
  InstanceLock running(path);
  int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = test_support::unix_address(path);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  std::thread peer([server] {
    int fd = ::accept(server, nullptr, nullptr);
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
    }
    ::close(fd);
  });
  auto second = start({path, "ostrel://open?path=/inbox"}, {"PROBE_ENDING_WAIT_MS=200"});
  peer.join();
  EXPECT_EQ(second->read_line(), "waiting") << "for an end that does not come";
  EXPECT_EQ(second->wait_exit(), 1);
  EXPECT_EQ(second->read_line(), "") << "its setup never ran";
  ::close(server);
}

TEST(SingleInstanceApps, ALaunchOverTheLimitEndsNonZeroAndTheFirstNeverHearsOfIt) {
  TempDir dir;
  std::string path = dir / "app.sock";
  auto first = start({path});
  ASSERT_EQ(first->read_line(), "setup");

  std::vector<std::string> big{path};
  for (int i = 0; i < 11; ++i) big.push_back(std::string(100000, 'a'));
  auto second = start(big);
  EXPECT_EQ(second->wait_exit(), 1);
  EXPECT_EQ(second->read_line(), "") << "its setup never ran";

  auto third = start({path, "after"});
  EXPECT_EQ(third->wait_exit(), 0);
  auto got = json::parse(first->read_line());
  EXPECT_EQ(got["args"], json({SINGLE_INSTANCE_APP_PROBE, path, "after"})) << "the next launch it hears of";
  first->close_input();
  EXPECT_EQ(first->wait_exit(), 0);
}

// The app is relaunched for an update while its old process is held after
// starting the new one and before it exits, as a busy machine holds it: the
// new process must neither hand its launch to the old one nor end, but wait
// for it to go and then be the app.
TEST(SingleInstanceApps, ARestartsNewProcessWaitsForTheOldOneAndBecomesTheApp) {
  TempDir dir;
  std::string path = dir / "app.sock";
  Gate gate(dir);
  auto app = start({path}, {"PROBE_HOLD=last-step", "PROBE_GATE=" + gate.path()});
  ASSERT_EQ(app->read_line(), "setup");
  app->send("restart\n");
  // Both processes write to the same output, in either order: the old one is
  // held, and the new one, rather than handing its launch over, waits.
  std::multiset<std::string> lines{app->read_line(), app->read_line()};
  ASSERT_EQ(lines, (std::multiset<std::string>{"held last-step", "waiting"}));
  gate.open();
  EXPECT_EQ(app->wait_exit(), 0);
  EXPECT_EQ(app->read_line(), "setup") << "the new process is the app";

  auto further = start({path, "after"});
  EXPECT_EQ(further->wait_exit(), 0);
  auto got = json::parse(app->read_line());
  EXPECT_EQ(got["args"], json({SINGLE_INSTANCE_APP_PROBE, path, "after"}));
  app->close_input();  // ends the new process, which shares its input
  EXPECT_EQ(app->read_line(), "") << "the new process ended";
}

// A launch that comes while the app is on its way out, at each step of it:
// it ends up as the app once the old process has gone, or, when the quit is
// prevented, handed over to the instance that goes on running.
TEST(SingleInstanceApps, ALaunchDuringEveryStepOfTheWayOutEndsUpWithOneAppRunning) {
  struct Case {
    std::string command;
    std::string step;
    bool prevented;
    // The launch waits for the old process to end: at these steps the old
    // one no longer takes launches, so the wait is seen before the release.
    bool waits_before_release;
  };
  const std::vector<Case> cases = {
      {"quit", "exit-requested", true, false},
      {"quit", "exit-requested", false, false},
      {"quit", "ending", false, true},
      {"quit", "exit", false, true},
      {"quit", "last-step", false, true},
      {"exit", "exit-requested", false, true},
      {"exit", "exit", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " held at " + c.step + (c.prevented ? ", prevented" : ""));
    TempDir dir;
    std::string path = dir / "app.sock";
    Gate gate(dir);
    std::vector<std::string> env = {"PROBE_HOLD=" + c.step, "PROBE_GATE=" + gate.path()};
    if (c.prevented) env.push_back("PROBE_PREVENT=1");
    auto first = start({path}, env);
    ASSERT_EQ(first->read_line(), "setup");
    first->send(c.command + "\n");
    ASSERT_EQ(first->read_line(), "held " + c.step);

    auto second = start({path, "second"});
    if (c.waits_before_release) {
      EXPECT_EQ(second->read_line(), "waiting");
    }
    gate.open();
    if (c.prevented) {
      EXPECT_EQ(second->wait_exit(), 0) << "handed over";
      auto got = json::parse(first->read_line());
      EXPECT_EQ(got["args"], json({SINGLE_INSTANCE_APP_PROBE, path, "second"}));
      first->close_input();
      EXPECT_EQ(first->wait_exit(), 0);
      continue;
    }
    EXPECT_EQ(first->wait_exit(), 0);
    std::string line = second->read_line();
    if (!c.waits_before_release && line == "waiting") line = second->read_line();
    EXPECT_EQ(line, "setup") << "the second launch is the app";
    EXPECT_EQ(first->read_line(), "") << "the old one heard of no launch";
    second->close_input();
    EXPECT_EQ(second->wait_exit(), 0);
  }
}

}  // namespace
}  // namespace fw::plugins
