// An app on the headless runtime, its loop on a thread of its own, set up by
// the app's own setup with test subsystems, in a fresh data directory. Tests
// act on the loop thread through `on_main` and send page calls with `call`.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "framework/headless/runtime.hpp"
#include "src/main/app_main.hpp"
#include "src/main/commands.hpp"
#include "src/main/main_window.hpp"
#include "src/main/setup.hpp"
#include "tests/support/scoped.hpp"

namespace testing_app {

using nlohmann::json;

struct Reply {
  bool ok = false;
  json value;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A background task that ends at once.
inline boost::asio::awaitable<void> idle_task(fw::App) { co_return; }

// The app's own subsystems without its background tasks and without a notices
// connection, so that a test drives the core alone and reaches no network;
// tests replace entries to watch or answer for them.
inline ostrel::SubsystemSeam quiet_subsystems() {
  ostrel::SubsystemSeam s = ostrel::connected_subsystems();
  s.check_updates_periodically = idle_task;
  s.check_updates_once = idle_task;
  s.fetch_ahead_periodically = idle_task;
  s.start_notices = [](const fw::App&, resident::Credential) {};
  return s;
}

class AppFixture : public ::testing::Test {
 protected:
  // Set before SetUp runs to change what the app starts with.
  std::vector<std::string> launch_args_;
  ostrel::SubsystemSeam subsystems_ = quiet_subsystems();
  // Registered in this order before the app's states and hooks.
  std::vector<std::shared_ptr<fw::Plugin>> plugins_;
  // The app's executable in place of this test program's own; an empty path
  // leaves the app without one, so that its resource directory is unknown.
  std::optional<std::filesystem::path> executable_;

  void SetUp() override {
    // A parameterized test's name holds a "/": one folder all the same.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    root_ = std::filesystem::temp_directory_path() / ("ostrel-app-test-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    home_env_.emplace("HOME", root_.string());
    data_env_.emplace("XDG_DATA_HOME", (root_ / "data").string());
  }

  void TearDown() override {
    if (app_) {
      app_->exit(0);
      loop_.join();
    }
    data_env_.reset();
    home_env_.reset();
    std::filesystem::remove_all(root_);
  }

  // Starts the app and waits until setup has run. Files that setup reads go
  // into data_dir() first.
  void start() {
    build();
    auto ready = std::make_shared<std::promise<void>>();
    app_->when_setup_done([ready] { ready->set_value(); });
    loop_ = std::thread([this] { app_->run_return(); });
    ASSERT_EQ(ready->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  // Runs the app on the calling thread as the app's main function does, up to
  // the end of its setup: a failed setup ends the process as the app's own
  // stop does, one that succeeds ends it with status 0. For death tests.
  [[noreturn]] void run_setup_here() {
    build();
    app_->when_setup_done([] { std::_Exit(0); });
    app_->run();
  }

  // Builds the app with the app's own states, hooks and setup.
  void build() {
    fw::Builder builder;
    runtime_ = fw::headless::make_runtime(fw::headless::Options{1.0, std::nullopt, false});
    builder.runtime(runtime_);
    for (auto& plugin : plugins_) builder.plugin(plugin);
    ostrel::manage_states(builder);
    builder.launch_args(launch_args_);
    if (executable_) builder.restart_executable(*executable_);
    auto* subsystems = &subsystems_;
    builder.on_page_command([subsystems](fw::Invoke& invoke) { return ostrel::dispatch_command(invoke, *subsystems); });
    builder.on_menu_event(
        [subsystems](const fw::App& app, const std::string& id) { ostrel::handle_menu_event(app, id, *subsystems); });
    builder.on_window_event(resident::hide_on_close);
    builder.setup([subsystems](fw::App& app) { return ostrel::setup(app, *subsystems); });
    auto app = builder.build(context::build_app_context(context::AssetTable()));
    ASSERT_TRUE(app.ok()) << app.error().message;
    app_.emplace(*app);
  }

  const fw::App& app() const { return *app_; }
  fw::headless::HeadlessRuntime& runtime() const { return *runtime_; }
  std::filesystem::path data_dir() const { return root_ / "data" / "com.ostrelhq.desktop"; }

  // Runs `fn` on the loop thread and answers its result.
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto done = std::make_shared<std::promise<R>>();
    auto future = done->get_future();
    EXPECT_TRUE(runtime_->post([fn = std::move(fn), done]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    }));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }

  // A page call from window "main", as the framework hands it to the command hook.
  // Answers whether the hook took it and, when it did, the reply.
  std::pair<bool, Reply> call(const std::string& command, json args,
                              const std::string& page = "local://localhost/index.html") {
    auto replied = std::make_shared<std::promise<Reply>>();
    auto future = replied->get_future();
    bool took = on_main([&] {
      fw::Invoke invoke;
      invoke.command = command;
      invoke.args = std::move(args);
      invoke.webview = fw::InvokeWebview{"main", page};
      invoke.resolver = fw::Resolver([replied](bool ok, json value) { replied->set_value({ok, std::move(value)}); },
                                     command);
      invoke.channel_factory = [](const json& value) -> std::optional<fw::Channel> {
        if (!value.is_object() || !value.contains("$channel")) return std::nullopt;
        return fw::Channel(value["$channel"].get<std::uint64_t>(),
                           [](std::uint64_t, const json&) { return true; });
      };
      invoke.app_inner = app_->inner();
      return ostrel::dispatch_command(invoke, subsystems_);
    });
    if (!took) return {false, {}};
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << command;
    return {true, future.get()};
  }

  Reply reply(const std::string& command, json args) {
    auto [took, r] = call(command, std::move(args));
    EXPECT_TRUE(took) << command;
    return r;
  }

  fw::headless::WindowRecord main_window() const {
    auto record = runtime_->window("main");
    EXPECT_TRUE(record.has_value());
    return record.value_or(fw::headless::WindowRecord{});
  }

  std::filesystem::path root_;

 private:
  // HOME and XDG_DATA_HOME name the test's folder while the test runs.
  std::optional<test_support::ScopedEnv> home_env_, data_env_;
  std::shared_ptr<fw::headless::HeadlessRuntime> runtime_;
  std::optional<fw::App> app_;
  std::thread loop_;
};

}  // namespace testing_app
