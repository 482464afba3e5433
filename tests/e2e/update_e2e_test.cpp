// Self-update with the real binary: the test app installed by `cmake --install`
// into a temporary app directory, a local HTTPS site serving the manifest and
// a package signed with the minisign CLI, the swap of the directory and the
// relaunch from it.
#include <sys/prctl.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "tests/e2e/app_process.hpp"
#include "tests/updates/support.hpp"
#include "tests/support/json_checks.hpp"

namespace {

using namespace e2e;
namespace fs = std::filesystem;
namespace ut = update_test;

constexpr const char* kBoot = "local://localhost/index.html";
constexpr const char* kManifest = "downloads/desktop/latest.json";

class UpdateE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The relaunched app is orphaned by the run that started it; as subreaper
    // this process gets it as a child, to drive and to reap.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    trust_ = new test_support::TrustTestCa();
  }
  static void TearDownTestSuite() {
    delete trust_;
    trust_ = nullptr;
  }

  void SetUp() override {
    ut::sh("cmake --install " + ut::quote(OSTREL_BUILD_DIR) + " --prefix " + ut::quote(app_dir()) +
           " --component test_app >/dev/null");
    // The install rules stamp the directory with the version it holds.
    ASSERT_EQ(read_file(app_dir() / "app-directory"), ut::stamp_text("0.1.173"));
    fs::create_directories(site_.path() / "site" / "downloads" / "desktop");
    server_.emplace(site_.path() / "site");
  }

  void TearDown() override {
    // A relaunched app that a failed test left running.
    for (pid_t pid : children_running_the_app()) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  fs::path app_dir() const { return home_.root() / "Ostrel"; }
  fs::path exe() const { return app_dir() / "ostrel-test"; }
  fs::path start_marker() const { return home_.data_dir() / "start-hidden"; }
  Launch launch() const {
    return {exe().string(), {"OSTREL_TEST_SITE_ORIGIN=" + server_->url("")}};
  }

  // Publishes 0.1.174 (announced as `announced`): the installed directory
  // plus the file "update-marker", stamped as holding `holds`, signed with
  // `key`. The manifest is answered
  // once; later checks see 0.1.173, as the relaunched app would see its own
  // version.
  void publish(const ut::Key& key, const std::string& package_path = "/package.tar.gz",
               const std::string& holds = "0.1.174", const std::string& announced = "0.1.174") {
    ut::TempDir content;
    ut::sh("cp -a " + ut::quote(app_dir().string() + "/.") + " " + ut::quote(content.path()));
    ut::write_file(content / "update-marker", "0.1.174");
    ut::write_file(content / "app-directory", ut::stamp_text(holds));
    const fs::path package = server_->root() / "package.tar.gz";
    ut::make_package(content.path(), package);
    std::string signature = ut::sign(package, key);
    const fs::path manifest = server_->root() / kManifest;
    ut::write_file(manifest, ut::manifest(announced, server_->url(package_path), signature));
    ut::write_file(manifest.string() + ".then", ut::manifest("0.1.173", server_->url(package_path), signature));
  }

  // Every path below the app directory and beside it, with file contents.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(home_.root()))
      if (e.path().filename().string().find("Ostrel") != std::string::npos) out[e.path().filename()] = "";
    for (auto& e : fs::recursive_directory_iterator(app_dir()))
      out[e.path().lexically_relative(app_dir())] = e.is_regular_file() ? read_file(e.path()) : "";
    return out;
  }

  // The children of this process that run the installed executable.
  std::vector<pid_t> children_running_the_app() const {
    std::vector<pid_t> found;
    for (auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec) != exe()) continue;
      std::string stat = read_file(e.path() / "stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      fields >> state >> parent;
      if (parent == ::getpid() && state != "Z") found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
  }

  // The app that the update relaunched, once it runs the new program: a
  // process being started already names the program it will run while its
  // command line is still empty.
  std::optional<pid_t> relaunched() const {
    std::optional<pid_t> found;
    eventually([&] {
      auto children = children_running_the_app();
      if (children.size() == 1 && !command_line(children.front()).empty()) found = children.front();
      return found.has_value();
    });
    return found;
  }

  static std::vector<std::string> command_line(pid_t pid) {
    std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
      auto end = raw.find('\0', start);
      args.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

  static json status_of(AppProcess& app) { return app.invoke("update_status", json::object())["ok"]; }

  // Ends an app through its socket and reaps it.
  static void quit(AppProcess& app) {
    app.send_request({{"op", "exit"}, {"code", 0}});
    EXPECT_EQ(app.wait_exit(), 0);
  }

  Home home_;
  static inline test_support::TrustTestCa* trust_ = nullptr;
  ut::TempDir site_;
  std::optional<ut::HttpsServer> server_;
};

TEST_F(UpdateE2e, AnAppStartedAtLoginInstallsAtOnceAndComesBackHiddenFromTheNewDirectory) {
  publish(ut::test_key());
  AppProcess first(home_, {"--at-login"}, "app", launch());
  ASSERT_EQ(first.wait_exit(), 0) << first.stderr_text();
  EXPECT_EQ(read_file(app_dir() / "update-marker"), "0.1.174");
  // Only the app directory is left: no staging or old directory beside it.
  std::set<std::string> beside;
  for (auto& e : fs::directory_iterator(home_.root()))
    if (e.path().filename().string().find("Ostrel") != std::string::npos) beside.insert(e.path().filename());
  EXPECT_EQ(beside, std::set<std::string>{"Ostrel"});

  auto pid = relaunched();
  ASSERT_TRUE(pid) << first.stderr_text();
  EXPECT_EQ(command_line(*pid), (std::vector<std::string>{exe().string(), "--at-login"}));
  AppProcess second(home_, "app", AppProcess::Adopt{*pid});
  second.connect();
  EXPECT_FALSE(fs::exists(start_marker()));  // read and removed at start
  second.page_load(kBoot);
  EXPECT_EQ(second.window()["visible"], false);
  EXPECT_TRUE(reaches_update_status(second, json({{"state", "latest"}}))) << status_of(second);
  quit(second);
}

TEST_F(UpdateE2e, AReleaseAnnouncedWithBuildMetadataInstallsFromItsStampedNumbers) {
  // The install rules stamp the numbers only; build metadata does not count.
  publish(ut::test_key(), "/package.tar.gz", "0.1.174", "0.1.174+build.7");
  AppProcess first(home_, {"--at-login"}, "app", launch());
  ASSERT_EQ(first.wait_exit(), 0) << first.stderr_text();
  EXPECT_EQ(first.stderr_text().find("ostrel: "), std::string::npos) << first.stderr_text();
  EXPECT_EQ(read_file(app_dir() / "update-marker"), "0.1.174");
  EXPECT_EQ(read_file(app_dir() / "app-directory"), ut::stamp_text("0.1.174"));
  auto pid = relaunched();
  ASSERT_TRUE(pid) << first.stderr_text();
  AppProcess second(home_, "app", AppProcess::Adopt{*pid});
  second.connect();
  quit(second);
}

TEST_F(UpdateE2e, AVisibleAppWaitsAndRestartToUpdateRelaunchesItVisible) {
  publish(ut::test_key(), "/held/package.tar.gz");
  AppProcess first(home_, {}, "app", launch());
  first.connect();
  first.page_load(kBoot);
  ASSERT_EQ(first.window()["visible"], true);
  server_->release_one();  // the download goes on once the window shows
  ASSERT_TRUE(reaches_update_status(first, json({{"state", "ready"}, {"version", "0.1.174"}})))
      << status_of(first);
  // Ready, but the window is visible: nothing installed, still running.
  EXPECT_FALSE(fs::exists(app_dir() / "update-marker"));
  EXPECT_EQ(first.window()["visible"], true);

  // The app restarts before it could answer.
  first.send_request({{"op", "invoke"}, {"window", "main"}, {"url", kBoot}, {"cmd", "restart_to_update"}, {"args", json::object()}});
  ASSERT_EQ(first.wait_exit(), 0) << first.stderr_text();
  EXPECT_EQ(read_file(app_dir() / "update-marker"), "0.1.174");

  auto pid = relaunched();
  ASSERT_TRUE(pid) << first.stderr_text();
  EXPECT_EQ(command_line(*pid), std::vector<std::string>{exe().string()});
  AppProcess second(home_, "app", AppProcess::Adopt{*pid});
  second.connect();
  EXPECT_FALSE(fs::exists(start_marker()));
  second.page_load(kBoot);
  EXPECT_EQ(second.window()["visible"], true);
  quit(second);
}

TEST_F(UpdateE2e, NothingPendingAnswersNoUpdate) {
  const fs::path manifest = server_->root() / kManifest;
  ut::write_file(manifest, ut::manifest("0.1.173", server_->url("/package.tar.gz"), "unused"));
  AppProcess app(home_, {}, "app", launch());
  app.connect();
  ASSERT_TRUE(reaches_update_status(app, json({{"state", "latest"}}))) << status_of(app);
  EXPECT_EQ(app.invoke("restart_to_update", json::object())["err"], "no-update");
  EXPECT_EQ(status_of(app), json({{"state", "latest"}}));
  quit(app);
}

TEST_F(UpdateE2e, RestartToUpdateAnswersConnectingWhileAConnectRuns) {
  const fs::path manifest = server_->root() / kManifest;
  ut::write_file(manifest, ut::manifest("0.1.173", server_->url("/package.tar.gz"), "unused"));
  // A connect that stays in its install step: fake developer tools on the
  // children's PATH and an install script that waits until it is cancelled.
  const fs::path bin = home_.root() / "bin";
  ut::write_file(bin / "xcode-select", "#!/bin/sh\n[ \"$1\" = -p ] && echo /Library/Developer/CommandLineTools\n");
  ::chmod((bin / "xcode-select").c_str(), 0755);
  ut::write_file(server_->root() / "connector" / "install.sh",
                 "echo $$ > \"$HOME/install-shell\"\nsleep 300 & echo $! > \"$HOME/install-sleeper\"; wait\n");
  Launch with_connect = launch();
  with_connect.environment.push_back("OSTREL_TEST_CHILD_PATH=" + bin.string() + ":/usr/bin:/bin");
  with_connect.environment.push_back("OSTREL_TEST_OLD_DAEMON_PLIST=" + (home_.root() / "no.plist").string());
  for (const auto& trust : test_support::trust_environment()) with_connect.environment.push_back(trust);
  AppProcess app(home_, {}, "app", with_connect);
  app.connect();
  ASSERT_TRUE(reaches_update_status(app, json({{"state", "latest"}}))) << status_of(app);

  auto connecting = app.start_invoke(
      "connect_this_machine", {{"knownDeviceIds", json::array()}, {"teamId", 7}, {"progress", {{"$channel", true}}}});
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.root() / "home" / "install-sleeper"); })) << app.stderr_text();
  EXPECT_EQ(app.invoke("restart_to_update", json::object())["err"], "connecting");

  EXPECT_TRUE(test_support::answered_null(app.invoke("cancel_connect", json::object())));
  EXPECT_EQ(app.answer(connecting)["err"], json({{"detail", ""}, {"step", "cancelled"}}));
  EXPECT_EQ(app.invoke("restart_to_update", json::object())["err"], "no-update");
  quit(app);
}

TEST_F(UpdateE2e, ARefusedPackageLeavesTheDirectoryAsItWasAndTheAppRunning) {
  ut::TempDir keys;
  const ut::Key other = ut::make_key(keys.path(), "other");
  struct Case {
    const char* name;
    const ut::Key& key;
    const char* holds;
    std::string error;
  };
  const Case cases[] = {
      {"signed with another key", other, "0.1.174", "ostrel: update failed: the package was signed with another key"},
      // Announced as 0.1.174 but holding the running version: installing it
      // would relaunch the same app, which would find the same update again.
      {"holding the running version", ut::test_key(), "0.1.173",
       "ostrel: update failed: the package holds version 0.1.173, not 0.1.174\n"},
  };
  for (const auto& c : cases) {
    publish(c.key, "/package.tar.gz", c.holds);
    const auto before = snapshot();
    // Started at login, hidden: a ready update would be installed at once.
    AppProcess app(home_, {"--at-login"}, "app", launch());
    app.connect();
    ASSERT_TRUE(reaches_update_status(app, json({{"state", "failed"}}))) << c.name << status_of(app);
    EXPECT_NE(app.stderr_text().find(c.error), std::string::npos) << c.name << ": " << app.stderr_text();
    EXPECT_EQ(app.invoke("restart_to_update", json::object())["err"], "no-update") << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
    // Still this app, answering, and no other started beside it.
    EXPECT_EQ(children_running_the_app().size(), 1u) << c.name;
    quit(app);
  }
}

}  // namespace
