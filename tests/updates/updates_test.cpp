// The update check, status, install and restart in process: a headless app
// with the self-updater plugin, a local HTTPS server with packages signed by
// the minisign CLI, and a manual clock for the periodic task and the waiter.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <ctime>
#include <mutex>
#include <thread>

#include "context/app_context.hpp"
#include "framework/async/runtime.hpp"
#include "framework/headless/runtime.hpp"
#include "framework/plugins/updater_plugin.hpp"
#include "src/connect/running.hpp"
#include "src/updates/check.hpp"
#include "src/updates/restart.hpp"
#include "src/updates/status.hpp"
#include "tests/updates/support.hpp"

namespace {

using namespace update_test;
using updates::UpdateStatus;
using fw::plugins::updater::kQuoteLimit;
using nlohmann::json;
using namespace std::chrono_literals;

// Upper bound for every wait in these tests (setup done, events, the end of the loop), so a hang
// fails the test after 20 s instead of blocking the suite.
constexpr auto kWait = std::chrono::seconds(20);

// Each test gets its own manual-clock async runtime and a temporary root holding the app directory
// and the data directory. The HTTPS server, its site directory and the trusted test CA are shared
// by the whole suite.
class UpdatesTest : public ::testing::Test {
 public:
  // Built once per suite and kept behind raw pointers so the order is explicit: trust first, then
  // the site directory, then the server that serves it.
  static void SetUpTestSuite() {
    trust_ = new test_support::TrustTestCa();
    site_ = new TempDir();
    fs::create_directories(*site_ / "site");
    server_ = new HttpsServer(*site_ / "site");
  }
  // Reverse of the set-up order: the server goes before the directory it serves, and trust goes
  // last.
  static void TearDownTestSuite() {
    delete server_;
    delete site_;
    delete trust_;
  }

  void SetUp() override {
    // With a manual clock, the sleeps of the periodic task and the waiter end only when a test
    // calls advance, so their deadlines can be checked exactly.
    clock_ = std::make_shared<fw::async::ManualClock>();
    fw::async::RuntimeOptions options;
    options.clock = clock_;
    // install_runtime hands back the runtime it replaced; TearDown puts that one back.
    old_runtime_ = fw::async::install_runtime(std::make_shared<fw::async::Runtime>(options));
    // Points the app data directory at root_/data, which is where marker() looks and what the
    // snapshots skip.
    data_env_.emplace("XDG_DATA_HOME", (root_ / "data").string());
    // The installed program reads "old program", so a test can tell whether an install replaced
    // it; owner_all makes it executable.
    write_file(app_dir() / "ostrel", "old program");
    fs::permissions(app_dir() / "ostrel", fs::perms::owner_all);
    write_file(app_dir() / "tmux", "tmux");
    write_file(app_dir() / "app-directory", "stamp");
  }

  // Exits the app and joins its loop before the runtime is swapped back. When loop_ended has
  // already joined the loop it also resets app_, so the thread is never joined twice.
  void TearDown() override {
    if (app_) {
      app_->exit(0);
      loop_.join();
    }
    // Ends every task of this test (waiters, periodic checks) with its runtime.
    auto mine = fw::async::install_runtime(old_runtime_);
    if (mine) mine->shutdown();
  }

  // Starts the app; window "main" is created visible or hidden.
  void start(bool visible, std::string endpoint = "", bool manage_updates = true) {
    // The default endpoint is the suite server's manifest.
    if (endpoint.empty()) endpoint = server_->url("/latest.json");
    runtime_ = fw::headless::make_runtime(fw::headless::Options{1.0, std::nullopt, false});
    fw::Builder builder;
    builder.runtime(runtime_);
    // The plugin gets transfers_ here, so a case that wants kQuickLimits must set it before start,
    // which its arrange step does.
    builder.plugin(std::make_shared<fw::plugins::UpdaterPlugin>(app_dir() / "ostrel", transfers_));
    // Passing false leaves the Updates record unmanaged; ALostInstallTaskIsRestartFailed relies on
    // that.
    if (manage_updates) builder.manage<updates::Updates>();
    builder.manage<ostrel::connect::Running>();
    builder.launch_args({});
    builder.restart_executable(app_dir() / "ostrel");
    // Whether "main" starts visible decides what happens to a ready update: while hidden it
    // installs at once, while visible a waiter keeps looking.
    builder.setup([visible](fw::App& app) -> fw::Result<void> {
      auto window = fw::WebviewWindowBuilder(app, "main", fw::WebviewUrl::app("index.html")).visible(visible).build();
      if (!window) return window.error();
      return {};
    });
    auto context = context::build_app_context(context::AssetTable());
    // The plugin configuration is the endpoint plus the test public key in config form, so
    // packages signed with test_key() verify.
    context.config.plugins["updater"] = json{{"endpoints", {endpoint}}, {"pubkey", test_key().config_form()}};
    auto app = builder.build(std::move(context));
    // An ASSERT inside a helper only returns from start; the test records the failure but its own
    // body keeps running.
    ASSERT_TRUE(app.ok()) << app.error().message;
    app_.emplace(*app);
    // Records only "update-status" events. For each one it also notes whether check_running was
    // still set at emission, reading the flag before taking mutex_.
    app_->observe(fw::AppObserver{[this](const std::string& event, const fw::EventTarget&, const json& payload) {
                                    if (event != "update-status") return;
                                    const bool held = app_->state<updates::Updates>().check_running.load();
                                    std::lock_guard lock(mutex_);
                                    events_.push_back(payload.dump());
                                    held_at_event_.push_back(held);
                                    changed_.notify_all();
                                  },
                                  {}});
    // The promise lives in a shared_ptr so the callback's copy keeps it alive however long the
    // callback is held.
    auto ready = std::make_shared<std::promise<void>>();
    app_->when_setup_done([ready] { ready->set_value(); });
    // run_return blocks until the app exits; its value is kept so restart tests can compare it
    // with kRestartExitCode.
    loop_ = std::thread([this] { exit_code_ = app_->run_return(); });
    // Tests start checking only after setup is done, so window "main" already exists.
    ASSERT_EQ(ready->get_future().wait_for(kWait), std::future_status::ready);
  }

  fs::path app_dir() const { return root_ / "Ostrel"; }
  // The names beside and inside the app directory (the app data directory
  // beside it aside).
  std::set<std::string> snapshot_names() const {
    // The top-level names of root_ (data left out) plus the direct children of the app directory,
    // prefixed with its name.
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(root_))
      if (e.path().filename() != "data") names.insert(e.path().filename().string());
    for (auto& e : fs::directory_iterator(app_dir())) names.insert("Ostrel/" + e.path().filename().string());
    return names;
  }
  // Every file beside and below the app directory with its bytes (the app
  // data directory aside).
  std::map<std::string, std::string> snapshot_files() const {
    std::map<std::string, std::string> out;
    // Recursive walk of root_. The data directory is skipped only at depth 0, and its contents are
    // never entered thanks to disable_recursion_pending. Directories map to an empty string and
    // files to their bytes, so any change of contents shows up.
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == "data" && it.depth() == 0) {
        it.disable_recursion_pending();
        continue;
      }
      out[it->path().lexically_relative(root_).string()] = it->is_regular_file() ? read_file(it->path()) : "";
    }
    return out;
  }
  // The restart-intent file sits under XDG_DATA_HOME, which SetUp set to root_/data.
  fs::path marker() const { return root_ / "data" / "com.ostrelhq.desktop" / "start-hidden"; }
  const fw::App& app() const { return *app_; }

  // Publishes `version` with a package of `files` and the stamp of
  // `holds` (default: `version`); `package_path` is where the manifest says
  // it is.
  void publish(const std::string& version, const std::map<std::string, std::string>& files,
               const std::string& package_path = "/package.tar.gz", bool sign_with_test_key = true,
               std::string holds = "") {
    // The package is always written to /package.tar.gz at the server root. package_path changes
    // only the URL in the manifest, so "/gone.tar.gz" names a file that does not exist.
    TempDir content;
    // The stamp normally carries the published version; passing another `holds` yields a package
    // that is correctly signed but claims a different version.
    write_file(content / "app-directory", stamp_text(holds.empty() ? version : holds));
    for (const auto& [name, text] : files) {
      write_file(content / name, text);
      // Only the program entry is made executable.
      if (name == "ostrel") fs::permissions(content / name, fs::perms::owner_all);
    }
    make_package(content.path(), server_->root() / "package.tar.gz");
    TempDir keys;
    // With sign_with_test_key false, a fresh key is made in a temporary directory, so the
    // signature is valid but not for the configured public key.
    std::string signature =
        sign(server_->root() / "package.tar.gz", sign_with_test_key ? test_key() : make_key(keys.path(), "other"));
    // The manifest is written last, after the package and signature exist.
    write_file(server_->root() / "latest.json", manifest(version, server_->url(package_path), signature));
  }
  // 0.1.174 is one above 0.1.173, which the no_newer_version row shows to be the running version.
  // marker_text shows which package was installed.
  void publish_newer(const std::string& marker_text = "1") {
    publish("0.1.174", {{"ostrel", "new program"}, {"tmux", "tmux"}, {"marker", marker_text}});
  }

  // Runs one full check on the calling thread and returns its final status.
  UpdateStatus check() { return fw::async::runtime().block_on(updates::run_update_check(*app_)); }

  // Returns a copy taken under the lock, because the observer appends from the app's side.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // For each event: whether `check_running` was still set when it went out.
  std::vector<bool> held_at_event() {
    std::lock_guard lock(mutex_);
    return held_at_event_;
  }
  // Waits until `count` events have been seen.
  bool wait_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups; the result is false if `count` events have
    // not arrived within kWait.
    return changed_.wait_for(lock, kWait, [&] { return events_.size() >= count; });
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
    held_at_event_.clear();
  }
  // pending is read under pending_lock, the same lock that guards it in the Updates record.
  bool pending() {
    auto& record = app_->state<updates::Updates>();
    std::lock_guard lock(record.pending_lock);
    return record.pending != nullptr;
  }
  // Waits until the loop has ended (a restart ends it).
  bool loop_ended() {
    auto done = std::async(std::launch::async, [this] { loop_.join(); });
    bool ended = done.wait_for(kWait) == std::future_status::ready;
    if (ended) app_.reset();
    return ended;
  }

  static inline test_support::TrustTestCa* trust_ = nullptr;
  static inline TempDir* site_ = nullptr;
  static inline HttpsServer* server_ = nullptr;

  TempDir temp_;
  // Initialised from temp_, which is declared above it; the member order matters.
  fs::path root_ = temp_.path();
  // Set in SetUp rather than at construction.
  std::optional<test_support::ScopedEnv> data_env_;
  std::shared_ptr<fw::async::ManualClock> clock_;
  std::shared_ptr<fw::async::Runtime> old_runtime_;
  std::shared_ptr<fw::headless::HeadlessRuntime> runtime_;
  std::optional<fw::App> app_;
  std::thread loop_;
  int exit_code_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<bool> held_at_event_;
  // Default limits; a case may overwrite them before start.
  fw::plugins::UpdaterTransfers transfers_;
};

// Limits short enough that a test of a slow peer ends within seconds.
const fw::plugins::UpdaterTransfers kQuickLimits{
    {std::chrono::milliseconds(5000), std::chrono::milliseconds(1000), 1, std::chrono::seconds(60)},
    {std::chrono::milliseconds(5000), std::chrono::milliseconds(0), 500, std::chrono::seconds(1)}};

// Expected payloads are compared as text with payload.dump(). nlohmann::json's default object
// keeps keys sorted, so "state" always precedes "version".
const std::string kChecking = R"({"state":"checking"})";
const std::string kLatest = R"({"state":"latest"})";
const std::string kFailed = R"({"state":"failed"})";
const std::string kDownloading = R"({"state":"downloading","version":"0.1.174"})";
const std::string kReady = R"({"state":"ready","version":"0.1.174"})";

// Counts exact matches, used both for request paths and for event lines.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// ------------------------------------------------------------ the check

struct FlowCase {
  // Also serves as the generated test name and as the gtest printout.
  const char* name;
  std::function<void(UpdatesTest&)> arrange;
  // Any other value is a path on the suite server.
  std::string endpoint_path;  // empty: /latest.json; "http:" for a plain http endpoint
  // The exact sequence of update-status payloads expected from the check.
  std::vector<std::string> events;
  // Serialized status expected both from the check and from get_update_status afterwards.
  std::string final_status;
  // True: standard error must be exactly one line starting with "ostrel: update failed: ". False:
  // nothing starting with "ostrel:" may appear.
  bool failure_line;
  // Whether a downloaded update should remain pending after the check.
  bool pending;
  std::string never_shown = "";  // a text that stays out of standard error
};

// Prints just the name instead of the raw bytes of a struct holding a std::function.
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

class CheckFlowTest : public UpdatesTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(CheckFlowTest, EmitsItsEventsInOrder) {
  const FlowCase& c = GetParam();
  c.arrange(*this);
  std::string endpoint = c.endpoint_path == "http:" ? "http://127.0.0.1:1/latest.json"
                         : c.endpoint_path.empty()  ? ""
                                                    : server_->url(c.endpoint_path);
  start(/*visible=*/true, endpoint);
  ::testing::internal::CaptureStderr();
  // Real wall time, taken from steady_clock rather than the manual clock.
  const auto started = std::chrono::steady_clock::now();
  UpdateStatus status = check();
  const auto took = std::chrono::steady_clock::now() - started;
  std::string err = ::testing::internal::GetCapturedStderr();

  // Slow peers are ended by the limits: well before they would finish.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(events(), c.events);
  // The final status goes out before the flag is released: a check starting
  // in between would find the flag clear and overwrite it with "checking".
  EXPECT_EQ(held_at_event(), std::vector<bool>(c.events.size(), true));
  if (!c.never_shown.empty()) {
    EXPECT_EQ(err.find(c.never_shown), std::string::npos) << err;
  }
  // The returned status and the stored status must agree.
  EXPECT_EQ(updates::serialize_update_status(status), c.final_status);
  EXPECT_EQ(updates::serialize_update_status(updates::get_update_status(app())), c.final_status);
  EXPECT_EQ(pending(), c.pending);
  // Every path, success or failure, must release the flag by the end.
  EXPECT_FALSE(app().state<updates::Updates>().check_running.load());
  if (c.failure_line) {
    // rfind(prefix, 0) == 0 is a prefix test. Exactly one '\n' means one line, so peer text with a
    // raw newline would break it.
    EXPECT_EQ(err.rfind("ostrel: update failed: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  } else {
    EXPECT_EQ(err.find("ostrel:"), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckFlowTest,
    ::testing::Values(
        FlowCase{"no_newer_version", [](UpdatesTest& t) { t.publish("0.1.173", {{"ostrel", "same"}}); }, "",
                 {kChecking, kLatest}, kLatest, false, false},
        FlowCase{"older_version_is_no_downgrade", [](UpdatesTest& t) { t.publish("0.1.9", {{"ostrel", "old"}}); }, "",
                 {kChecking, kLatest}, kLatest, false, false},
        FlowCase{"update_found_and_downloaded", [](UpdatesTest& t) { t.publish_newer(); }, "",
                 {kChecking, kDownloading, kReady}, kReady, false, true},
        FlowCase{"updater_cannot_be_built", [](UpdatesTest&) {}, "http:", {kChecking, kFailed}, kFailed, true, false},
        FlowCase{"manifest_missing", [](UpdatesTest&) {}, "/nowhere.json", {kChecking, kFailed}, kFailed, true, false},
        FlowCase{"signature_from_another_key",
                 [](UpdatesTest& t) {
                   // Validly signed, but with a key other than the configured one, so verification
                   // must fail after the download starts.
                   t.publish("0.1.174", {{"ostrel", "new"}}, "/package.tar.gz", /*sign_with_test_key=*/false);
                 },
                 "", {kChecking, kDownloading, kFailed}, kFailed, true, false},
        FlowCase{"package_missing",
                 [](UpdatesTest& t) { t.publish("0.1.174", {{"ostrel", "new"}}, "/gone.tar.gz"); }, "",
                 {kChecking, kDownloading, kFailed}, kFailed, true, false},
        FlowCase{"package_of_the_running_version",
                 [](UpdatesTest& t) { t.publish("0.1.174", {{"ostrel", "same"}}, "/package.tar.gz", true, "0.1.173"); },
                 "", {kChecking, kDownloading, kFailed}, kFailed, true, false},
        FlowCase{"package_of_an_older_version",
                 [](UpdatesTest& t) { t.publish("0.1.174", {{"ostrel", "old"}}, "/package.tar.gz", true, "0.1.9"); },
                 "", {kChecking, kDownloading, kFailed}, kFailed, true, false},
        FlowCase{"manifest_trickling",
                 [](UpdatesTest& t) {
                   // Set before start, because the plugin receives transfers_ there.
                   t.transfers_ = kQuickLimits;
                   t.publish("0.1.174", {{"ostrel", "new"}});
                 },
                 "/trickle/latest.json", {kChecking, kFailed}, kFailed, true, false},
        FlowCase{"package_trickling",
                 [](UpdatesTest& t) {
                   t.transfers_ = kQuickLimits;
                   t.publish("0.1.174", {{"ostrel", "new"}}, "/trickle/package.tar.gz");
                 },
                 "", {kChecking, kDownloading, kFailed}, kFailed, true, false},
        FlowCase{"package_url_with_a_signed_query",
                 [](UpdatesTest& t) { t.publish("0.1.174", {{"ostrel", "new"}}, "/gone.tar.gz?token=SECRET#SECRET"); },
                 "", {kChecking, kDownloading, kFailed}, kFailed, true, false, "SECRET"},
        FlowCase{"manifest_key_with_a_line_break",
                 [](UpdatesTest&) {
                   // The JSON key holds an escaped newline. never_shown checks that a raw newline
                   // followed by "ostrel: forged" never reaches standard error as a second line.
                   write_file(UpdatesTest::server_->root() / "latest.json",
                              R"({"version":"0.1.174","x\nostrel: forged":1,"platforms":{}})");
                 },
                 "", {kChecking, kFailed}, kFailed, true, false, "\nostrel: forged"},
        // Only an excerpt of what the peer wrote reaches the line.
        FlowCase{"manifest_with_a_number_of_50000_digits",
                 [](UpdatesTest&) {
                   // never_shown is kQuoteLimit + 1 sevens: a run of even one seven more than the
                   // limit would mean the number was not cut short.
                   write_file(UpdatesTest::server_->root() / "latest.json",
                              R"({"version":"0.1.174","n":)" + std::string(50000, '7') + R"(,"platforms":{}})");
                 },
                 "", {kChecking, kFailed}, kFailed, true, false, std::string(kQuoteLimit + 1, '7')}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

TEST_F(UpdatesTest, ASignedPackageHoldingAnotherVersionIsNeverInstalled) {
  // Hidden, as after a start at login: a ready update would install at once.
  start(/*visible=*/false);
  // Tries both the running version and an older one inside the same signed 0.1.174 package.
  for (const std::string holds : {"0.1.173", "0.1.9"}) {
    publish("0.1.174", {{"ostrel", "new program"}}, "/package.tar.gz", true, holds);
    const auto before = snapshot_files();
    // The request count proves the package really was fetched, once per check, so the refusal
    // comes from its contents.
    const auto fetched = count_of(server_->requests(), "/package.tar.gz");
    clear_events();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(updates::serialize_update_status(check()), kFailed) << holds;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ostrel: update failed: the package holds version " + holds + ", not 0.1.174\n");
    EXPECT_EQ(events(), (std::vector<std::string>{kChecking, kDownloading, kFailed})) << holds;
    EXPECT_EQ(count_of(server_->requests(), "/package.tar.gz"), fetched + 1) << holds;
    EXPECT_FALSE(pending()) << holds;
    // Nothing beside or inside the app directory may change, no restart marker may be left, and no
    // restart may be requested.
    EXPECT_EQ(snapshot_files(), before) << holds;
    EXPECT_FALSE(fs::exists(marker())) << holds;
    EXPECT_FALSE(app().restart_requested()) << holds;
  }
}

TEST_F(UpdatesTest, ACheckWhileReadyAnswersReadyAndContactsNothing) {
  publish_newer();
  start(/*visible=*/true);
  ASSERT_EQ(updates::serialize_update_status(check()), kReady);
  // From here on the second check may not reach the server or emit events.
  const auto requests = server_->requests().size();
  clear_events();

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(updates::serialize_update_status(check()), kReady);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(server_->requests().size(), requests);
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(app().state<updates::Updates>().check_running.load());
}

TEST_F(UpdatesTest, ASecondCheckDuringARunningOneAnswersAtOnce) {
  // The package path goes through "/held/", so the first check stops at the download until
  // release_one.
  publish("0.1.174", {{"ostrel", "new"}}, "/held/package.tar.gz");
  start(/*visible=*/true);
  const auto before = count_of(server_->requests(), "/latest.json");
  auto first = std::async(std::launch::async, [this] { return check(); });
  ASSERT_TRUE(wait_events(2));  // checking, downloading: the package request is held
  ASSERT_EQ(events()[1], kDownloading);

  // Three more checks while the first is held each return downloading at once, and none adds an
  // event.
  std::vector<UpdateStatus> others(3);
  for (auto& other : others) other = check();
  for (const auto& other : others) EXPECT_EQ(updates::serialize_update_status(other), kDownloading);
  EXPECT_EQ(events().size(), 2u);

  server_->release_one();
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(updates::serialize_update_status(first.get()), kReady);
  EXPECT_EQ(events(), (std::vector<std::string>{kChecking, kDownloading, kReady}));
  // Only the held check read the manifest.
  EXPECT_EQ(count_of(server_->requests(), "/latest.json"), before + 1);
}

TEST_F(UpdatesTest, ConcurrentChecksRunOneCheck) {
  publish("0.1.173", {{"ostrel", "same"}});
  start(/*visible=*/true);
  const auto before = count_of(server_->requests(), "/latest.json");
  std::vector<std::future<UpdateStatus>> checks;
  for (int i = 0; i < 4; ++i) checks.push_back(std::async(std::launch::async, [this] { return check(); }));
  for (auto& c : checks) ASSERT_EQ(c.wait_for(kWait), std::future_status::ready);
  // However the checks interleaved, each one that ran asked the endpoint once
  // and emitted checking then latest; none ran beside another.
  const auto ran = count_of(server_->requests(), "/latest.json") - before;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < ran; ++i) {
    expected.push_back(kChecking);
    expected.push_back(kLatest);
  }
  // At least one of the four checks must have run; the rest may have answered at once.
  EXPECT_GE(ran, 1u);
  EXPECT_EQ(events(), expected);
}

TEST_F(UpdatesTest, ThePeriodicTaskChecksAtOnceThenSixHoursAfterEachEnd) {
  publish("0.1.173", {{"ostrel", "same"}});
  start(/*visible=*/true);
  // The periodic task checks at once, then sleeps.
  fw::async::spawn([app = app()]() { return updates::check_updates_periodically(app); });
  ASSERT_TRUE(wait_events(2));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // 21600 s is six hours, counted from the moment the first check ended.
  EXPECT_EQ(clock_->next_deadline(), clock_->now() + std::chrono::seconds(21600));

  // One second short of the deadline: still one sleeper and still only the first two events.
  clock_->advance(std::chrono::seconds(21599));
  EXPECT_EQ(clock_->sleepers(), 1u);
  EXPECT_EQ(events().size(), 2u);
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_events(4));
  EXPECT_EQ(events(), (std::vector<std::string>{kChecking, kLatest, kChecking, kLatest}));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // The next deadline is again six hours, this time from the end of the second check.
  EXPECT_EQ(clock_->next_deadline(), clock_->now() + std::chrono::seconds(21600));
}

// ------------------------------------------------------------ install and restart

TEST_F(UpdatesTest, RestartToUpdateRefusesWithoutAPendingUpdateOrDuringAConnect) {
  publish_newer();
  start(/*visible=*/true);
  // nullopt means the restart proceeds; any other value is the reason for refusing.
  auto restart = [this] { return fw::async::runtime().block_on(updates::restart_to_update(*app_)); };

  // Before any check there is nothing pending, the status stays idle and no marker is written.
  EXPECT_EQ(restart(), std::optional<std::string>("no-update"));
  EXPECT_EQ(updates::serialize_update_status(updates::get_update_status(app())), R"({"state":"idle"})");
  EXPECT_FALSE(fs::exists(marker()));

  auto& running = app().state<ostrel::connect::Running>();
  // A running connect blocks a restart both before and after an update is ready; the pending
  // update and the old program are kept.
  running.busy.store(true);
  EXPECT_EQ(restart(), std::optional<std::string>("connecting"));
  ASSERT_EQ(updates::serialize_update_status(check()), kReady);
  EXPECT_EQ(restart(), std::optional<std::string>("connecting"));
  EXPECT_TRUE(pending());
  EXPECT_EQ(read_file(app_dir() / "ostrel"), "old program");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(app().restart_requested());
}

TEST_F(UpdatesTest, RestartToUpdateInstallsLeavesAVisibleMarkerAndRestarts) {
  publish_newer("requested");
  start(/*visible=*/true);
  ASSERT_EQ(updates::serialize_update_status(check()), kReady);
  ::testing::internal::CaptureStderr();
  auto answer = fw::async::runtime().block_on(updates::restart_to_update(*app_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(answer, std::nullopt);
  // The marker file inside the app directory comes from the package, which shows the new files are
  // in place.
  EXPECT_EQ(read_file(app_dir() / "marker"), "requested");
  EXPECT_EQ(read_file(app_dir() / "ostrel"), "new program");
  std::string text = read_file(marker());
  // The intent file holds "visible\n" followed by Unix seconds; substr(8) skips those eight
  // characters, and the time must be within 5 s of now.
  ASSERT_EQ(text.rfind("visible\n", 0), 0u) << text;
  EXPECT_LE(std::abs(std::stoll(text.substr(8)) - static_cast<long long>(std::time(nullptr))), 5);
  EXPECT_FALSE(pending());
  EXPECT_TRUE(app().restart_requested());
  ASSERT_TRUE(loop_ended());
  EXPECT_EQ(exit_code_, fw::kRestartExitCode);
}

TEST_F(UpdatesTest, AFailedInstallRemovesItsMarkerAndTheNextCheckDownloadsAgain) {
  // Signed and downloaded, but without the program: the install refuses it.
  publish("0.1.174", {{"tmux", "tmux"}});
  start(/*visible=*/true);
  ASSERT_EQ(updates::serialize_update_status(check()), kReady);
  clear_events();
  // Names only, taken before the install so leftovers from the failed attempt would show.
  const auto before = snapshot_names();

  ::testing::internal::CaptureStderr();
  auto answer = fw::async::runtime().block_on(updates::restart_to_update(*app_));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, std::optional<std::string>("install-failed"));
  EXPECT_EQ(err.rfind("ostrel: installing the update failed: ", 0), 0u) << err;
  EXPECT_EQ(events(), std::vector<std::string>{R"({"state":"install-failed"})"});
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(pending());
  EXPECT_EQ(snapshot_names(), before);
  EXPECT_EQ(read_file(app_dir() / "ostrel"), "old program");
  EXPECT_FALSE(app().restart_requested());
  // The failed install also dropped the pending update, so a second restart reports nothing to
  // install.
  EXPECT_EQ(fw::async::runtime().block_on(updates::restart_to_update(*app_)), std::optional<std::string>("no-update"));

  // After the failure, the next check downloads the package again instead of reusing it.
  const auto fetched = count_of(server_->requests(), "/package.tar.gz");
  publish_newer();
  clear_events();
  EXPECT_EQ(updates::serialize_update_status(check()), kReady);
  EXPECT_EQ(events(), (std::vector<std::string>{kChecking, kDownloading, kReady}));
  EXPECT_EQ(count_of(server_->requests(), "/package.tar.gz"), fetched + 1);
  EXPECT_TRUE(pending());
}

TEST_F(UpdatesTest, ALostInstallTaskIsRestartFailed) {
  // Without the update record the install task stops at its first step.
  start(/*visible=*/true, "", /*manage_updates=*/false);
  ::testing::internal::CaptureStderr();
  // Without the Updates record, the answer is restart-failed and the panic message goes to
  // standard error.
  auto answer = fw::async::runtime().block_on(updates::restart_to_update(*app_));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, std::optional<std::string>("restart-failed"));
  EXPECT_NE(err.find("ostrel: updating the app failed: blocking task panicked: "), std::string::npos) << err;
  EXPECT_EQ(read_file(app_dir() / "ostrel"), "old program");
  EXPECT_FALSE(app().restart_requested());
}

TEST_F(UpdatesTest, AMarkerThatCannotBeWrittenDoesNotStopTheInstall) {
  publish_newer();
  // A file where the app data directory should be.
  write_file(root_ / "data" / "com.ostrelhq.desktop", "not a directory");
  start(/*visible=*/true);
  ASSERT_EQ(updates::serialize_update_status(check()), kReady);
  ::testing::internal::CaptureStderr();
  auto answer = fw::async::runtime().block_on(updates::restart_to_update(*app_));
  std::string err = ::testing::internal::GetCapturedStderr();
  // Saving the intent fails with a logged line, yet the install and restart still go ahead.
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(err.rfind("ostrel: could not save the update restart intent: ", 0), 0u) << err;
  EXPECT_EQ(read_file(app_dir() / "ostrel"), "new program");
  EXPECT_TRUE(app().restart_requested());
}

TEST_F(UpdatesTest, AnUpdateReadyWhileHiddenIsInstalledAtOnceAndComesBackHidden) {
  publish_newer("hidden");
  start(/*visible=*/false);
  // Ready while hidden: the install and restart follow the check without any further call.
  ASSERT_EQ(updates::serialize_update_status(check()), kReady);
  ASSERT_TRUE(loop_ended());
  EXPECT_EQ(exit_code_, fw::kRestartExitCode);
  EXPECT_EQ(read_file(app_dir() / "marker"), "hidden");
  // The intent records "hidden", so the app comes back hidden.
  EXPECT_EQ(read_file(marker()).rfind("hidden\n", 0), 0u);
}

TEST_F(UpdatesTest, TheWaiterWaitsWhileVisibleOrConnectingAndLooksAgainEveryHalfMinute) {
  publish_newer("waited");
  start(/*visible=*/true);
  auto& running = app().state<ostrel::connect::Running>();
  ASSERT_EQ(updates::serialize_update_status(check()), kReady);
  // While the window is visible, the waiter sleeps for 30 s at a time.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));  // the waiter: the window is visible
  EXPECT_EQ(clock_->next_deadline(), clock_->now() + std::chrono::seconds(30));

  // Hidden but busy with a connect: after 30 s the waiter sleeps again and installs nothing.
  running.busy.store(true);
  ASSERT_TRUE(app().get_window("main")->hide());
  clock_->advance(std::chrono::seconds(30));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));  // hidden, but a connect runs
  EXPECT_EQ(read_file(app_dir() / "ostrel"), "old program");
  EXPECT_FALSE(app().restart_requested());

  // Neither visible nor connecting: the next look installs and restarts, and the intent says
  // hidden.
  running.busy.store(false);
  clock_->advance(std::chrono::seconds(30));
  ASSERT_TRUE(loop_ended());
  EXPECT_EQ(read_file(app_dir() / "marker"), "waited");
  EXPECT_EQ(read_file(marker()).rfind("hidden\n", 0), 0u);
}

}  // namespace
