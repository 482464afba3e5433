// The single-instance plugin in an app: the callback gets the app and the
// further launch; a further launch ends with status 0 before its own setup.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "framework/plugins/deep_link_plugin.hpp"
#include "framework/plugins/single_instance_plugin.hpp"
#include "tests/framework/plugins/app_support.hpp"
#include "tests/framework/plugins/test_support.hpp"

extern char** environ;

namespace fw::plugins {
namespace {

using testing::AppRecipe;
using testing::json;
using testing::PluginApp;
using testing::TempDir;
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
      },
      options);
  {
    PluginApp w(AppRecipe{.plugins = {plugin}});
    bool listening = false, handed_over = false;
    w.post([&] {
      listening = plugin->listening();
      auto further = single_instance::claim(path, Launch{{"ostrel", "--at-login"}, "/var/tmp"}, runtime, {});
      handed_over = further.ok() && !further->first();
    });
    w.finish();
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
  auto single = std::make_shared<SingleInstancePlugin>(
      [&](const fw::App&, std::vector<std::string> args, std::string) {
        std::lock_guard lock(m);
        callback_args = std::move(args);
      },
      options);
  std::optional<std::vector<std::string>> current;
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
      ASSERT_TRUE(claimed.ok() && !claimed->first());
      current = links->current();
    });
    w.finish();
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
      [&](const fw::App&, std::vector<std::string> args, std::string cwd) {
        std::lock_guard lock(m);
        order.push_back("launch " + args.at(1) + " in " + cwd);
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
    // returns once the first instance has taken the launch.
    for (const char* link : {"ostrel://open?path=/a", "ostrel://open?path=/b"}) {
      auto claimed = single_instance::claim(path, Launch{{"ostrel", link}, "/srv"}, runtime, {});
      ASSERT_TRUE(claimed.ok() && !claimed->first());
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
    w.finish();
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

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Child start(const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  std::string probe = SINGLE_INSTANCE_APP_PROBE;
  std::vector<std::string> copy = args;
  std::vector<char*> argv{probe.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  int err = posix_spawn(&c.pid, probe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (err != 0) throw std::runtime_error("spawn");
  c.in = in_pipe[1];
  c.out = out_pipe[0];
  return c;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SingleInstanceApps, ASecondAppEndsWithStatusZeroBeforeItsSetup) {
  TempDir dir;
  std::string path = dir / "app.sock";
  Child first = start({path});
  ASSERT_EQ(read_line(first.out), "setup");

  Child second = start({path, "ostrel://open?path=/inbox", "--at-login"});
  EXPECT_EQ(wait_exit(second.pid), 0);
  EXPECT_EQ(read_line(second.out), "") << "its setup never ran";
  auto got = json::parse(read_line(first.out));
  EXPECT_EQ(got["app"], "com.example.probe");
  EXPECT_EQ(got["args"], json({SINGLE_INSTANCE_APP_PROBE, "ostrel://open?path=/inbox", "--at-login"}));

  ::close(first.in);
  EXPECT_EQ(wait_exit(first.pid), 0);
  for (Child* c : {&first, &second}) ::close(c->out);
  ::close(second.in);
}

}  // namespace
}  // namespace fw::plugins
