// The machine connection through the automation socket of the app built for
// tests: a fake host program in a temporary home, fake developer tools and
// administrator prompt on the children's PATH, the install script served over
// HTTPS from a loopback site.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "app_process.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/json_checks.hpp"
#include "tests/support/stand_in_host.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using e2e::AppProcess;
using e2e::eventually;
using e2e::Home;
using e2e::Launch;
using nlohmann::json;
namespace fs = std::filesystem;

// Passed as a command's "progress" argument, this makes the app send progress as channel lines
// under the request's id, which channel_messages collects and answer skips.
const json kChannel = {{"$channel", true}};

// Whether a process is still there (a zombie counts as gone).
bool alive(pid_t pid) {
  // A missing /proc entry reads as an empty string, so a process that is already reaped counts as
  // gone.
  std::string stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name in parentheses may hold spaces or ')', so the state letter is found two
  // characters after the last ')'. For "123 (sh) Z 1", ')' is at index 7 and the state 'Z' is at
  // index 9.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

pid_t pid_in(const fs::path& file) {
  // Answers 0 while the script has not yet written the file, so an eventually() poll on it waits
  // until the pid is there.
  std::string text = e2e::read_file(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

void script(const fs::path& path, const std::string& body) {
  // write_file creates the parent folders, so a script can go straight into ~/.local/bin.
  e2e::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// The host program: records its arguments (one per line, a blank line after
// each run) and then acts by its sub-command.
const std::string kHost = std::string(stand_in_host::kRecordArgs) + R"SH(case "$*" in
  *"link connect"*)
    echo "Approve at $ORIGIN/connect?code=Ab-3_x in the browser"
    echo "downloading runtime"
    mkdir -p "$HOME/Library/Application Support/ostrel/profiles/team-7"
    printf '{"device_id":"d7"}' > "$HOME/Library/Application Support/ostrel/profiles/team-7/config.json"
    ;;
  *"claude install"*)
    printf '40%%' >&2
    [ -p "$HOME/go" ] && read x < "$HOME/go"
    printf '80%%' >&2
    ;;
  *"claude login"*)
    echo "Downloading Claude Code"
    echo "Opening browser"
    sleep 300 & echo $! > "$HOME/login-sleeper"; wait
    ;;
  "link disconnect --force")
    [ -e "$HOME/fail-unlink" ] && { echo "  not linked  " >&2; exit 1; }
    ;;
  "link no-auto-connect")
    echo "no auto-connect here" >&2; exit 1
    ;;
esac
exit 0
)SH";

// What the install script does: report a figure, or block until cancelled
// when the home holds "block-install".
const char* kInstall = R"SH(echo $$ > "$HOME/install-shell"
if [ -e "$HOME/block-install" ]; then sleep 300 & echo $! > "$HOME/install-sleeper"; wait; fi
printf '25%%' >&2
)SH";

// A Home with a loopback HTTPS site serving the install script, a fake xcode-select on its bin
// folder, and a fake host program that knows the site's origin.
class Machine {
 public:
  // site_ is built from home_.root(), which works because home_ is declared above site_ and so is
  // constructed first.
  Machine() : site_(home_.root() / "site") {
    site_.serve("/connector/install.sh", kInstall);
    // Answers -p with a path, so the app finds the developer tools already installed.
    script(home_.root() / "bin" / "xcode-select", "[ \"$1\" = -p ] && echo /Library/Developer/CommandLineTools\n");
    // ORIGIN is prepended so the host's "link connect" branch prints an approval URL on this test
    // site.
    script(home_dir() / ".local/bin/ostrelhost", "ORIGIN='" + site_.origin() + "'\n" + kHost);
  }

  Launch launch() const {
    Launch launch{OSTREL_TEST_BINARY,
                  {"OSTREL_TEST_SITE_ORIGIN=" + site_.origin(),
                   "OSTREL_TEST_CHILD_PATH=" + (home_.root() / "bin").string() + ":/usr/bin:/bin",
                   "OSTREL_TEST_OLD_DAEMON_PLIST=" + old_daemon().string()}};
    // Added last, so under the Launch rule these entries replace any earlier entry with the same
    // name.
    for (const auto& trust : test_support::trust_environment()) launch.environment.push_back(trust);
    return launch;
  }

  fs::path home_dir() const { return home_.root() / "home"; }
  fs::path host_dir() const { return home_dir() / "Library/Application Support/ostrel"; }
  fs::path old_daemon() const { return home_.root() / "old.plist"; }
  fs::path bin() const { return home_.root() / "bin"; }
  const std::string& origin() const { return site_.origin(); }

  // Every host-program run's arguments, in order.
  std::vector<std::vector<std::string>> host_runs() const {
    return stand_in_host::runs_of(e2e::read_file(home_dir() / "host-args"));
  }
  // The runs whose arguments hold `word`.
  std::vector<std::vector<std::string>> host_runs_with(const std::string& word) const {
    std::vector<std::vector<std::string>> out;
    // Matches whole arguments only, so "connect" finds a "link connect" run but never
    // "disconnect".
    for (auto& run : host_runs())
      if (std::find(run.begin(), run.end(), word) != run.end()) out.push_back(run);
    return out;
  }

  // Public so tests can hand it to AppProcess. It must stay declared before site_.
  Home home_;

 private:
  test_support::HttpsServer site_;
};

json connect_args(json known, std::uint64_t team) {
  return {{"knownDeviceIds", std::move(known)}, {"teamId", team}, {"progress", kChannel}};
}

TEST(Connect, StepsInOrderAndTheHostProgramsArguments) {
  struct Case {
    std::string what;
    // With no default config, the app links a new "team-7" profile. When the default profile's
    // device is in knownDeviceIds, the link carries no --profile.
    std::string default_config;  // empty: none
    json known;
    std::vector<std::string> profile_args;
  };
  const Case cases[] = {
      {"a new profile for the team", "", json::array(), {"--profile", "team-7"}},
      {"the default profile's device", R"({"device_id":"d1"})", json::array({"d1"}), {}},
  };
  for (const auto& c : cases) {
    // Each case gets its own Machine and home, so host records and staged files never carry over
    // between cases.
    Machine machine;
    if (!c.default_config.empty()) e2e::write_file(machine.host_dir() / "config.json", c.default_config);
    AppProcess app(machine.home_, {}, "app", machine.launch());
    app.connect();

    // Sending first and then waiting keeps the channel lines in the inbox, because answer removes
    // only the non-channel line carrying this id.
    auto id = app.start_invoke("connect_this_machine", connect_args(c.known, 7));
    auto answer = app.answer(id);
    EXPECT_EQ(answer, json({{"id", id}, {"ok", nullptr}})) << c.what << "; stderr: " << app.stderr_text();
    // The percent 25 comes from the install script's stderr "25%". The code "Ab-3_x" is the query
    // value in the approval URL printed by the host's "link connect".
    const std::vector<json> expected = {
        {{"kind", "step"}, {"id", "download"}}, {{"kind", "percent"}, {"value", 25}},
        {{"kind", "step"}, {"id", "approve"}},  {{"kind", "code"}, {"text", "Ab-3_x"}},
        {{"kind", "step"}, {"id", "runtime"}},
    };
    EXPECT_EQ(app.channel_messages(id), expected) << c.what;

    std::vector<std::string> link = c.profile_args;
    // The link run is the profile arguments, then "link connect" and the site's /connector URL.
    for (std::string a : {"link", "connect"}) link.push_back(a);
    link.push_back(machine.origin() + "/connector");
    EXPECT_EQ(machine.host_runs_with("connect"), std::vector<std::vector<std::string>>{link}) << c.what;

    // tmux is staged for the host program, executable, and staging again
    // leaves the same file in place.
    const fs::path staged = machine.host_dir() / "bin" / "tmux";
    // The staged tmux must equal the one beside the test binary, byte for byte.
    EXPECT_EQ(e2e::read_file(staged), e2e::read_file(fs::path(OSTREL_TEST_BINARY).parent_path() / "tmux"));
    struct stat first {};
    ASSERT_EQ(::stat(staged.c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 07777, 0755u);
    auto again = app.invoke("connect_this_machine", connect_args(c.known, 7));
    EXPECT_TRUE(test_support::answered_null(again));
    struct stat second {};
    ASSERT_EQ(::stat(staged.c_str(), &second), 0);
    // An equal inode shows the second connect neither recreated the file nor renamed a new one
    // over it.
    EXPECT_EQ(second.st_ino, first.st_ino);
  }
}

TEST(Connect, ASecondConnectIsBusyAndACancelEndsThePipeline) {
  Machine machine;
  // With this file present, the install script sleeps and records its shell's pid and the
  // sleeper's pid.
  e2e::write_file(machine.home_dir() / "block-install", "");
  AppProcess app(machine.home_, {}, "app", machine.launch());
  app.connect();

  auto first = app.start_invoke("connect_this_machine", connect_args(json::array(), 7));
  // The sleeper's pid is written after the shell's, so once it is there both files can be read.
  ASSERT_TRUE(eventually([&] { return pid_in(machine.home_dir() / "install-sleeper") > 0; }));
  const pid_t shell = pid_in(machine.home_dir() / "install-shell");
  const pid_t sleeper = pid_in(machine.home_dir() / "install-sleeper");

  auto busy = app.invoke("connect_this_machine", connect_args(json::array(), 7));
  // The first connect is still running, so the second is refused at once with step "busy" and an
  // empty detail.
  EXPECT_EQ(busy["err"], json({{"detail", ""}, {"step", "busy"}}));

  EXPECT_TRUE(test_support::answered_null(app.invoke("cancel_connect", json::object())));
  EXPECT_EQ(app.answer(first)["err"], json({{"detail", ""}, {"step", "cancelled"}}));
  // alive() counts zombies as gone, so this holds once both processes have ended, whether or not
  // they have been reaped.
  EXPECT_TRUE(eventually([&] { return !alive(shell) && !alive(sleeper); }));
  // The cancel came during the install, so the host program never ran "link connect".
  EXPECT_TRUE(machine.host_runs_with("connect").empty());

  // The record is free again and the cancel does not carry over.
  fs::remove(machine.home_dir() / "block-install");
  // The install no longer blocks, and this connect succeeds, so the earlier cancel left no mark on
  // it.
  auto next = app.invoke("connect_this_machine", connect_args(json::array(), 7));
  EXPECT_TRUE(test_support::answered_null(next));
}

TEST(Connect, AnOldDaemonIsRemovedFirstAndARefusalEndsTheConnect) {
  Machine machine;
  e2e::write_file(machine.old_daemon(), "<plist/>");
  // This fake administrator prompt records each argument on its own line and fails with a
  // user-cancel message, which the app reports as the detail.
  script(machine.bin() / "osascript",
         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HOME/osascript-args\"; done\n"
         "echo 'User canceled. (-128)' >&2\nexit 1\n");
  AppProcess app(machine.home_, {}, "app", machine.launch());
  app.connect();

  auto id = app.start_invoke("connect_this_machine", connect_args(json::array(), 7));
  EXPECT_EQ(app.answer(id)["err"], json({{"detail", "User canceled. (-128)"}, {"step", "removeOld"}}));
  EXPECT_EQ(app.channel_messages(id), std::vector<json>{json({{"kind", "step"}, {"id", "removeOld"}})});
  EXPECT_EQ(e2e::read_file(machine.home_dir() / "osascript-args"),
            "-e\ndo shell script \"launchctl bootout system/ostrel 2>/dev/null; rm -f " + machine.old_daemon().string() +
                "\" with administrator privileges\n");
  // The removal failed before anything else, so no tmux was staged and the host program never ran.
  EXPECT_FALSE(fs::exists(machine.host_dir() / "bin"));
  EXPECT_TRUE(machine.host_runs().empty());
}

TEST(Connect, ASuccessStartsAFetchAheadWhoseStatusReachesThePage) {
  Machine machine;
  // The host's "claude install" prints 40% and then blocks reading this pipe, so the 40 status is
  // seen before 80 comes.
  ASSERT_EQ(::mkfifo((machine.home_dir() / "go").c_str(), 0600), 0);
  AppProcess app(machine.home_, {}, "app", machine.launch());
  app.connect();
  app.ok({{"op", "subscribe"}});

  EXPECT_TRUE(test_support::answered_null(app.invoke("connect_this_machine", connect_args(json::array(), 7))));
  auto statuses = [&] {
    std::vector<json> out;
    for (auto& n : app.notifications())
      if (n.value("event", "") == "executor-status") out.push_back(n["payload"]);
    return out;
  };
  // Waits for the `count`-th status event, as the events arrive: the fetch
  // runs the host program, real work that a busy machine slows.
  auto statuses_reach = [&](std::size_t count) {
    // seen starts at 0 on each call and the inbox is scanned from its start, so this counts every
    // status event so far. For a count of 2, it stops at "fetching, null" followed by "fetching,
    // 40".
    std::size_t seen = 0;
    return app.wait_for_notification(
        [&](const json& line) { return line.value("event", "") == "executor-status" && ++seen >= count; });
  };
  const json fetching_40 = {{"state", "fetching"}, {"percent", 40}};
  ASSERT_TRUE(statuses_reach(2)) << app.stderr_text();
  {
    // The host program waits on the pipe until the figure 40 was seen.
    int go = ::open((machine.home_dir() / "go").c_str(), O_WRONLY);
    ASSERT_GE(go, 0);
    // One line written to the pipe lets the host's "read x" return, so it goes on to print 80%.
    ASSERT_EQ(::write(go, "\n", 1), 1);
    ::close(go);
  }
  ASSERT_TRUE(statuses_reach(4)) << app.stderr_text();
  // The first status has a null percent because no figure has been printed yet. "ready" follows
  // when the host run ends.
  const std::vector<json> expected = {
      {{"state", "fetching"}, {"percent", nullptr}}, fetching_40,
      {{"state", "fetching"}, {"percent", 80}}, {{"state", "ready"}}};
  EXPECT_EQ(statuses(), expected);
  EXPECT_EQ(app.invoke("executor_status", json::object())["ok"], json({{"state", "ready"}}));
  // The fetch runs under the profile the connect made, "team-7".
  EXPECT_EQ(machine.host_runs_with("install"),
            (std::vector<std::vector<std::string>>{{"--profile", "team-7", "claude", "install", "--progress"}}));
}

TEST(ClaudeLogin, StepsThenACancel) {
  Machine machine;
  AppProcess app(machine.home_, {}, "app", machine.launch());
  app.connect();
  // The host prints "Downloading Claude Code" and "Opening browser", which the app reports as the
  // steps preparing and browser. Its sleeper then keeps the login running until cancelled.
  auto id = app.start_invoke("claude_login", {{"loginId", "u1"}, {"progress", kChannel}});
  ASSERT_TRUE(eventually([&] { return app.channel_messages(id).size() == 2; }));
  EXPECT_EQ(app.channel_messages(id), (std::vector<json>{{{"kind", "step"}, {"id", "preparing"}},
                                                         {{"kind", "step"}, {"id", "browser"}}}));
  ASSERT_TRUE(eventually([&] { return pid_in(machine.home_dir() / "login-sleeper") > 0; }));
  EXPECT_TRUE(test_support::answered_null(app.invoke("cancel_claude_login", json::object())));
  EXPECT_EQ(app.answer(id)["err"], json({{"detail", ""}, {"step", "cancelled"}}));
  // The pid is read again on each poll, in case the file was rewritten.
  EXPECT_TRUE(eventually([&] { return !alive(pid_in(machine.home_dir() / "login-sleeper")); }));
  EXPECT_EQ(machine.host_runs(), (std::vector<std::vector<std::string>>{
                                     {"--profile", "default", "claude", "login", "--login", "u1"}}));
}

TEST(Disconnect, OnlyAFailingUnlinkIsReported) {
  struct Case {
    bool unlink_fails;
    json answer;
    std::size_t runs;
  };
  // The three host runs follow in order. When the unlink fails, the app stops there and reports
  // its stderr with the spaces trimmed. When "link no-auto-connect" fails in the first case, the
  // app still answers ok.
  const Case cases[] = {
      {false, {{"ok", nullptr}}, 3},
      {true, {{"err", "not linked"}}, 1},
  };
  const std::vector<std::vector<std::string>> all = {
      {"link", "disconnect", "--force"}, {"link", "no-auto-connect"}, {"auth", "logout"}};
  for (const auto& c : cases) {
    Machine machine;
    if (c.unlink_fails) e2e::write_file(machine.home_dir() / "fail-unlink", "");
    AppProcess app(machine.home_, {}, "app", machine.launch());
    app.connect();
    auto answer = app.invoke("disconnect_this_machine", json::object());
    // The id is removed so only the result is compared.
    answer.erase("id");
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(machine.host_runs(), std::vector<std::vector<std::string>>(all.begin(), all.begin() + c.runs));
  }
}

TEST(ClaudeLogout, TheHostProgramsStandardErrorIsTheRejection) {
  Machine machine;
  // The stdout line is ignored. The stderr, with its whitespace and newlines trimmed, becomes the
  // rejection text, whatever the exit code.
  script(machine.home_dir() / ".local/bin/ostrelhost",
         std::string(stand_in_host::kRecordArgs) +
             "echo 'ignored output'; printf '\\n unknown login \\n' >&2; exit 4\n");
  AppProcess app(machine.home_, {}, "app", machine.launch());
  app.connect();
  EXPECT_EQ(app.invoke("claude_logout", {{"loginId", "u1"}, {"profile", "work"}})["err"], "unknown login");
  EXPECT_EQ(machine.host_runs(),
            (std::vector<std::vector<std::string>>{{"--profile", "work", "claude", "logout", "u1"}}));
}

TEST(Profiles, DevicesAndThePreferenceThroughThePage) {
  Machine machine;
  // The top-level config belongs to profile "default", and one under profiles/work belongs to
  // "work". The device map is built from these two files.
  e2e::write_file(machine.host_dir() / "config.json", R"({"device_id":"d1"})");
  e2e::write_file(machine.host_dir() / "profiles/work/config.json", R"({"device_id":"d2"})");
  AppProcess app(machine.home_, {}, "app", machine.launch());
  app.connect();
  EXPECT_EQ(app.invoke("this_device", json::object())["ok"], "d1");
  EXPECT_EQ(app.invoke("enrollment_profiles", json::object())["ok"], json({{"d1", "default"}, {"d2", "work"}}));
  // With no machine.json, the answer is true. Passing "enabled" stores the value and answers it,
  // and a later call without it reads the stored value back.
  EXPECT_EQ(app.invoke("prevent_sleep", json::object())["ok"], true);
  EXPECT_EQ(app.invoke("prevent_sleep", {{"enabled", false}})["ok"], false);
  EXPECT_EQ(e2e::read_file(machine.host_dir() / "machine.json"), R"({"prevent_sleep":false})");
  EXPECT_EQ(app.invoke("prevent_sleep", json::object())["ok"], false);
}

}  // namespace
