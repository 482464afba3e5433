/*
 * Tests the connect module by running its scripts and child processes against small shell scripts
 * the tests write into a temporary home. Pure helpers such as profile choice, the output watchers,
 * the JSON text and the tmux staging script are checked on tables of cases. The ToolsWait fixture
 * drives connect_this_machine on a runtime whose ManualClock moves only when a test advances it,
 * so the five-second tools wait can be stepped one period at a time. Reporter calls are captured
 * as strings by Recorded, and tests compare that list, the StepError outcome and the files left
 * behind. A Running record, holding a busy flag and a child pid, is shared between a connect or
 * login and cancel_running.
 */
#include "src/connect/connect.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "src/connect/child_process.hpp"
#include "src/connect/login.hpp"

namespace ostrel::connect {
// A failing comparison shows the step and its detail.
inline void PrintTo(const StepError& e, std::ostream* out) { *out << "{" << e.step << ", \"" << e.detail << "\"}"; }
}  // namespace ostrel::connect

namespace {

namespace asio = boost::asio;
using namespace connect_test;
using ostrel::connect::Reporter;
using ostrel::connect::StepError;

// Everything a reporter was told, as "step:x", "percent:n" and "code:x".
struct Recorded {
  // Guards messages, because the reporter callbacks can run on runtime threads while the test
  // reads the list.
  std::mutex mutex;
  std::vector<std::string> messages;

  // Each callback captures this, so the Recorded must outlive every operation given the reporter.
  Reporter reporter() {
    Reporter r;
    r.report_step = [this](const std::string& s) { add("step:" + s); };
    r.report_percent = [this](std::uint8_t p) { add("percent:" + std::to_string(p)); };
    r.report_code = [this](const std::string& c) { add("code:" + c); };
    return r;
  }
  void add(std::string m) {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(m));
  }
  // Returns a copy taken under the lock, so a comparison never sees a list that is still growing.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

TEST(ChooseProfile, KnownDeviceOrANewTeamName) {
  using Profiles = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    std::string what;
    Profiles profiles;
    std::vector<std::string> known;
    std::optional<std::string> expected;
  };
  // Only a profile that has a known id and is not "default" is chosen, and the first match in list
  // order wins. Otherwise the name is "team-" plus the number: with team-7 and team-7-2 taken, the
  // result is team-7-3.
  const Case cases[] = {
      {"known id of a named profile", {{"default", "d1"}, {"work", "d2"}}, {"d2"}, "work"},
      {"known id of the default profile", {{"default", "d1"}, {"work", "d2"}}, {"d1", "d2"}, std::nullopt},
      {"first match in list order", {{"default", std::nullopt}, {"b", "x"}, {"a", "y"}}, {"y", "x"}, "b"},
      {"new name past taken ones", {{"default", "d1"}, {"team-7", std::nullopt}, {"team-7-2", "z"}}, {"q"}, "team-7-3"},
      {"a plain file counts as taken", {{"default", std::nullopt}, {"team-7", std::nullopt}}, {}, "team-7-2"},
      {"gaps are not filled", {{"default", std::nullopt}, {"team-7", std::nullopt}, {"team-7-3", std::nullopt}}, {}, "team-7-2"},
      {"ids compare exactly", {{"default", "D1"}}, {"d1"}, "team-7"},
  };
  // The number 7 passed here is the team number that appears in every new name the cases expect.
  for (const auto& c : cases) EXPECT_EQ(ostrel::connect::choose_profile(c.profiles, c.known, 7), c.expected) << c.what;
}

TEST(ConnectOutputWatcher, OneCodeWhenWhiteSpaceEndsItAndEveryDownloadingLine) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  };
  // The first line containing "/connect?code=" decides the code. An empty code or one followed by
  // '&' gives none, and later lines are not read for a code. Each line containing lower-case
  // "downloading" adds a runtime step.
  const Case cases[] = {
      {{"open https://x/connect?code=Ab-3_x now", "downloading runtime"}, {"code:Ab-3_x", "step:runtime"}},
      {{"visit https://x/connect?code=XYZ"}, {"code:XYZ"}},
      {{"https://x/connect?code=XYZ&next=1", "again /connect?code=ABC here"}, {}},
      {{"/connect?code= empty", "/connect?code=ABC "}, {}},
      {{"/connect?code=A\u3000", "/connect?code=B "}, {"code:A"}},
      {{"downloading", "Downloading", "still downloading"}, {"step:runtime", "step:runtime"}},
      {{"/connect?code=AB\tdownloading"}, {"code:AB", "step:runtime"}},
  };
  for (const auto& c : cases) {
    Recorded recorded;
    ostrel::connect::ConnectOutputWatcher watch(recorded.reporter());
    for (const auto& line : c.lines) watch(line);
    EXPECT_EQ(recorded.all(), c.expected) << c.lines.front();
  }
}

TEST(LoginOutputClassifier, OneStepPerLineInOrderOfTheTests) {
  struct Case {
    std::string line;
    std::vector<std::string> expected;
  };
  // A line yields at most one step, and "Downloading Claude Code" is tested before the browser
  // phrases. The match is case sensitive: "opening browser" and "Visit: nothing" give no step.
  const Case cases[] = {
      {"Downloading Claude Code 2.0", {"step:preparing"}},
      {"Downloading Claude Code; Opening browser", {"step:preparing"}},
      {"Opening browser to sign in", {"step:browser"}},
      {"or visit: https://example.com/x", {"step:browser"}},
      {"opening browser", {}},
      {"Visit: nothing", {}},
  };
  for (const auto& c : cases) {
    Recorded recorded;
    ostrel::connect::LoginOutputClassifier classify(recorded.reporter());
    classify(c.line);
    EXPECT_EQ(recorded.all(), c.expected) << c.line;
  }
}

TEST(Progress, KindFirstAndStepErrorInNameOrder) {
  using ostrel::connect::Progress;
  // The text always starts with "kind", followed by the single field for that variant.
  EXPECT_EQ(ostrel::connect::progress_json_text({Progress::Step{"download"}}), R"({"kind":"step","id":"download"})");
  EXPECT_EQ(ostrel::connect::progress_json_text({Progress::Percent{40}}), R"({"kind":"percent","value":40})");
  // The quote is escaped as JSON, so the text is a\"b.
  EXPECT_EQ(ostrel::connect::progress_json_text({Progress::Code{"a\"b"}}), R"({"kind":"code","text":"a\"b"})");
  // The dump lists keys in name order, so detail comes before step even when detail is empty.
  EXPECT_EQ(ostrel::connect::step_error_value("busy", "").dump(), R"({"detail":"","step":"busy"})");
}

// The staging script, run for real, with resource paths a shell could misread.
TEST(TmuxStaging, StagesOnceWithMode755WhateverThePath) {
  // Each directory name holds a quote, a command substitution or a space, and the script must
  // treat it as plain text.
  for (std::string dir_name : {"plain", "it's here", "$(touch pwned)", "a b\"c"}) {
    TempHome home;
    const fs::path resources = home.path() / "app" / dir_name;
    // The source file is mode 0600, so the 0755 checked below can only come from the script.
    write_text(resources / "tmux", "tmux build 1", fs::perms(0600));
    const fs::path staged = home.host_dir() / "bin" / "tmux";
    const std::string script = ostrel::connect::tmux_staging_script((resources / "tmux").string());

    // The script runs through a real shell, and the result carries the script's error message when
    // it fails.
    auto first = run([&]() -> asio::awaitable<ostrel::connect::RunResult<std::string>> {
      auto op = ostrel::connect::run_shell_script(script);
      co_return co_await std::move(op);
    });
    ASSERT_TRUE(first.ok()) << dir_name << ": " << first.error().message;
    EXPECT_EQ(read_text(staged), "tmux build 1") << dir_name;
    EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms(0755)) << dir_name;
    // No "pwned" file may appear in the home or the working directory, which shows the $(...) in
    // the name was never run.
    EXPECT_FALSE(fs::exists(home.path() / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    // Staged already: only the mode is set again; the file is the same one.
    fs::permissions(staged, fs::perms(0700));
    // The inode is taken before the second run: an unchanged inode proves the file was kept rather
    // than replaced.
    struct stat before {};
    ::stat(staged.c_str(), &before);
    auto second = run([&]() -> asio::awaitable<ostrel::connect::RunResult<std::string>> {
      auto op = ostrel::connect::run_shell_script(script);
      co_return co_await std::move(op);
    });
    ASSERT_TRUE(second.ok()) << second.error().message;
    struct stat after {};
    ::stat(staged.c_str(), &after);
    // Same content means the cmp check on line two of the script skips the copy and only the chmod
    // runs again.
    EXPECT_EQ(before.st_ino, after.st_ino) << dir_name;
    EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms(0755));
    std::vector<std::string> entries;
    for (auto& e : fs::directory_iterator(staged.parent_path())) entries.push_back(e.path().filename().string());
    // Only "tmux" may remain, so no temporary staged copy is left next to it.
    EXPECT_EQ(entries, std::vector<std::string>{"tmux"});
  }
}

TEST(TmuxStaging, TheScriptIsTheThirteenLines) {
  const std::string script = ostrel::connect::tmux_staging_script("/Apps/Ostrel/tmux");
  std::vector<std::string> lines;
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The script has exactly thirteen lines and no final newline, so getline splits it into
  // precisely this count.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_NE(script.back(), '\n');
  // An existing regular file, not a symlink, with the same bytes as the source ends the script
  // early.
  EXPECT_EQ(lines[1], R"(if [ -f "$dir/tmux" ] && [ ! -L "$dir/tmux" ] && cmp -s '/Apps/Ostrel/tmux' "$dir/tmux"; then)");
  // The copy and its chmod go to a temporary path first. If either fails, the then branch handles
  // it.
  EXPECT_EQ(lines[7], R"(if ! { cp '/Apps/Ostrel/tmux' "$staged" && chmod 755 "$staged"; }; then)");
  // The temporary copy is moved over the final name in one step. If the move fails, the copy is
  // removed and the script exits 1.
  EXPECT_EQ(lines[12], R"(mv -f "$staged" "$dir/tmux" || { rm -f "$staged"; exit 1; })");
  // A quote in the path is quoted for the shell; nothing else changes.
  EXPECT_NE(ostrel::connect::tmux_staging_script("/a'b/tmux").find(
                "if ! { cp '/a'\\''b/tmux' \"$staged\" && chmod 755 \"$staged\"; }; then\n"),
            std::string::npos);
}

// A connect on a runtime whose clock moves only when told to.
class ToolsWait : public ::testing::Test {
 protected:
  // clock_ is declared before runtime_, so it already exists when the runtime is built on it.
  ToolsWait()
      : clock_(std::make_shared<fw::async::ManualClock>()),
        runtime_(fw::async::RuntimeOptions{2, 64, clock_}) {
    // The tmux file in resources is the source that the staging copies into the host bin
    // directory.
    write_text(resources_ / "tmux", "tmux");
    // Developer tools appear once the file "tools-present" exists.
    write_script(home_.fakes() / "xcode-select",
                 "if [ \"$1\" = -p ]; then echo check >> \"$HOME/checks\"; [ -e \"$HOME/tools-present\" ]; exit $?; fi\n"
                 "echo install >> \"$HOME/requests\"; exit \"$(cat \"$HOME/request-status\" 2>/dev/null || echo 0)\"\n");
    // The install script is empty; the host program then refuses to link.
    write_script(home_.fakes() / "curl", "echo >> \"$HOME/downloads\"\n");
    // The host program writes "no link" to standard error and exits 1, which becomes the approve
    // step's detail.
    home_.host("echo 'no link' >&2; exit 1\n");
  }
  // The runtime is shut down in the body, before members such as recorded_ and running_ are
  // destroyed, so no spawned task can touch them afterwards.
  ~ToolsWait() override { runtime_.shutdown(); }

  // after_success is called once a connect succeeds. known lists the device ids that
  // choose_profile should match.
  fw::async::AbortHandle start(std::function<void()> after_success = [] {}, std::vector<std::string> known = {}) {
    // The server URL points at a closed port, and old.plist is the old daemon file whose presence
    // the connect checks.
    ostrel::connect::ConnectPlaces places{resources_, "https://127.0.0.1:1", (home_.path() / "old.plist").string()};
    // The connect runs as a spawned task, and its outcome is stored under mutex_ for the test
    // thread to read.
    return runtime_.spawn([this, places, after_success, known]() -> asio::awaitable<void> {
      auto op = ostrel::connect::connect_this_machine(places, running_, known, 7, recorded_.reporter(), after_success);
      auto outcome = co_await std::move(op);
      std::lock_guard lock(mutex_);
      outcome_ = outcome;
    });
  }
  std::optional<StepError> outcome() {
    std::lock_guard lock(mutex_);
    return outcome_;
  }
  // Each run of xcode-select with -p appends one line to the checks file.
  std::size_t checks() const { return lines_of(home_.path() / "checks").size(); }
  bool downloaded() const { return fs::exists(home_.path() / "downloads"); }
  // The tools are missing at first and appear at the second check of the wait.
  void tools_after_two_periods() {
    // Check one has failed and the connect sleeps, and that sleep must end exactly five seconds
    // from now.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(clock_->next_deadline(), clock_->now() + std::chrono::seconds(5));
    clock_->advance(std::chrono::seconds(5));
    // Check two fails too. The file written next lets the third check, after the second advance,
    // succeed.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    write_text(home_.path() / "tools-present", "");
    clock_->advance(std::chrono::seconds(5));
  }
  // The connect waits two periods for the tools, asks for them once, and goes
  // on to the link, which the host program refuses.
  void expect_wait_then_link() {
    auto task = start();
    tools_after_two_periods();
    ASSERT_TRUE(task.wait());
    // The tools wait is followed by staging and download, and only the link is refused.
    EXPECT_EQ(outcome(), (StepError{"approve", "no link"}));
    EXPECT_EQ(recorded_.all(), (std::vector<std::string>{"step:tools", "step:download", "step:approve"}));
    // Three checks were made: two that failed and the one after the second period.
    EXPECT_EQ(checks(), 3u);
    // Although it waited through two periods, the connect asked for the tools only once.
    EXPECT_EQ(lines_of(home_.path() / "requests").size(), 1u);
    EXPECT_TRUE(fs::exists(home_.host_dir() / "bin" / "tmux"));
    EXPECT_FALSE(running_.busy.load());
  }
  // Waits until the running child is recorded, so that a cancel reaches it.
  void wait_for_child() {
    // Real time bounds this poll, because the child starts on a runtime thread independently of
    // the manual clock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        // The pid is read under pid_lock, the same lock used when it is recorded.
        std::lock_guard lock(running_.pid_lock);
        if (running_.pid) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no child was recorded";
      std::this_thread::yield();
    }
  }

  // home_ must be declared before resources_, whose initializer reads home_.path().
  TempHome home_;
  fs::path resources_ = home_.path() / "resources";
  std::shared_ptr<fw::async::ManualClock> clock_;
  fw::async::Runtime runtime_;
  ostrel::connect::Running running_;
  Recorded recorded_;
  std::mutex mutex_;
  // outcome_ is written by the spawned task and read by the test, so it is only accessed under
  // mutex_.
  std::optional<StepError> outcome_;
};

TEST_F(ToolsWait, GoesOnOnceACheckSucceeds) { expect_wait_then_link(); }

TEST_F(ToolsWait, AFailingToolsRequestIsIgnored) {
  // The request only opens the system's dialog; whether it says it failed
  // does not matter, the wait goes on.
  write_text(home_.path() / "request-status", "1");
  // The request-status file makes the install request exit 1, yet the outcome and counts stay the
  // same as with success.
  expect_wait_then_link();
}

TEST_F(ToolsWait, PresentToolsSendNoToolsStep) {
  write_text(home_.path() / "tools-present", "");
  auto task = start();
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(recorded_.all(), (std::vector<std::string>{"step:download", "step:approve"}));
  // The clock never moved, so a connect that finds the tools at the first check never sleeps.
  EXPECT_EQ(clock_->now(), fw::async::ManualClock::time_point{});
}

TEST_F(ToolsWait, ACancelEndsTheWaitAfterTheCurrentPeriod) {
  auto task = start();
  // A cancel sent during the sleep takes effect only once that sleep ends.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  ostrel::connect::cancel_running(running_);
  clock_->advance(std::chrono::seconds(5));
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(outcome(), (StepError{"cancelled", ""}));
  // After the period ends no further check is made, and staging and download do not run.
  EXPECT_EQ(checks(), 1u);
  EXPECT_FALSE(fs::exists(home_.host_dir() / "bin"));
  EXPECT_EQ(recorded_.all(), std::vector<std::string>{"step:tools"});
  EXPECT_FALSE(downloaded());
  EXPECT_FALSE(running_.busy.load());
}

TEST_F(ToolsWait, ACancelDuringTheStagingEndsTheConnectBeforeTheDownload) {
  write_text(home_.path() / "tools-present", "");
  // The staging script cannot be ended; it reaches its quarantine step and
  // waits there while the cancel arrives.
  Gate staging(home_.path() / "staging");
  // xattr blocks reading the gate file, so the staging script stops at its quarantine step.
  write_script(home_.fakes() / "xattr", "read x < \"$HOME/staging\"\n");
  auto task = start();
  staging.reached();
  ostrel::connect::cancel_running(running_);
  staging.release();
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(outcome(), (StepError{"cancelled", ""}));
  // The staging itself finishes, but the connect stops before reporting the download step or
  // running the host program.
  EXPECT_TRUE(fs::exists(home_.host_dir() / "bin" / "tmux"));
  EXPECT_TRUE(recorded_.all().empty());
  EXPECT_FALSE(downloaded());
  EXPECT_TRUE(home_.host_runs().empty());
  EXPECT_FALSE(running_.busy.load());
}

TEST_F(ToolsWait, ACancelWhileTheMachineAwaitsApprovalIsCancelledNotApprove) {
  write_text(home_.path() / "tools-present", "");
  Gate approval(home_.path() / "approval");
  // The host prints an approval code and then blocks, so the connect sits in its approve step.
  home_.host("echo 'open https://x/connect?code=C1 to approve'; read x < \"$HOME/approval\"; exit 1\n");
  auto task = start();
  approval.reached();
  // The cancel has to reach a recorded pid. Without this wait it could arrive before the child is
  // recorded.
  wait_for_child();
  ostrel::connect::cancel_running(running_);
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(outcome(), (StepError{"cancelled", ""}));
  // A child ended by the cancel yields "cancelled" even though it exited with status 1.
  EXPECT_EQ(recorded_.all(), (std::vector<std::string>{"step:download", "step:approve", "code:C1"}));
  EXPECT_FALSE(running_.busy.load());
}

TEST_F(ToolsWait, ASuccessReportsBothRunsFiguresAndFreesTheRecordBeforeTheFetchAhead) {
  write_text(home_.path() / "tools-present", "");
  // The install script the stand-in download hands to the shell prints a figure.
  write_script(home_.fakes() / "curl", "echo >> \"$HOME/downloads\"; echo \"echo 'installing 30%' >&2\"\n");
  // Only the percent on standard error is reported. The "90%" on standard output gives no percent
  // message.
  home_.host("echo 'linking 45%' >&2; echo 'linked 90%'\n");
  std::optional<bool> busy_at_fetch_ahead;
  // The callback records busy at the moment it runs, which shows the record is freed before the
  // fetch-ahead starts.
  auto task = start([&] { busy_at_fetch_ahead = running_.busy.load(); });
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(outcome(), std::nullopt);
  EXPECT_EQ(recorded_.all(),
            (std::vector<std::string>{"step:download", "percent:30", "step:approve", "percent:45"}));
  ASSERT_TRUE(busy_at_fetch_ahead.has_value()) << "no fetch-ahead after the success";
  EXPECT_FALSE(*busy_at_fetch_ahead);
}

TEST_F(ToolsWait, OnlyAnOldDaemonFileThatIsThereIsRemoved) {
  write_text(home_.path() / "tools-present", "");
  // The stand-in administrator prompt is refused, so a removal ends the connect.
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::optional<StepError> outcome;
    std::vector<std::string> messages;
  };
  // Removing an existing file goes through a prompt that fails here, and its detail ends the
  // connect.
  const std::optional<StepError> removal_refused = StepError{"removeOld", "osascript: not here"};
  const std::optional<StepError> went_on = StepError{"approve", "no link"};
  const Case cases[] = {
      {"absent", [](const fs::path&) {}, went_on, {"step:download", "step:approve"}},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("missing.plist", p); }, went_on,
       {"step:download", "step:approve"}},
      {"a file", [](const fs::path& p) { write_text(p, "<plist/>"); }, removal_refused, {"step:removeOld"}},
      {"a link to a file",
       [](const fs::path& p) {
         // A link to a real file counts as there and triggers the removal.
         write_text(p.parent_path() / "target.plist", "<plist/>");
         fs::create_symlink("target.plist", p);
       },
       removal_refused, {"step:removeOld"}},
  };
  const fs::path plist = home_.path() / "old.plist";
  for (const auto& c : cases) {
    fs::remove(plist);
    c.make(plist);
    // No task is running between cases, so the list can be cleared without the lock.
    recorded_.messages.clear();
    auto task = start();
    ASSERT_TRUE(task.wait()) << c.what;
    EXPECT_EQ(outcome(), c.outcome) << c.what;
    EXPECT_EQ(recorded_.all(), c.messages) << c.what;
    EXPECT_FALSE(running_.busy.load()) << c.what;
  }
}

TEST_F(ToolsWait, TheInstallScriptIsFetchedAndRunWithProgressOn) {
  write_text(home_.path() / "tools-present", "");
  // The stand-in download records how it was asked; the script it hands over
  // records what the shell that runs it was given.
  write_script(home_.fakes() / "curl",
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HOME/curl-args\"; done\n"
               "echo 'echo \"OSTREL_PROGRESS=$OSTREL_PROGRESS\" > \"$HOME/install-env\"'\n");
  auto task = start();
  ASSERT_TRUE(task.wait());
  // The download runs with -fsSL on the server URL followed by /connector/install.sh.
  EXPECT_EQ(lines_of(home_.path() / "curl-args"),
            (std::vector<std::string>{"-fsSL", "https://127.0.0.1:1/connector/install.sh"}));
  // The shell that runs the downloaded script has OSTREL_PROGRESS=1 in its environment.
  EXPECT_EQ(read_text(home_.path() / "install-env"), "OSTREL_PROGRESS=1\n");
  // The URL is single-quoted inside the pipeline text.
  EXPECT_EQ(ostrel::connect::install_pipeline("https://o.example"),
            "curl -fsSL 'https://o.example/connector/install.sh' | OSTREL_PROGRESS=1 sh");
}

TEST_F(ToolsWait, TheProfileIsChosenFromWhatTheInstallScriptLeft) {
  write_text(home_.path() / "tools-present", "");
  // team-7 holds d1, which is not known. The install script adds profile "work" with d2.
  home_.profile("team-7", R"({"device_id":"d1"})");
  // The install script enrols the known device under a profile of its own.
  write_text(home_.path() / "install.sh",
             "d=\"$HOME/Library/Application Support/ostrel/profiles/work\"\n"
             "mkdir -p \"$d\" && printf '%s' '{\"device_id\":\"d2\"}' > \"$d/config.json\"\n");
  write_script(home_.fakes() / "curl", "cat \"$HOME/install.sh\"\n");
  // With d2 known, "work" is chosen over a new team-7 name, and the link runs with --profile work.
  auto task = start([] {}, {"d2"});
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(home_.host_runs(), (std::vector<std::vector<std::string>>{
                                   {"--profile", "work", "link", "connect", "https://127.0.0.1:1/connector"}}));
}

TEST_F(ToolsWait, AFailingInstallScriptIsTheDownloadStepAndNothingFollows) {
  write_text(home_.path() / "tools-present", "");
  // The pipeline's status is that of the shell running the script; its failure
  // text is the output, then standard error.
  write_script(home_.fakes() / "curl", "echo \"echo 'fetching 10%' >&2; echo step one; echo 'disk full' >&2; exit 3\"\n");
  int fetch_aheads = 0;
  auto task = start([&] { ++fetch_aheads; });
  ASSERT_TRUE(task.wait());
  // The detail is the standard output followed by the standard error, joined by newlines.
  EXPECT_EQ(outcome(), (StepError{"download", "step one\nfetching 10%\ndisk full"}));
  // A percent on the install's standard error is still reported before the failure.
  EXPECT_EQ(recorded_.all(), (std::vector<std::string>{"step:download", "percent:10"}));
  EXPECT_TRUE(home_.host_runs().empty());
  // after_success is never called when the download fails.
  EXPECT_EQ(fetch_aheads, 0);
  EXPECT_FALSE(running_.busy.load());
}

TEST_F(ToolsWait, ACancelWhileNoConnectRunsDoesNotReachTheNextOne) {
  write_text(home_.path() / "tools-present", "");
  // Cancelling while no connect runs is not stored for the next one to see.
  ostrel::connect::cancel_running(running_);
  int fetch_aheads = 0;
  auto task = start([&] { ++fetch_aheads; });
  ASSERT_TRUE(task.wait());
  // The host program refuses the link: the connect went all the way.
  EXPECT_EQ(outcome(), (StepError{"approve", "no link"}));
  EXPECT_EQ(recorded_.all(), (std::vector<std::string>{"step:download", "step:approve"}));
  // The link was refused, so no success was reached and there was no fetch-ahead.
  EXPECT_EQ(fetch_aheads, 0);
}

TEST_F(ToolsWait, GivesUpAfterAnHourOfChecks) {
  auto task = start();
  // Each round waits for the connect to sleep and then ends that five-second period.
  for (int i = 0; i < ostrel::connect::kToolsChecks; ++i) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1)) << i;
    clock_->advance(std::chrono::seconds(5));
  }
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(outcome(), (StepError{"tools", ""}));
  // 721 checks means one before the first sleep plus one after each period. The hour of advances
  // implies 720 periods.
  EXPECT_EQ(checks(), 721u);
  // The clock moved exactly one hour in total, which is kToolsChecks periods of five seconds.
  EXPECT_EQ(clock_->now() - fw::async::ManualClock::time_point{}, std::chrono::hours(1));
  EXPECT_EQ(recorded_.all(), std::vector<std::string>{"step:tools"});
}

TEST_F(ToolsWait, ASecondConnectIsBusyAndTheFirstGoesOn) {
  auto task = start();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_TRUE(running_.busy.load());
  Recorded other;
  // The second connect runs on its own while the first sleeps in its tools wait.
  auto second = run([&]() -> asio::awaitable<std::optional<StepError>> {
    auto op = ostrel::connect::connect_this_machine({resources_, "https://127.0.0.1:1", "/nonexistent"}, running_, {}, 7,
                                                     other.reporter(), [] {});
    co_return co_await std::move(op);
  });
  // A connect refused as busy reports nothing and returns at once.
  EXPECT_EQ(second, (StepError{"busy", ""}));
  EXPECT_TRUE(other.all().empty());
  EXPECT_TRUE(running_.busy.load()) << "the refused connect freed the running one's record";
  write_text(home_.path() / "tools-present", "");
  // With the tools now present, the first connect's next check succeeds and it goes on.
  clock_->advance(std::chrono::seconds(5));
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(outcome(), (StepError{"approve", "no link"}));
}

TEST(ClaudeLogin, ArgumentListsOfTheLoginRun) {
  struct Case {
    ostrel::connect::LoginRequest request;
    std::vector<std::string> expected;
  };
  // The request fields are, in order, the --login value, the profile, the --server value and the
  // --ticket value. The profile defaults to "default". --server and --ticket appear only when both
  // are given.
  const Case cases[] = {
      {{std::nullopt, std::nullopt, "s", std::nullopt}, {"--profile", "default", "claude", "login"}},
      {{"u1", "work", std::nullopt, "t"}, {"--profile", "work", "claude", "login", "--login", "u1"}},
      {{"u1", std::nullopt, "s", "t"},
       {"--profile", "default", "claude", "login", "--server", "s", "--ticket", "t", "--login", "u1"}},
  };
  for (const auto& c : cases) {
    TempHome home;
    // The "50%" on standard error yields no percent here: only the two phrase steps are reported.
    home.host("echo 'Downloading Claude Code'; echo '50%' >&2; echo 'visit: https://x'\n");
    ostrel::connect::ClaudeLogin login;
    Recorded recorded;
    auto outcome = run([&]() -> asio::awaitable<std::optional<StepError>> {
      auto op = ostrel::connect::claude_login(login, c.request, recorded.reporter());
      co_return co_await std::move(op);
    });
    EXPECT_EQ(outcome, std::nullopt);
    EXPECT_EQ(home.host_runs(), std::vector<std::vector<std::string>>{c.expected});
    EXPECT_EQ(recorded.all(), (std::vector<std::string>{"step:preparing", "step:browser"}));
    EXPECT_FALSE(login.running.busy.load());
  }
}

TEST(ClaudeLogin, ASecondLoginIsBusyAndLeavesTheRecordAlone) {
  TempHome home;
  home.host("exit 0\n");
  ostrel::connect::ClaudeLogin login;
  // The record is marked busy before the call, as if a login were already running.
  login.running.busy = true;
  Recorded recorded;
  auto outcome = run([&]() -> asio::awaitable<std::optional<StepError>> {
    auto op = ostrel::connect::claude_login(login, {}, recorded.reporter());
    co_return co_await std::move(op);
  });
  EXPECT_EQ(outcome, (StepError{"busy", ""}));
  // A refused login must not clear the busy flag that belongs to the one already running.
  EXPECT_TRUE(login.running.busy.load());
  EXPECT_TRUE(home.host_runs().empty());
}

TEST(ClaudeLogin, ACancelWhileNoLoginRunsDoesNotReachTheNextOne) {
  TempHome home;
  home.host("echo 'Opening browser'\n");
  ostrel::connect::ClaudeLogin login;
  ostrel::connect::cancel_running(login.running);
  Recorded recorded;
  auto outcome = run([&]() -> asio::awaitable<std::optional<StepError>> {
    auto op = ostrel::connect::claude_login(login, {}, recorded.reporter());
    co_return co_await std::move(op);
  });
  // The cancel sent before the login does not carry over, so the login runs to completion with
  // exit status 0.
  EXPECT_EQ(outcome, std::nullopt);
  EXPECT_EQ(recorded.all(), std::vector<std::string>{"step:browser"});
  EXPECT_FALSE(login.running.busy.load());
}

TEST(ShortHostRuns, TheHostProgramReadsNoInput) {
  // A host program that reads its standard input finds it at its end at once.
  TempHome home;
  // cat ends only when its input ends. Standard error becomes the error message.
  home.host("cat > \"$HOME/input\"; printf 'read %s bytes' \"$(wc -c < \"$HOME/input\")\" >&2; exit 1\n");
  // within gives up after sixty seconds and returns an empty optional, so a run left waiting on
  // input fails instead of hanging.
  auto logout = within(std::chrono::seconds(60), [] { return ostrel::connect::claude_logout("u1", "work"); });
  ASSERT_TRUE(logout.has_value()) << "the logout did not end";
  ASSERT_FALSE(logout->ok());
  EXPECT_EQ(logout->error().message, "read 0 bytes");
  auto disconnect = within(std::chrono::seconds(60), [] { return ostrel::connect::disconnect_this_machine(); });
  ASSERT_TRUE(disconnect.has_value()) << "the disconnect did not end";
  ASSERT_FALSE(disconnect->ok());
  EXPECT_EQ(disconnect->error().message, "read 0 bytes");
}

TEST(ShortHostRuns, DisconnectStopsAtTheFirstRunThatCannotStart) {
  // The host program goes away during the unlink: the best-effort runs after
  // it cannot start, and that is reported, unlike their exit status.
  struct Case {
    std::string what;
    std::string body;
    std::size_t runs;
  };
  // The disconnect first runs "link disconnect" and then a run whose second argument is
  // "no-auto-connect". Removing the host program stops the sequence at the next run, which cannot
  // start.
  const Case cases[] = {
      {"gone after the unlink", "[ \"$1\" = link ] && [ \"$2\" = disconnect ] && rm \"$0\"\nexit 0\n", 1},
      {"gone after no-auto-connect", "[ \"$2\" = no-auto-connect ] && rm \"$0\"\nexit 0\n", 2},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.host(c.body);
    auto disconnect = run([&]() -> asio::awaitable<fw::Result<void>> {
      auto op = ostrel::connect::disconnect_this_machine();
      co_return co_await std::move(op);
    });
    ASSERT_FALSE(disconnect.ok()) << c.what;
    EXPECT_EQ(disconnect.error().message, "No such file or directory") << c.what;
    // The run count shows how far the sequence got: a run that failed to start is not counted.
    EXPECT_EQ(home.host_runs().size(), c.runs) << c.what;
  }
}

TEST(ShortHostRuns, MissingHostProgramFailsEveryCommandAtItsStart) {
  TempHome home;
  ostrel::connect::ClaudeLogin login;
  Recorded recorded;
  auto login_outcome = run([&]() -> asio::awaitable<std::optional<StepError>> {
    auto op = ostrel::connect::claude_login(login, {}, recorded.reporter());
    co_return co_await std::move(op);
  });
  // The login reports the failed start as its "login" step, with the system error text as the
  // detail.
  EXPECT_EQ(login_outcome, (StepError{"login", "No such file or directory"}));
  auto logout = run([&]() -> asio::awaitable<fw::Result<void>> {
    auto op = ostrel::connect::claude_logout("u1", std::nullopt);
    co_return co_await std::move(op);
  });
  ASSERT_FALSE(logout.ok());
  EXPECT_EQ(logout.error().message, "No such file or directory");
  auto disconnect = run([&]() -> asio::awaitable<fw::Result<void>> {
    auto op = ostrel::connect::disconnect_this_machine();
    co_return co_await std::move(op);
  });
  ASSERT_FALSE(disconnect.ok());
  EXPECT_EQ(disconnect.error().message, "No such file or directory");
}

}  // namespace

// gtest takes ownership of the environment and runs its setup before any test.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new connect_test::ChildPathEnvironment);
  return RUN_ALL_TESTS();
}
