// The app's life across threads: exit from a worker, and the restart path, which
// ends the process and starts the installed executable.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

// A reply or channel message sent from another thread belongs to the page that
// made the call. When that page is replaced before the message reaches the
// main thread, the message is dropped: the next page numbers its calls and
// channels from 1 again and would take it for its own.
TEST(PageMessages, SentFromAnotherThreadNeverReachTheNextPage) {
  auto runtime = fwtest::quiet_runtime();
  std::optional<fw::Channel> channel;
  std::optional<fw::Resolver> resolver;
  fw::Builder builder;
  builder.runtime(runtime);
  builder.on_page_command([&](fw::Invoke& inv) {
    if (inv.command != "stream") return false;
    auto ch = inv.channel_arg("progress");
    if (!ch) return false;
    channel = *ch;
    resolver = inv.resolver;
    return true;
  });
  builder.setup([](fw::App& app) -> fw::Result<void> {
    if (auto r = app.add_capability(fwtest::everything()); !r) return r;
    auto w = fw::WebviewWindowBuilder(app, "main", fw::WebviewUrl::app("index.html")).build();
    if (!w) return w.error();
    return {};
  });
  auto app = builder.build(fwtest::test_context());
  ASSERT_TRUE(app);
  runtime->post([&] {
    (void)runtime->post_ipc("main", fwtest::page_call("stream", 1, 2, {{"progress", {{"$channel", 3}}}}));
  });
  // Each task holds the loop while a worker sends, and queues the next step
  // behind what the worker sent.
  std::function<void()> replace_page = [&] {
    // The page is replaced before the loop gets to what the worker sent.
    std::thread worker([&] {
      (void)channel->send("for the old page");
      resolver->resolve("for the old page");
    });
    worker.join();
    (void)runtime->page_load("main", "https://site.example/next", fw::PageLoadEvent::Started);
    runtime->post([&] { app->exit(0); });
  };
  runtime->post([&] {
    std::thread worker([&] { (void)channel->send("while the page stays"); });
    worker.join();
    runtime->post(replace_page);
  });
  app->run_return();
  ASSERT_TRUE(channel && resolver) << "the call reached the command";
  auto window = runtime->window("main");
  ASSERT_TRUE(window);
  const auto& scripts = window->webview.evaluated;
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), R"(window.__NATIVE__.__channel(3, 0, "while the page stays"))"), 1);
  for (const auto& script : scripts) EXPECT_EQ(script.find("for the old page"), std::string::npos) << script;
}

// The restart path ends the process: the installed executable starts with the same
// arguments and the process exits 0. The stand-in executable writes its arguments
// into a FIFO that the test reads until the writer is gone, and says whether it
// got a descriptor of the old process that nobody marked close-on-exec (the new
// instance must not hold the old one's sockets).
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
    auto fifo = dir / "report";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Open for reading first, so that the writer's open does not wait for us.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    int leaked = ::fcntl(plain, F_DUPFD, 100);  // not close-on-exec, above the shell's own
    ::close(plain);
    ASSERT_GE(leaked, 100);
    auto script = dir / "installed";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n{ for a in \"$@\"; do printf '%s|' \"$a\"; done; "
          << "if [ -e /proc/$$/fd/" << leaked << " ]; then printf 'inherited'; fi; } > '" << fifo.string() << "'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    EXPECT_EXIT(
        {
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
    ::close(leaked);
    // Until the writer closes; before it has opened the FIFO, poll reports
    // nothing, so the first wake-up is the writer's. The limit only guards
    // against a writer that never comes.
    std::string got;
    for (;;) {
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      char buf[256];
      ssize_t n = ::read(reader, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(reader);
    EXPECT_EQ(got, "--at-login|two words||");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
