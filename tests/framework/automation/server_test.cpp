// Automation over the real Unix socket: requests and answers, channels, events,
// bad input, several clients, waiting for setup, and the socket file itself.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "framework/automation/server.hpp"
#include "framework/core/detail/app_inner.hpp"
#include "framework/core/json_text.hpp"
#include "tests/framework/automation/client.hpp"
#include "tests/framework/core/support.hpp"
#include "tests/support/json_checks.hpp"

namespace {

using fwtest::json;
namespace fs = std::filesystem;

fs::path fresh_dir() {
  static std::atomic<int> n{0};
  auto dir = fs::temp_directory_path() / ("fw-auto-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// An app with window "main" (closing it hides it), the capability of the tests'
// catalogue, a command hook, a menu, and automation on a socket of its own. The
// client side runs on a worker thread started when setup ends.
struct World {
  fs::path dir = fresh_dir();
  fs::path socket = dir / "auto.sock";
  std::shared_ptr<fw::headless::HeadlessRuntime> runtime;
  fw::Builder builder;
  std::optional<fw::App> app;
  std::vector<std::string> journal;  // main thread only
  std::function<void(fw::App&)> extra_setup;

  World() {
    fw::headless::Options options;
    options.automation_path = socket;
    options.automation_from_env = false;
    runtime = fw::headless::make_runtime(options);
    builder.runtime(runtime);
    builder.on_page_command([this](fw::Invoke& inv) {
      if (inv.command == "stream") {
        auto ch = inv.channel_arg("progress");
        if (!ch) {
          inv.resolver.reject(ch.error().message);
          return true;
        }
        for (int i = 0; i < 3; ++i) ch->send(json{{"percent", i * 50}});
        inv.resolver.resolve(nullptr);
        return true;
      }
      if (inv.command == "window_only") {
        auto w = inv.window();
        if (!w) {
          inv.resolver.reject(w.error().message);
          return true;
        }
        (void)w->show();
        inv.resolver.resolve(w->label());
        return true;
      }
      if (inv.command == "echo") {
        inv.resolver.resolve(inv.args);
        return true;
      }
      return false;
    });
    builder.on_menu_event([this](const fw::App&, const std::string& id) { journal.push_back("menu " + id); });
    builder.on_window_event([](const fw::Window& w, const fw::WindowEvent& e) {
      if (auto* c = e.as<fw::WindowEvent::CloseRequested>()) {
        c->api.prevent_close();
        (void)w.hide();
      }
    });
    builder.setup([this](fw::App& a) -> fw::Result<void> {
      if (auto r = a.add_capability(fwtest::everything()); !r) return r;
      if (extra_setup) extra_setup(a);
      auto menu = fw::Menu::default_menu(a);
      auto about = fw::MenuItem::with_id("about", "About Demo", true);
      if (auto r = menu->items()[0].as_submenu()->insert(*about, 0); !r) return r;
      if (auto r = a.set_menu(*menu); !r) return r;
      auto w = fw::WebviewWindowBuilder(a, "main", fw::WebviewUrl::app("index.html"))
                   .visible(false)
                   .initialization_script_for_main_only("window.__DEMO__ = {};")
                   .user_agent("Demo/1.0")
                   .on_page_load([this](const fw::Window&, const fw::PageLoadPayload& p) {
                     journal.push_back(std::string(p.event == fw::PageLoadEvent::Started ? "started " : "finished ") + p.url);
                   })
                   .on_navigation([](const std::string& url) { return url.rfind("https://site.example/", 0) == 0; })
                   .build();
      if (!w) return w.error();
      return {};
    });
  }
  ~World() { fs::remove_all(dir); }

  // Runs the app on this thread and `client` on a worker; the worker's last act
  // should end the app. Answers the exit code.
  int run(std::function<void(fw::App)> client, fw::RunHook hook = {}) {
    app.emplace(std::move(builder.build(fwtest::test_context())).value());
    std::thread worker;
    app->when_setup_done([&] { worker = std::thread([&, a = *app] { client(a); }); });
    int code = app->run_return(std::move(hook));
    if (worker.joinable()) worker.join();
    return code;
  }
};

TEST(Automation, MalformedRequestsGetErrorsAndTheConnectionStaysUsable) {
  World w;
  std::vector<json> answers;
  std::optional<json> windows;
  w.run([&](fw::App app) {
    fwtest::LineClient c(w.socket.string());
    ASSERT_TRUE(c.connected());
    c.send_raw("not json\n");
    c.send_raw("\n   \n");                     // blank lines are skipped
    c.send_raw("[1, 2]\n");
    c.send_raw(std::string("{\"id\": \"\xff\"}\n"));  // invalid UTF-8
    c.send_raw("{\"id\": 1}\n");
    c.send_raw("{\"id\": 2, \"op\": 5}\n");
    c.send_raw("{\"id\": 3, \"op\": \"bogus\"}\n");
    c.send_raw("{\"id\": 4, \"op\": \"invoke\", \"window\": \"main\"}\n");
    c.send_raw("{\"id\": 5, \"op\": \"page-load\", \"window\": \"main\", \"url\": \"x:\", \"event\": \"loaded\"}\n");
    c.send_raw("{\"id\": 6, \"op\": \"invoke\", \"window\": \"main\", \"url\": \"local://localhost/\", \"cmd\": \"echo\", \"args\": []}\n");
    c.send_raw("{\"id\": 7, \"op\": \"open-urls\", \"urls\": [1]}\n");
    c.send_raw("{\"id\": 8, \"op\": \"exit\", \"code\": \"0\"}\n");
    c.send_raw("{\"id\": 9, \"op\": \"navigate\", \"window\": \"nobody\", \"url\": \"https://site.example/\"}\n");
    for (int i = 0; i < 12; ++i)
      if (auto a = c.read()) answers.push_back(*a);
    windows = c.call({{"id", "last"}, {"op", "windows"}});
    app.exit(0);
  });
  ASSERT_EQ(answers.size(), 12u);
  std::vector<json> ids;
  for (auto& a : answers) {
    EXPECT_TRUE(a.contains("err")) << a;
    EXPECT_FALSE(a.contains("ok")) << a;
    ids.push_back(a["id"]);
  }
  EXPECT_EQ(ids, (std::vector<json>{nullptr, nullptr, nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(answers[5]["err"], "unknown op `bogus`");
  EXPECT_EQ(answers[11]["err"], "no window `nobody`");
  ASSERT_TRUE(windows);
  ASSERT_EQ((*windows)["ok"].size(), 1u);
}

TEST(Automation, InvokeStreamsChannelMessagesBeforeItsAnswer) {
  World w;
  std::vector<json> lines;
  std::optional<json> refused, remote_ok, remote_refused, needs_window;
  w.run([&](fw::App app) {
    fwtest::LineClient c(w.socket.string());
    c.send({{"id", 1}, {"op", "invoke"}, {"window", "main"}, {"url", "local://localhost/index.html"},
            {"cmd", "stream"}, {"args", {{"progress", {{"$channel", true}}}}}});
    for (int i = 0; i < 4; ++i)
      if (auto l = c.read()) lines.push_back(*l);
    refused = c.call({{"id", 2}, {"op", "invoke"}, {"window", "main"}, {"url", "local://localhost/index.html"},
                      {"cmd", "demo|missing"}});
    remote_ok = c.call({{"id", 3}, {"op", "invoke"}, {"window", "main"}, {"url", "https://site.example/x"},
                        {"cmd", "echo"}, {"args", {{"a", 1}}}});
    remote_refused = c.call({{"id", 4}, {"op", "invoke"}, {"window", "main"}, {"url", "https://evil.example/x"},
                             {"cmd", "echo"}});
    needs_window = c.call({{"id", 5}, {"op", "invoke"}, {"window", "other"}, {"url", "local://localhost/"},
                           {"cmd", "window_only"}});
    app.exit(0);
  });
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(lines[i], (json{{"id", 1}, {"channel", "progress"}, {"index", i}, {"message", {{"percent", i * 50}}}}));
  EXPECT_EQ(lines[3], (json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(*refused, (json{{"id", 2},
                             {"err", "command \"demo|missing\" not allowed on window \"main\" from the local page: "
                                     "no permission grants it"}}));
  EXPECT_EQ((*remote_ok)["ok"], (json{{"a", 1}}));
  EXPECT_EQ(*remote_refused, (json{{"id", 4},
                                   {"err", "command \"echo\" not allowed on window \"main\" from URL "
                                           "https://evil.example/x: no capability applies to this window and origin"}}));
  EXPECT_EQ((*needs_window)["err"], "current webview is not a WebviewWindow");
}

TEST(Automation, DrivesWindowsPagesMenusAndTheSystem) {
  World w;
  std::map<std::string, json> got;
  std::vector<std::string> run_events;
  int code = w.run(
      [&](fw::App) {
        fwtest::LineClient c(w.socket.string());
        auto call = [&](const std::string& name, json request) {
          request["id"] = name;
          auto a = c.call(request);
          got[name] = a ? *a : json("no answer");
        };
        call("windows", {{"op", "windows"}});
        call("started", {{"op", "page-load"}, {"window", "main"}, {"url", "local://localhost/index.html"}, {"event", "started"}});
        call("finished", {{"op", "page-load"}, {"window", "main"}, {"url", "local://localhost/index.html"}, {"event", "finished"}});
        call("nav in", {{"op", "navigate"}, {"window", "main"}, {"url", "https://site.example/a"}});
        call("nav out", {{"op", "navigate"}, {"window", "main"}, {"url", "https://elsewhere.example/"}});
        call("new window", {{"op", "new-window"}, {"window", "main"}, {"url", "https://site.example/a"}});
        call("menus", {{"op", "menus"}});
        call("menu", {{"op", "menu"}, {"item", "about"}});
        call("open", {{"op", "open-urls"}, {"urls", {"demo://open?path=/a"}}});
        call("reopen", {{"op", "reopen"}, {"has_visible_windows", true}});
        call("show", {{"op", "invoke"}, {"window", "main"}, {"url", "local://localhost/"}, {"cmd", "window_only"}});
        call("close", {{"op", "close"}, {"window", "main"}});
        call("after close", {{"op", "windows"}});
        call("quit", {{"op", "quit"}});
      },
      [&](const fw::App&, const fw::RunEvent& e) {
        if (auto* o = e.as<fw::RunEvent::Opened>()) run_events.push_back("opened " + o->urls.at(0));
        if (auto* r = e.as<fw::RunEvent::Reopen>()) run_events.push_back("reopen " + std::to_string(r->has_visible_windows));
        if (e.as<fw::RunEvent::ExitRequested>()) run_events.push_back("exit requested");
      });
  EXPECT_EQ(code, 0);
  auto main = got["windows"]["ok"][0];
  EXPECT_EQ(main["label"], "main");
  EXPECT_EQ(main["url"], "local://localhost/index.html");
  EXPECT_EQ(main["visible"], false);
  EXPECT_EQ(main["size"], (json{{"width", 800.0}, {"height", 600.0}}));
  EXPECT_EQ(main["initScript"], "window.__DEMO__ = {};");
  EXPECT_EQ(main["userAgent"], "Demo/1.0");
  EXPECT_TRUE(test_support::has_null(main, "badge"));
  EXPECT_TRUE(test_support::has_null(main, "theme"));
  EXPECT_TRUE(test_support::answered_null(got["finished"]));
  EXPECT_EQ(got["nav in"]["ok"], (json{{"allow", true}}));
  EXPECT_EQ(got["nav out"]["ok"], (json{{"allow", false}}));
  EXPECT_EQ(got["new window"]["ok"], (json{{"allow", false}}));
  EXPECT_EQ(got["menus"]["ok"][0]["items"][0]["id"], "about");
  EXPECT_TRUE(test_support::answered_null(got["menu"]));
  EXPECT_EQ(got["show"]["ok"], "main");
  EXPECT_EQ(got["after close"]["ok"][0]["visible"], false);  // prevented: hidden, still there
  EXPECT_TRUE(test_support::answered_null(got["quit"]));
  EXPECT_EQ(w.journal, (std::vector<std::string>{"started local://localhost/index.html",
                                                 "finished local://localhost/index.html", "menu about"}));
  EXPECT_EQ(run_events, (std::vector<std::string>{"opened demo://open?path=/a", "reopen 1", "exit requested"}));
}

TEST(Automation, SubscribersSeeEventsAndWindowMessagesOfEveryClient) {
  World w;
  std::vector<json> seen;
  w.run([&](fw::App app) {
    fwtest::LineClient watcher(w.socket.string());
    fwtest::LineClient actor(w.socket.string());
    ASSERT_TRUE(watcher.call({{"id", 0}, {"op", "subscribe"}}));
    ASSERT_TRUE(actor.call({{"id", 1}, {"op", "invoke"}, {"window", "main"}, {"url", "local://localhost/"},
                            {"cmd", "core:event|emit"}, {"args", {{"event", "news"}, {"payload", {{"n", 1}}}}}}));
    ASSERT_TRUE(actor.call({{"id", 2}, {"op", "invoke"}, {"window", "main"}, {"url", "local://localhost/"},
                            {"cmd", "window_only"}}));
    (void)app.emit_to("main", "update-status", json{{"state", "idle"}});
    for (int i = 0; i < 3; ++i)
      if (auto l = watcher.read()) seen.push_back(*l);
    app.exit(0);
  });
  EXPECT_EQ(seen, (std::vector<json>{
                      {{"event", "news"}, {"target", {{"kind", "Any"}}}, {"payload", {{"n", 1}}}},
                      {{"window", "main"}, {"message", "Show"}, {"args", nullptr}},
                      {{"event", "update-status"}, {"target", {{"kind", "Window"}, {"label", "main"}}},
                       {"payload", {{"state", "idle"}}}},
                  }));
}

TEST(Automation, EventPayloadsKeepTheMemberOrderTheAppWrote) {
  World w;
  std::optional<std::string> line;
  w.run([&](fw::App app) {
    fwtest::LineClient watcher(w.socket.string());
    ASSERT_TRUE(watcher.call({{"id", 0}, {"op", "subscribe"}}));
    (void)app.emit_to("main", "executor-status", fw::PageValue{{"state", "fetching"}, {"percent", 40}});
    line = watcher.read_line();
    app.exit(0);
  });
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"("payload":{"state":"fetching","percent":40})"), std::string::npos) << *line;
}

TEST(Automation, RequestsBeforeSetupEndsWaitForIt) {
  World w;
  std::optional<json> answer;
  std::thread early;
  // Setup connects, asks for the windows and holds on until the server has read
  // the request; the window is created after that. A request answered before
  // setup ended would list no window.
  w.extra_setup = [&](fw::App& app) {
    early = std::thread([&, app] {
      fwtest::LineClient c(w.socket.string());
      answer = c.call({{"id", 1}, {"op", "windows"}});
      app.exit(0);
    });
    ASSERT_TRUE(w.runtime->automation()->wait_for_requests(1, std::chrono::seconds(20)));
  };
  w.run([](fw::App) {});
  early.join();
  ASSERT_TRUE(answer);
  ASSERT_EQ((*answer)["ok"].size(), 1u) << *answer;
  EXPECT_EQ((*answer)["ok"][0]["label"], "main");
}

// A short line of brackets is enough to overflow a thread's stack once the value
// is copied or printed; such requests are refused and the process goes on.
TEST(Automation, DeeplyNestedRequestsAreRefusedNotFatal) {
  World w;
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  const std::string too_deep = "malformed request: nested more than " + std::to_string(fw::kMaxJsonNesting) + " levels deep";
  std::vector<json> answers;
  std::optional<json> windows;
  w.run([&](fw::App app) {
    fwtest::LineClient c(w.socket.string());
    c.send_raw(R"({"id": 1, "op": "invoke", "window": "main", "url": "local://localhost/", "cmd": "echo", "args": {"a": )" +
               deep + "}}\n");
    c.send_raw(R"({"op": "windows", "id": )" + deep + "}\n");
    c.send_raw(deep + "\n");
    for (int i = 0; i < 3; ++i)
      if (auto a = c.read()) answers.push_back(*a);
    windows = c.call({{"id", "after"}, {"op", "windows"}});
    app.exit(0);
  });
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], (json{{"id", 1}, {"err", too_deep}}));
  EXPECT_EQ(answers[1]["err"], too_deep);
  EXPECT_TRUE(answers[1]["id"].is_array()) << "the id, cut down to what can be handled";
  EXPECT_EQ(answers[2], (json{{"id", nullptr}, {"err", "malformed request: not an object"}}));
  ASSERT_TRUE(windows);
  EXPECT_EQ((*windows)["ok"].size(), 1u);
}

// Lines are assembled across reads and writes; one longer than the limit is
// answered once and skipped up to its end, and the connection goes on.
TEST(Automation, LongLinesAreAssembledAndOverlongOnesSkipped) {
  World w;
  const std::string long_text(3 * 65536 + 7, 'y');  // spans several reads
  std::vector<json> answers;
  w.run([&](fw::App app) {
    fwtest::LineClient c(w.socket.string());
    const std::string echo = json{{"id", 1}, {"op", "invoke"}, {"window", "main"}, {"url", "local://localhost/"},
                                  {"cmd", "echo"}, {"args", {{"s", long_text}}}}.dump();
    for (std::size_t at = 0; at < echo.size(); at += 1000) c.send_raw(echo.substr(at, 1000));
    c.send_raw("\r\n");
    c.send_raw(std::string(fw::automation::kMaxLineBytes + 1, 'x'));
    c.send_raw("xxx\n{\"id\": 2, \"op\": \"menus\"}\n{\"id\": 3,");
    c.send_raw(" \"op\": \"menus\"}\n");
    for (int i = 0; i < 4; ++i)
      if (auto a = c.read()) answers.push_back(*a);
    app.exit(0);
  });
  ASSERT_EQ(answers.size(), 4u);
  // The error of the overlong line comes from the reader at once, the echo's
  // answer from the main thread: between those two, either may come first.
  auto echo = std::find_if(answers.begin(), answers.end(), [](const json& a) { return a["id"] == 1; });
  ASSERT_NE(echo, answers.end());
  EXPECT_EQ((*echo)["ok"], (json{{"s", long_text}}));
  auto overlong = std::find_if(answers.begin(), answers.end(), [](const json& a) { return a["id"].is_null(); });
  ASSERT_NE(overlong, answers.end());
  EXPECT_EQ(*overlong, (json{{"id", nullptr}, {"err", "malformed request: line too long"}}));
  // The requests after it were read, and are answered in their order.
  EXPECT_EQ(answers[2]["id"], 2);
  EXPECT_TRUE(answers[2].contains("ok"));
  EXPECT_EQ(answers[3]["id"], 3);
  EXPECT_TRUE(answers[3].contains("ok"));
}

// A client that stops reading while events pile up for it is dropped once it is
// too far behind, instead of growing the process without bound.
TEST(Automation, AClientThatStopsReadingIsDroppedNotBuffered) {
  World w;
  const std::size_t megabyte = 1 << 20;
  const std::size_t emitted = fw::automation::kMaxUnsentBytes / megabyte + 8;
  std::size_t events = 0;
  bool dropped = false;
  std::optional<json> others;
  w.run([&](fw::App app) {
    fwtest::LineClient watcher(w.socket.string());
    ASSERT_TRUE(watcher.call({{"id", 0}, {"op", "subscribe"}}));
    const json big = std::string(megabyte, 'x');
    for (std::size_t i = 0; i < emitted; ++i) (void)app.emit("big", big);
    // Only now does the watcher read: whatever reached it, then the end.
    while (watcher.read_line(std::chrono::seconds(5))) ++events;
    dropped = watcher.closed_by_server();
    fwtest::LineClient other(w.socket.string());
    others = other.call({{"id", 1}, {"op", "windows"}});
    app.exit(0);
  });
  EXPECT_TRUE(dropped);
  EXPECT_LT(events, emitted);
  EXPECT_TRUE(others) << "the app and its other clients go on";
}

// Requests of one connection wait for the app in a bounded number; the rest
// stay unread in the socket until the app catches up, and then all are answered
// in order.
TEST(Automation, AFloodOfRequestsWaitsInTheSocketNotInTheApp) {
  World w;
  const int sent = 3 * static_cast<int>(fw::automation::kMaxWaitingRequests);
  std::thread flooder;
  std::vector<json> ids;
  std::uint64_t read_during_setup = 0;
  w.extra_setup = [&](fw::App& app) {
    // Setup holds the main thread: every request has to wait.
    flooder = std::thread([&, app] {
      fwtest::LineClient c(w.socket.string());
      std::string lines;
      for (int i = 0; i < sent; ++i) lines += json{{"id", i}, {"op", "menus"}}.dump() + "\n";
      c.send_raw(lines);
      for (int i = 0; i < sent; ++i) {
        auto a = c.read();
        if (!a) break;
        ids.push_back((*a)["id"]);
      }
      app.exit(0);
    });
    ASSERT_TRUE(w.runtime->automation()->wait_for_requests(1, std::chrono::seconds(20)));
    // The server is inside the flood's first read. A line of another
    // connection is taken only after it, and answered at once (it is not JSON).
    fwtest::LineClient probe(w.socket.string());
    probe.send_raw("not json\n");
    ASSERT_TRUE(probe.read());
    read_during_setup = w.runtime->automation()->requests_received();
  };
  w.run([](fw::App) {});
  flooder.join();
  EXPECT_EQ(read_during_setup, fw::automation::kMaxWaitingRequests + 1);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(sent));
  for (int i = 0; i < sent; ++i) EXPECT_EQ(ids[i], i);
}

TEST(Automation, ConnectionsBeyondTheLimitAreToldAndClosed) {
  World w;
  std::optional<json> refused;
  bool refused_closed = false;
  bool later_served = false;
  w.run([&](fw::App app) {
    std::vector<std::unique_ptr<fwtest::LineClient>> clients;
    for (std::size_t i = 0; i < fw::automation::kMaxConnections; ++i) {
      clients.push_back(std::make_unique<fwtest::LineClient>(w.socket.string()));
      ASSERT_TRUE(clients.back()->call({{"id", i}, {"op", "menus"}})) << i;
    }
    fwtest::LineClient extra(w.socket.string());
    refused = extra.read();
    refused_closed = !extra.read_line() && extra.closed_by_server();
    // A connection that ends makes room for another (once the server has seen
    // it end; until then a newcomer is still turned away).
    clients.front().reset();
    for (int attempt = 0; attempt < 1000 && !later_served; ++attempt) {
      fwtest::LineClient next(w.socket.string());
      auto a = next.call({{"id", "next"}, {"op", "menus"}});
      later_served = a && a->contains("ok");
    }
    app.exit(0);
  });
  EXPECT_EQ(refused, (json{{"id", nullptr}, {"err", "too many connections"}}));
  EXPECT_TRUE(refused_closed);
  EXPECT_TRUE(later_served);
}

// The open descriptors of this process, by number.
std::vector<int> open_descriptors() {
  std::vector<int> out;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) out.push_back(std::stoi(e.path().filename().string()));
  return out;
}

// Running out of descriptors for a moment must not end the listening for good.
TEST(Automation, ListeningSurvivesRunningOutOfDescriptors) {
  World w;
  std::optional<json> starved_answer;
  std::optional<json> late_answer;
  w.run([&](fw::App app) {
    fwtest::LineClient first(w.socket.string());
    ASSERT_TRUE(first.call({{"id", 1}, {"op", "menus"}}));

    // Lower the limit to just above the highest descriptor in use, then fill
    // every free number below it but one, which the late client's socket takes.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    auto in_use = open_descriptors();
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(*std::max_element(in_use.begin(), in_use.end()) + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    auto late = std::make_unique<fwtest::LineClient>(w.socket.string());
    ASSERT_TRUE(late->connected());

    // The server has met the late connection (and failed to take it) before it
    // reads this request, which came after.
    starved_answer = first.call({{"id", 2}, {"op", "menus"}});

    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    late->send({{"id", 3}, {"op", "menus"}});
    late_answer = late->read(std::chrono::seconds(5));
    late.reset();
    app.exit(0);
  });
  EXPECT_TRUE(starved_answer);
  ASSERT_TRUE(late_answer) << "the connection made while descriptors ran out was never taken";
  EXPECT_EQ((*late_answer)["id"], 3);
}

// A subscription whose client left before it ran does not stay behind in the
// app, to be called for every event from then on.
TEST(Automation, ASubscriptionOfAClientThatLeftDoesNotStay) {
  World w;
  std::size_t observers_before = 0;
  std::size_t observers_after = 0;
  std::optional<fwtest::LineClient> later;
  w.extra_setup = [&](fw::App& app) {
    observers_before = app.inner()->observers_snapshot().size();
    {
      // Waits for setup, which is running now; the client is gone before it runs.
      fwtest::LineClient gone(w.socket.string());
      gone.send({{"id", 1}, {"op", "subscribe"}});
      ASSERT_TRUE(w.runtime->automation()->wait_for_requests(1, std::chrono::seconds(20)));
    }
    // The server has met the end of that connection before the subscription runs.
    ASSERT_TRUE(w.runtime->automation()->wait_for_connections(0, std::chrono::seconds(20)));
    later.emplace(w.socket.string());
    later->send_raw("not json\n");
    ASSERT_TRUE(later->read());
  };
  w.run([&](fw::App app) {
    // Requests run in order: by the time this one is answered, the
    // subscription has run too.
    ASSERT_TRUE(later->call({{"id", 2}, {"op", "menus"}}));
    observers_after = app.inner()->observers_snapshot().size();
    app.exit(0);
  });
  EXPECT_EQ(observers_after, observers_before);
}

TEST(AutomationSocket, PrivateLiveOnesKeptStaleOnesReplaced) {
  auto dir = fresh_dir();
  fw::Builder b;
  b.runtime(fwtest::quiet_runtime());
  auto app = b.build(fwtest::test_context());
  ASSERT_TRUE(app);
  auto path = dir / "s";
  {
    auto server = fw::automation::Server::start(*app, path);
    ASSERT_TRUE(server) << server.error().message;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fw::automation::Server::start(*app, path));  // someone listens there
    std::vector<fs::path> left;
    for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"s"});  // no temporary directory left behind
  }
  EXPECT_FALSE(fs::exists(path));

  // A socket file nobody listens on is replaced.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    EXPECT_TRUE(fw::automation::Server::start(*app, path));
  }
  // Anything else at the path is left alone.
  { std::ofstream(path) << "precious"; }
  EXPECT_FALSE(fw::automation::Server::start(*app, path));
  std::string content;
  std::getline(std::ifstream(path), content);
  EXPECT_EQ(content, "precious");
  fs::remove_all(dir);
}

}  // namespace
