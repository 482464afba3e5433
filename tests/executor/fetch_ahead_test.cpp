/*
 * Tests executor::fetch_ahead and fetch_ahead_periodically against a temporary home holding
 * profile files and a scripted host command. Each test runs the fetch on a runtime, then checks
 * which host command lines ran, the JSON statuses announced in order, and the executor's status
 * and busy flag. Announced gathers statuses from the announcer callback and lets the test thread
 * block until enough have arrived. A Gate holds the host script partway through a run, so a test
 * can see intermediate statuses or move a ManualClock before the run ends.
 */
#include "src/executor/fetch_ahead.hpp"

#include <condition_variable>
#include <mutex>

#include "src/connect/profiles.hpp"
#include "tests/connect/fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace connect_test;
using executor::Executor;
using executor::ExecutorStatus;

// Every announced status, in order, with a way to wait for the next ones.
struct Announced {
  // The announcer can run on runtime threads while the test thread reads, so every access to
  // statuses takes this lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> statuses;

  // The callback captures this, so each Announced must outlive the fetch that uses it; here both
  // live on the same stack frame.
  executor::StatusAnnouncer announcer() {
    return [this](const std::string& json) {
      std::lock_guard lock(mutex);
      statuses.push_back(json);
      changed.notify_all();
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  // The predicate is checked before waiting, so statuses that arrived earlier still count. After
  // 30 seconds it returns false, and a hung fetch fails its ASSERT instead of hanging the suite.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return statuses.size() >= count; });
  }
};

// percent is null because this status is announced before the host has printed any figure.
const std::string kFetching = R"({"state":"fetching","percent":null})";
const std::string kReady = R"({"state":"ready"})";
const std::string kFailed = R"({"state":"failed"})";

// `text` followed by white space up to `size` bytes.
std::string padded(std::string text, std::size_t size) {
  // Callers pass a size larger than the text, so this only appends spaces. The JSON stays valid
  // while the file reaches exactly the requested byte count.
  text.resize(size, ' ');
  return text;
}

void fetch_once(Executor& executor, Announced& announced) {
  run([&]() -> asio::awaitable<bool> {
    auto op = executor::fetch_ahead(executor, announced.announcer());
    co_await std::move(op);
    co_return true;
  });
}

TEST(FetchAhead, TheSmallestNamedEnrolledProfileInstalls) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> profiles;  // name, config
    std::string expected;
  };
  // Names are compared as strings and device ids play no part: "team-10" sorts before "team-9"
  // because '1' < '9'. A config without a string device_id is not enrolled, so "b" wins over the
  // unenrolled "a".
  const Case cases[] = {
      {{{"default", R"({"device_id":"d1"})"}, {"work", R"({"device_id":"d2"})"}}, "default"},
      {{{"team-9", R"({"device_id":"b"})"}, {"team-10", R"({"device_id":"a"})"}}, "team-10"},
      {{{"team-9", R"({"device_id":"a"})"}, {"team-10", R"({"device_id":"b"})"}}, "team-10"},
      {{{"work", R"({"device_id":"a"})"}, {"default", R"({"device_id":"b"})"}}, "default"},
      {{{"default", "{}"}, {"b", R"({"device_id":"x"})"}, {"a", "{}"}}, "b"},
      // A profile file over the limit is not read: that profile is not enrolled.
      {{{"default", padded(R"({"device_id":"d1"})", ostrel::connect::kProfileFileLimit + 1)},
        {"work", R"({"device_id":"d2"})"}},
       "work"},
  };
  for (const auto& c : cases) {
    TempHome home;
    for (const auto& [name, config] : c.profiles) home.profile(name, config);
    home.host("exit 0\n");
    Executor executor;
    Announced announced;
    fetch_once(executor, announced);
    EXPECT_EQ(home.host_runs(), (std::vector<std::vector<std::string>>{
                                    {"--profile", c.expected, "claude", "install", "--progress"}}));
    EXPECT_EQ(announced.all(), (std::vector<std::string>{kFetching, kReady}));
    EXPECT_EQ(executor.status, ExecutorStatus{ExecutorStatus::Ready{}});
    EXPECT_FALSE(executor.running.busy.load());
  }
}

TEST(FetchAhead, EachFigureIsAnnouncedThenTheEnd) {
  TempHome home;
  home.profile("default", R"({"device_id":"d1"})");
  Gate go(home.path() / "go");
  // The host prints "at 40%" to stderr and then blocks reading "$HOME/go", so the 40 can be
  // observed before the 80 is printed.
  home.host("printf 'at 40%%' >&2; read x < \"$HOME/go\"; printf '80%%' >&2\n");
  Executor executor;
  Announced announced;
  auto task = fw::async::runtime().spawn([&]() -> asio::awaitable<void> {
    auto op = executor::fetch_ahead(executor, announced.announcer());
    co_await std::move(op);
  });
  // The two statuses awaited are the initial fetching status and the one with percent 40.
  ASSERT_TRUE(announced.wait_for(2));
  go.release();
  ASSERT_TRUE(task.wait());
  EXPECT_EQ(announced.all(), (std::vector<std::string>{kFetching, R"({"state":"fetching","percent":40})",
                                                       R"({"state":"fetching","percent":80})", kReady}));
}

TEST(FetchAhead, AFailureIsAnnouncedAndWrittenToStandardError) {
  TempHome home;
  home.profile("default", R"({"device_id":"d1"})");
  // The host's output line becomes the text after the colon in the stderr message checked below.
  home.host("echo 'network down'; exit 1\n");
  Executor executor;
  Announced announced;
  ::testing::internal::CaptureStderr();
  fetch_once(executor, announced);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ostrel: fetching Claude Code ahead failed: network down\n");
  EXPECT_EQ(announced.all(), (std::vector<std::string>{kFetching, kFailed}));
}

TEST(FetchAhead, NothingHappensWithoutAnEnrolledProfileOrWhileARunIsUnderWay) {
  struct Case {
    const char* name;
    const char* profile;
    bool busy;
  };
  // A numeric device_id does not count as enrolled. A busy executor is left with its flag exactly
  // as it was set.
  const Case cases[] = {
      {"no enrolled profile", R"({"device_id": 42})", false},
      {"a run under way", R"({"device_id":"d1"})", true},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.profile("default", c.profile);
    home.host("exit 0\n");
    Executor executor;
    executor.running.busy = c.busy;
    Announced announced;
    fetch_once(executor, announced);
    EXPECT_TRUE(announced.all().empty()) << c.name;
    EXPECT_TRUE(home.host_runs().empty()) << c.name;
    EXPECT_EQ(executor.status, ExecutorStatus{}) << c.name;
    EXPECT_EQ(executor.running.busy.load(), c.busy) << c.name;
  }
}

TEST(FetchAheadPeriodically, TheNextRunComesSixHoursAfterTheEndOfTheLast) {
  TempHome home;
  home.profile("default", R"({"device_id":"d1"})");
  Gate go(home.path() / "go");
  home.host("read x < \"$HOME/go\"\n");
  auto clock = std::make_shared<fw::async::ManualClock>();
  fw::async::Runtime runtime(fw::async::RuntimeOptions{2, 64, clock});
  Executor executor;
  Announced announced;
  auto task = runtime.spawn([&]() -> asio::awaitable<void> {
    auto op = executor::fetch_ahead_periodically(executor, announced.announcer());
    co_await std::move(op);
  });

  // The first run starts at once and takes an hour.
  ASSERT_TRUE(announced.wait_for(1));
  // The clock is advanced before the release, so the run ends one hour in. The deadline of 21600 s
  // (six hours) is therefore measured from that end.
  clock->advance(std::chrono::hours(1));
  go.release();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(announced.all(), (std::vector<std::string>{kFetching, kReady}));
  EXPECT_EQ(clock->next_deadline(), clock->now() + std::chrono::seconds(21600));

  // Six hours after the start would be too early.
  clock->advance(std::chrono::hours(5));
  EXPECT_EQ(clock->sleepers(), 1u);
  EXPECT_EQ(home.host_runs().size(), 1u);
  clock->advance(std::chrono::hours(1));
  // The third status is the fetching status of the second run.
  ASSERT_TRUE(announced.wait_for(3));
  go.release();
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(home.host_runs().size(), 2u);
  EXPECT_EQ(announced.all(), (std::vector<std::string>{kFetching, kReady, kFetching, kReady}));

  // The periodic loop never ends on its own, so it is aborted before the runtime is shut down.
  task.abort();
  EXPECT_TRUE(task.wait());
  runtime.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new connect_test::ChildPathEnvironment);
  return RUN_ALL_TESTS();
}
