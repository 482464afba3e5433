// The app builder and the app's life: plugin and setup order, managed state,
// setup failure, run events, exit and restart.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/framework/core/support.hpp"
#include "tests/support/scoped.hpp"

namespace {

using fwtest::json;

// Shared, ordered log that plugins and run hooks append to; tests compare the whole vector, so
// both the text and the order of entries are what gets checked, and the shared_ptr lets a plugin
// and a lambda write to the same log.
struct Journal {
  std::vector<std::string> lines;
};

// Records its setup, optionally fails it, and records when it sees Ready, so a test can read
// plugin order from the journal.
class RecordingPlugin : public fw::Plugin {
 public:
  RecordingPlugin(std::string name, std::shared_ptr<Journal> journal, std::optional<std::string> fail = {})
      : name_(std::move(name)), journal_(std::move(journal)), fail_(std::move(fail)) {}
  std::string name() const override { return name_; }
  fw::Result<void> setup(fw::App&, const json* config) override {
    // With a null config only the name is logged ("setup first"); with one, its compact JSON dump
    // follows, e.g. {"x":1} gives "setup second {"x":1}".
    journal_->lines.push_back("setup " + name_ + (config ? " " + config->dump() : ""));
    // The line is logged before failing, so a failed setup still shows in the journal.
    if (fail_) return fw::make_error(*fail_);
    return {};
  }
  void on_run_event(const fw::App&, const fw::RunEvent& e) override {
    if (e.as<fw::RunEvent::Ready>()) journal_->lines.push_back("ready seen by " + name_);
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  // Empty means setup succeeds; a value becomes the error message returned from setup.
  std::optional<std::string> fail_;
};

TEST(Builder, PluginSetupsRunInOrderThenAppSetupThenReady) {
  auto journal = std::make_shared<Journal>();
  auto runtime = fwtest::quiet_runtime();
  fw::Builder builder;
  builder.runtime(runtime)
      .plugin(std::make_shared<RecordingPlugin>("first", journal))
      .plugin(std::make_shared<RecordingPlugin>("second", journal))
      .setup([journal](fw::App& app) -> fw::Result<void> {
        journal->lines.push_back("app setup");
        // Asking for exit inside setup lets run_return come back once the Ready events in the
        // expected list have been delivered.
        app.exit(0);
        return {};
      });
  auto ctx = fwtest::test_context();
  // Only "second" gets a config entry, so "first" is handed a null config and logs no JSON.
  ctx.config.plugins["second"] = json{{"x", 1}};
  auto app = builder.build(std::move(ctx));
  ASSERT_TRUE(app) << app.error().message;
  app->run_return([journal](const fw::App&, const fw::RunEvent& e) {
    if (e.as<fw::RunEvent::Ready>()) journal->lines.push_back("ready seen by app");
  });
  // Plugins set up in the order added, then the app's own setup; Ready reaches plugins in the same
  // order and the run hook last.
  EXPECT_EQ(journal->lines, (std::vector<std::string>{"setup first", R"(setup second {"x":1})", "app setup",
                                                      "ready seen by first", "ready seen by second",
                                                      "ready seen by app"}));
}

// Managed-state type; the int constructor lets manage<Counter>(n) build it in place.
struct Counter {
  explicit Counter(int v) : value(v) {}
  int value;
};
// Never registered, so it exercises the lookups for a type the app does not hold.
struct NeverManaged {};

TEST(Builder, SecondRegistrationOfATypeIsRefusedAndReported) {
  fw::Builder builder;
  builder.runtime(fwtest::quiet_runtime());
  EXPECT_TRUE(builder.manage<Counter>(1));
  // The duplicate is refused at once, and per the assertions below it also makes build fail with a
  // message that names the type.
  EXPECT_FALSE(builder.manage<Counter>(2));
  auto app = builder.build(fwtest::test_context());
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().message.find("Counter"), std::string::npos) << app.error().message;
}

// A builder with no runtime cannot build an app.
TEST(Builder, BuildFailsWithoutRuntime) {
  fw::Builder builder;
  EXPECT_FALSE(builder.build(fwtest::test_context()));
}

TEST(ManagedState, FoundByTypeMissingPanicsTryAnswersNull) {
  fw::Builder builder;
  builder.runtime(fwtest::quiet_runtime());
  ASSERT_TRUE(builder.manage<Counter>(41));
  auto app = builder.build(fwtest::test_context());
  ASSERT_TRUE(app);
  // state<T>() hands back a reference, so the increment persists: 41 becomes 42.
  app->state<Counter>().value++;
  EXPECT_EQ(app->state<Counter>().value, 42);
  // The value stays 42 afterwards, so the refused registration does not replace the existing one.
  EXPECT_FALSE(app->manage<Counter>(0));  // the app refuses a second one too
  EXPECT_EQ(app->state<Counter>().value, 42);

  // try_state answers nullptr for an unmanaged type, while state throws fw::Panic whose message
  // names the type.
  EXPECT_EQ(app->try_state<NeverManaged>(), nullptr);
  try {
    (void)app->state<NeverManaged>();
    FAIL() << "no panic";
  } catch (const fw::Panic& p) {
    EXPECT_NE(std::string(p.what()).find("NeverManaged"), std::string::npos) << p.what();
  }
}

// A weak handle reaches the app while a strong one lives, and nothing after:
// callbacks the app holds must not keep it alive.
TEST(WeakHandle, LocksWhileTheAppLivesAndNotAfter) {
  // A default-constructed handle never locks.
  EXPECT_FALSE(fw::WeakApp().lock());

  fw::WeakApp weak;
  {
    fw::Builder builder;
    builder.runtime(fwtest::quiet_runtime());
    ASSERT_TRUE(builder.manage<Counter>(5));
    auto app = builder.build(fwtest::test_context());
    ASSERT_TRUE(app);
    // The lock succeeds and reaches the same managed Counter while the strong app is still in
    // scope.
    weak = app->downgrade();
    auto locked = weak.lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->state<Counter>().value, 5);
  }
  // Both strong handles are gone once the scope closes, so the weak one can no longer lock.
  EXPECT_FALSE(weak.lock());
}

// A failing setup ends the process: message on stderr, status 101.
TEST(SetupFailureDeathTest, StopsTheAppWithStatus101) {
  // The threadsafe style re-runs the test binary for the child instead of forking the current
  // state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool plugin_fails;
    const char* expected;
  };
  // In the second case the plugin fails before the app's setup, and only the plugin's message is
  // expected, so a failing plugin setup is the error that gets reported.
  for (auto c : {Case{false, "Failed to setup app: no window for you"},
                 Case{true, "Failed to setup app: plugin broke"}}) {
    test_support::ChildTempDir child_tmp;
    EXPECT_EXIT(
        {
          auto journal = std::make_shared<Journal>();
          fw::Builder builder;
          builder.runtime(fwtest::quiet_runtime());
          if (c.plugin_fails) builder.plugin(std::make_shared<RecordingPlugin>("p", journal, "plugin broke"));
          builder.setup([](fw::App&) -> fw::Result<void> { return fw::make_error("no window for you"); });
          builder.build(fwtest::test_context())->run();
        },
        testing::ExitedWithCode(101), c.expected);
  }
}

TEST(RunEvents, SystemInputsReachPluginsAndRunHook) {
  auto journal = std::make_shared<Journal>();
  auto runtime = fwtest::quiet_runtime();
  fw::Builder builder;
  builder.runtime(runtime);
  auto app = builder.build(fwtest::test_context());
  ASSERT_TRUE(app);
  // Posting defers each input until run_return starts the loop, and the inputs then arrive in the
  // order posted.
  auto simulate = [runtime](fw::SystemInput::Kind in) {
    runtime->post([runtime, in] { runtime->simulate(fw::SystemInput{in}, {}); });
  };
  // to_string on the bool gives "reopen 1".
  simulate(fw::SystemInput::Reopen{true});
  simulate(fw::SystemInput::OpenUrls{{"demo://a", "demo://b"}});
  // The hook prevents only the first exit request, so this second Quit ends the loop with code 0.
  simulate(fw::SystemInput::Quit{});  // prevented below
  simulate(fw::SystemInput::Quit{});
  int quits = 0;
  int code = app->run_return([&](const fw::App&, const fw::RunEvent& e) {
    if (auto* r = e.as<fw::RunEvent::Reopen>()) journal->lines.push_back("reopen " + std::to_string(r->has_visible_windows));
    if (auto* o = e.as<fw::RunEvent::Opened>()) journal->lines.push_back("opened " + json(o->urls).dump());
    if (auto* x = e.as<fw::RunEvent::ExitRequested>()) {
      journal->lines.push_back("exit requested");
      // prevent_exit keeps the app running after the first quit; the journal still logs both
      // requests.
      if (++quits == 1) x->api.prevent_exit();
    }
    if (auto* x = e.as<fw::RunEvent::Exit>()) journal->lines.push_back("exit " + std::to_string(x->code));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(journal->lines, (std::vector<std::string>{"reopen 1", R"(opened ["demo://a","demo://b"])",
                                                      "exit requested", "exit requested", "exit 0"}));
}

// What takes work from outside stops once the app is bound to end, before
// the rest of the ending: plugins hear of it first, once, and only when the
// end is decided.
class EndingPlugin : public fw::Plugin {
 public:
  explicit EndingPlugin(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  // The fixed name is what plugin config entries would key on.
  std::string name() const override { return "ending"; }
  void on_run_event(const fw::App&, const fw::RunEvent& e) override {
    if (e.as<fw::RunEvent::ExitRequested>()) journal_->lines.push_back("exit requested");
    if (auto* x = e.as<fw::RunEvent::Exit>()) journal_->lines.push_back("exit " + std::to_string(x->code));
  }
  // Logged when an exit request is prevented; "ending" is logged once the end is decided.
  void on_exit_prevented(const fw::App&) override { journal_->lines.push_back("prevented"); }
  void on_ending(const fw::App&) override { journal_->lines.push_back("ending"); }

 private:
  std::shared_ptr<Journal> journal_;
};

TEST(RunEvents, PluginsHearThatTheAppIsEndingBeforeTheRestOfTheEnd) {
  struct Case {
    std::string what;
    std::function<void(const fw::App&, fw::Runtime&)> end;
    std::vector<std::string> expected;
  };
  const auto quit = [](fw::Runtime& runtime) { runtime.simulate(fw::SystemInput{fw::SystemInput::Quit{}}, {}); };
  // Orders differ by source: after a system quit, "ending" comes only after a request that is not
  // prevented; app.exit and app.restart log "ending" before their request; a loop ending on its
  // own via runtime.exit produces no ExitRequested at all.
  const std::vector<Case> cases = {
      {"a quit that is prevented, then one that is not",
       [quit](const fw::App&, fw::Runtime& runtime) {
         quit(runtime);
         quit(runtime);
       },
       {"exit requested", "prevented", "exit requested", "ending", "exit 0"}},
      {"an exit", [](const fw::App& app, fw::Runtime&) { app.exit(3); }, {"ending", "exit requested", "exit 3"}},
      {"a restart",
       [](const fw::App& app, fw::Runtime&) { app.restart(); },
       {"ending", "exit requested", "exit " + std::to_string(fw::kRestartExitCode)}},
      {"a loop that ends by itself", [](const fw::App&, fw::Runtime& runtime) { runtime.exit(5); }, {"ending", "exit 5"}},
  };
  for (const auto& c : cases) {
    auto journal = std::make_shared<Journal>();
    auto runtime = fwtest::quiet_runtime();
    fw::Builder builder;
    builder.runtime(runtime).plugin(std::make_shared<EndingPlugin>(journal));
    // c is captured by reference, which holds because cases outlives every run; the runtime is
    // captured as a shared_ptr copy.
    builder.setup([&c, runtime](fw::App& app) -> fw::Result<void> {
      c.end(app, *runtime);
      return {};
    });
    auto app = builder.build(fwtest::test_context());
    ASSERT_TRUE(app) << c.what;
    int prevented = 0;
    app->run_return([&](const fw::App&, const fw::RunEvent& e) {
      // Only the first request whose code tests false is prevented; in these cases those are the
      // simulated quits, so the coded requests from exit(3) and restart are never held back.
      if (auto* x = e.as<fw::RunEvent::ExitRequested>(); x && !x->code && ++prevented == 1) x->api.prevent_exit();
    });
    EXPECT_EQ(journal->lines, c.expected) << c.what;
  }
}

TEST(RestartFlag, RestartAsksTheLoopToExitWithTheRestartCode) {
  auto runtime = fwtest::quiet_runtime();
  fw::Builder builder;
  builder.runtime(runtime).setup([](fw::App& app) -> fw::Result<void> {
    app.restart();
    return {};
  });
  auto app = builder.build(fwtest::test_context());
  ASSERT_TRUE(app);
  // A restart asked for in setup makes the loop return kRestartExitCode and leaves
  // restart_requested set.
  EXPECT_EQ(app->run_return(), fw::kRestartExitCode);
  EXPECT_TRUE(app->restart_requested());
}

TEST(LocalPages, ServedExactlyByKey) {
  fwtest::MapAssets assets({{"/index.html", "<p>hi</p>"}, {"/js/app.js", "x"}});
  struct Case {
    const char* url;
    int status;
    const char* mime;
  };
  // Lookup is by exact path: query and fragment are ignored, the bare root is not mapped to
  // index.html, case counts, and any scheme other than local gives 404; the MIME type follows the
  // file's extension.
  for (auto c : {Case{"local://localhost/index.html", 200, "text/html"},
                 Case{"local://localhost/index.html?start=%2Fa#top", 200, "text/html"},
                 Case{"local://localhost/js/app.js", 200, "text/javascript"},
                 Case{"local://localhost/", 404, ""}, Case{"local://localhost/missing.html", 404, ""},
                 Case{"local://localhost/INDEX.html", 404, ""}, Case{"https://localhost/index.html", 404, ""}}) {
    auto r = fw::serve_local_asset(assets, c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    if (c.status == 200) {
      EXPECT_EQ(r.mime_type, c.mime) << c.url;
      EXPECT_FALSE(r.body.empty());
    }
  }
}

TEST(Paths, AppDataDirFollowsXdgThenHome) {
  fw::Builder builder;
  builder.runtime(fwtest::quiet_runtime());
  auto app = builder.build(fwtest::test_context());
  ASSERT_TRUE(app);
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  // An absolute XDG_DATA_HOME is used as is; a relative or empty one falls back to
  // HOME/.local/share; with neither set there is no directory. The app's identifier is appended in
  // every success case.
  for (auto c : {Case{"/data", "/home/u", "/data/com.example.demo"},
                 Case{"relative/dir", "/home/u", "/home/u/.local/share/com.example.demo"},
                 Case{"", "/home/u", "/home/u/.local/share/com.example.demo"},
                 Case{nullptr, "/home/u", "/home/u/.local/share/com.example.demo"},
                 Case{nullptr, nullptr, std::nullopt}}) {
    // A null pointer in a row is passed to ScopedEnv as std::nullopt, which keeps it distinct from
    // the empty-string row.
    test_support::ScopedEnv xdg("XDG_DATA_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    test_support::ScopedEnv home("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
    auto dir = app->app_data_dir();
    if (c.expected) {
      ASSERT_TRUE(dir) << dir.error().message;
      EXPECT_EQ(dir->string(), *c.expected);
    } else {
      EXPECT_FALSE(dir);
    }
  }
}

}  // namespace
