// The notices task against a real TLS WebSocket server on 127.0.0.1, with time
// driven by a manual clock.
#include "src/notices/connection.hpp"

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/async/runtime.hpp"
#include "src/notices/cursor.hpp"
#include "src/notices/state.hpp"
#include "framework/notification/notifier.hpp"
#include "tests/framework/notification/fake_notification_service.hpp"
#include "tests/main/app_fixture.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/tls_websocket_server.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using fw::async::ManualClock;
using notices::TaskState;
using test_ws::Greeting;

// Nanoseconds ending in 789: the jitter factor is 789 / 4000 = 0.19725.
constexpr std::uint32_t kWallNanos = 123'456'789;
// The back-off tests below show the factor is the last three digits of the nanoseconds over 4000.
// 789 / 4000 = 0.19725, so one second becomes 1,197,250,000 ns and 60 s becomes 71,835,000,000 ns.
// The result is a whole number of nanoseconds, so the tests can compare waits with ==.
constexpr std::chrono::nanoseconds jittered(std::chrono::seconds s) {
  return std::chrono::nanoseconds(s.count() * 1'197'250'000LL);
}

using test_support::eventually;

// Each test gets its own runtime driven by a ManualClock, so every sleep of the notices task waits
// on time that moves only when a test calls advance or advance_to_next.
class NoticesConnection : public testing_app::AppFixture {
 public:
  void SetUp() override {
    // The test CA is trusted before anything can connect, and this trust is dropped last in
    // TearDown.
    trust_.emplace();
    clock_ = std::make_shared<ManualClock>();
    runtime_ = std::make_shared<fw::async::Runtime>(fw::async::RuntimeOptions{2, 8, clock_});
    // The runtime is installed before AppFixture::SetUp, so the app and its tasks run on it.
    // install_runtime hands back the one it replaces, which TearDown puts back.
    previous_ = fw::async::install_runtime(runtime_);
    AppFixture::SetUp();
    start();
  }

  void TearDown() override {
    // The task is stopped before its runtime shuts down. The old runtime and the CA trust are
    // restored only after the app is gone, in the reverse order of SetUp.
    notices::stop_notices(app());
    runtime_->shutdown();
    AppFixture::TearDown();
    fw::async::install_runtime(previous_);
    trust_.reset();
  }

  // Points the task at `server` with the fixed jitter, and records its states.
  void use(const test_ws::Server& server, const std::string& host_name = "127.0.0.1") {
    // The settings are written under the Notices state's own lock.
    auto& state = app().state<notices::Notices>();
    std::lock_guard guard(state.lock);
    state.settings.service_host = server.host(host_name);
    // The wall clock is pinned to kWallNanos, so every back-off is scaled by the same factor and
    // jittered() predicts it exactly.
    state.settings.wall_nanoseconds = [] { return std::optional<std::uint32_t>(kWallNanos); };
    // The observer may be called from runtime threads. Each state is appended under states_lock_,
    // and waiters are woken, which is what wait_state relies on.
    state.settings.observer = [this](TaskState s) {
      std::lock_guard g(states_lock_);
      states_.push_back(s);
      states_changed_.notify_all();
    };
  }

  void start_notices(std::string token = "tok-123", std::uint64_t account = 42) {
    notices::start_notices(app(), notices::Credential{std::move(token), account});
  }

  fw::async::AbortHandle task() {
    auto& state = app().state<notices::Notices>();
    std::lock_guard guard(state.lock);
    // A copy of the handle stays usable after stop_notices empties the record, which is why tests
    // take one before stopping. With no task recorded, an empty handle is returned.
    return state.task.value_or(fw::async::AbortHandle{});
  }

  // Starts the task against `server` and waits until it reads its first
  // connection; answers whether it got there.
  bool reading_from(const test_ws::Server& server) {
    use(server);
    start_notices();
    // wait_greeted(0) shows that the first connection got through the upgrade. Reading shows that
    // the task has gone on to read from it.
    return server.wait_greeted(0).has_value() && wait_state(TaskState::Reading);
  }

  // Forgets the states recorded so far, for the next case of a table.
  void forget_states() {
    // Clearing the states lets the counts in wait_state start again from zero for each case of a
    // table.
    std::lock_guard g(states_lock_);
    states_.clear();
  }

  // Waits until the task has entered `s` `count` times in all.
  bool wait_state(TaskState s, std::size_t count = 1) {
    std::unique_lock lock(states_lock_);
    // Entries are counted rather than only the latest one being looked at, so a state entered
    // before the wait began still counts; a count of 3 waits for the third BackingOff. After 15
    // seconds of real time the answer is false.
    return states_changed_.wait_for(lock, 15s, [&] { return std::count(states_.begin(), states_.end(), s) >= static_cast<long>(count); });
  }

  // The wait the task is sleeping in, once it sleeps in exactly one.
  std::optional<std::chrono::nanoseconds> current_wait() {
    // Waiting for exactly one sleeper makes the deadline read the task's own. The remaining time
    // is that deadline minus the manual now, so a 60 s wait advanced by 59 s reads 1 s.
    if (!clock_->wait_for_sleepers(1)) return std::nullopt;
    auto deadline = clock_->next_deadline();
    if (!deadline) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - clock_->now());
  }

  // Waits for the back-off that follows the `n`-th attempt and answers its length.
  std::optional<std::chrono::nanoseconds> backoff(std::size_t n) {
    // The n-th BackingOff entry marks the back-off that follows attempt n. current_wait then reads
    // the length of that sleep, e.g. jittered(4s) after a third refusal.
    if (!wait_state(TaskState::BackingOff, n)) return std::nullopt;
    return current_wait();
  }

  // The trust is optional, so it can be created and destroyed at chosen points around the app's
  // life.
  std::optional<test_support::TrustTestCa> trust_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<fw::async::Runtime> runtime_;
  std::shared_ptr<fw::async::Runtime> previous_;
  std::mutex states_lock_;
  std::condition_variable states_changed_;
  // Every state the observer reported, in order; it is emptied only by forget_states.
  std::vector<TaskState> states_;
};

TEST_F(NoticesConnection, SendsTheBearerTokenAndTheCursorThenAppliesFrames) {
  test_ws::Server server;
  use(server);
  std::filesystem::create_directories(data_dir());
  // The account's cursor file holds 17 with a newline; it is read back and sent as the first
  // message.
  std::ofstream(data_dir() / "notices-after-42") << "17\n";
  start_notices();
  auto greeted = server.wait_greeted(0);
  ASSERT_TRUE(greeted.has_value());
  EXPECT_EQ(greeted->target, "/api/notifications/live");
  EXPECT_EQ(greeted->authorization, "Bearer tok-123");
  // The header names are compared in order: authorization comes after the standard upgrade
  // headers, and nothing else is sent.
  EXPECT_EQ(greeted->header_names, (std::vector<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                                             "sec-websocket-version", "authorization"}));
  EXPECT_EQ(greeted->first_message, R"({"after":17})");

  // A binary message comes first and is skipped. The text frames after it still apply: the waiting
  // count becomes the window badge, and latest becomes the cursor in the account's file.
  server.send_binary(0, "\x01\x02");
  server.send_text(0, R"({"kind":"waiting","count":7})");
  EXPECT_TRUE(eventually([&] { return main_window().badge == std::optional<std::string>("7"); }));
  server.send_text(0, R"({"kind":"notices","items":[],"latest":21})");
  EXPECT_TRUE(eventually([&] { return notices::read_cursor(data_dir() / "notices-after-42") == 21u; }));
  // A single accepted connection shows that none of these messages made the task reconnect.
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(NoticesConnection, WithoutACursorTheFirstMessageCarriesNull) {
  test_ws::Server server;
  use(server);
  std::filesystem::create_directories(data_dir());
  // -1 is not a valid cursor, so the account reads as having none. The file of account 7 must not
  // be used, since the file name carries the account.
  std::ofstream(data_dir() / "notices-after-42") << "-1";
  std::ofstream(data_dir() / "notices-after-7") << "99";  // another account's
  start_notices("t", 42);
  auto greeted = server.wait_greeted(0);
  ASSERT_TRUE(greeted.has_value());
  EXPECT_EQ(greeted->first_message, R"({"after":null})");
}

TEST_F(NoticesConnection, AClientErrorStatusEndsTheTaskAndOthersRetry) {
  struct Case {
    unsigned status;
    bool stops;
  };
  // Every 4xx status, from 400 to 499, ends the task. 5xx, a 302 and a 200 answer without the
  // upgrade lead to a back-off instead.
  for (Case c : {Case{401, true}, Case{403, true}, Case{400, true}, Case{499, true}, Case{503, false},
                 Case{500, false}, Case{302, false}, Case{200, false}}) {
    SCOPED_TRACE(c.status);
    test_ws::Server server;
    server.greet(Greeting::Refuse, c.status);
    use(server);
    forget_states();
    start_notices();
    ASSERT_TRUE(server.wait_accepted(1));
    if (c.stops) {
      auto handle = task();
      // The task ends by itself, not by abort, and no sleeper is left, so no retry is scheduled.
      ASSERT_TRUE(handle.wait());
      EXPECT_FALSE(handle.is_aborted());
      EXPECT_EQ(clock_->sleepers(), 0u);
    } else {
      // The first back-off follows a single attempt, so it is one second scaled by the fixed
      // jitter.
      EXPECT_EQ(backoff(1), jittered(1s));
    }
    // Taken before the stop, which empties the record: the old task must have
    // ended before the next case starts, or its last steps leak into that case.
    auto running = task();
    notices::stop_notices(app());
    ASSERT_TRUE(running.wait());
    // In both branches the server saw one connection: the retrying case never gets past its first
    // back-off, because the clock is not advanced.
    EXPECT_EQ(server.accepted(), 1u);
  }
}

TEST_F(NoticesConnection, RefusalsBackOffDoublingToAMinute) {
  test_ws::Server server;
  server.greet(Greeting::Refuse, 503);
  use(server);
  start_notices();
  // Each refusal doubles the back-off from 1 s up to a cap of 60 s: 32 s would double to 64 and is
  // cut to 60, where it stays.
  const std::vector<std::chrono::seconds> waits = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(backoff(i + 1), jittered(waits[i]));
    // advance_to_next jumps the manual clock to the sleeping deadline and ends the back-off. The
    // (i + 2)-th accept then shows that the retry was made.
    ASSERT_TRUE(clock_->advance_to_next());
    ASSERT_TRUE(server.wait_accepted(i + 2));
  }
}

TEST_F(NoticesConnection, AnEstablishedConnectionThatEndsStartsOverAtOneSecond) {
  struct Case {
    const char* name;
    std::function<void(test_ws::Server&, NoticesConnection&)> end;
  };
  // The cases end the connection in different ways: three kinds of close frame, a dropped TCP
  // connection, and a minute with no message.
  const std::vector<Case> cases = {
      {"closed with 1000", [](test_ws::Server& s, NoticesConnection&) { s.close(0, 1000); }},
      {"closed with 4400", [](test_ws::Server& s, NoticesConnection&) { s.close(0, 4400); }},
      {"closed without a code", [](test_ws::Server& s, NoticesConnection&) { s.close(0, std::nullopt); }},
      {"dropped", [](test_ws::Server& s, NoticesConnection&) { s.drop(0); }},
      {"silent for 60 seconds",
       [](test_ws::Server&, NoticesConnection& t) {
         // While reading, the task sleeps 60 s. After 59 s it still has 1 s left, so the
         // connection is open, and the last second ends it.
         ASSERT_TRUE(t.wait_state(TaskState::Reading, 1));
         ASSERT_EQ(t.current_wait(), std::chrono::nanoseconds(60s));
         t.clock_->advance(59s);
         ASSERT_EQ(t.current_wait(), std::chrono::nanoseconds(1s));  // still reading
         t.clock_->advance(1s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_states();
    test_ws::Server server;
    server.greet(Greeting::Refuse, 503);
    use(server);
    start_notices();
    // Two refusals first, so that the back-off stands at 4 seconds.
    ASSERT_EQ(backoff(1), jittered(1s));
    // The second attempt is set to be refused as well, which brings the back-off to 2 s and then 4
    // s.
    server.greet(Greeting::Refuse, 503);
    ASSERT_TRUE(clock_->advance_to_next());
    ASSERT_EQ(backoff(2), jittered(2s));
    // The third attempt is accepted, while the back-off stands at 4 s.
    server.greet(Greeting::Accept);
    ASSERT_TRUE(clock_->advance_to_next());
    ASSERT_TRUE(server.wait_greeted(0).has_value());
    c.end(server, *this);
    // Once an established connection ends, the back-off starts over at 1 s rather than 4 s. This
    // is the third BackingOff of the case.
    EXPECT_EQ(backoff(3), jittered(1s));
    // wait_gone checks that the server's side of the ended connection is closed too.
    ASSERT_TRUE(server.wait_gone(0));
    // Taken before the stop, which empties the record: the old task must have
    // ended before the next case starts, or its last steps leak into that case.
    auto running = task();
    notices::stop_notices(app());
    ASSERT_TRUE(running.wait());
  }
}

TEST_F(NoticesConnection, EveryConnectionHasItsOwnFirstFrame) {
  fake_notifications::PrivateBus bus;
  fake_notifications::FakeService service(bus.address());
  // A notifier on the private bus sends the shown notifications to the fake service. The previous
  // notifier is restored at the end.
  auto previous = fw::notification::install_notifier(std::make_shared<fw::notification::Notifier>(bus.address()));
  test_ws::Server server;
  use(server);
  start_notices();
  const std::string four = R"({"kind":"notices","items":[["a","","/a"],["b","","/b"],["c","","/c"],["d","","/d"]]})";
  ASSERT_TRUE(server.wait_greeted(0).has_value());
  // The first frame on connection 0 shows one notification, its summary, and then that connection
  // is closed normally.
  server.send_text(0, four);
  ASSERT_TRUE(service.wait_for(1));
  server.close(0, 1000);
  ASSERT_EQ(backoff(1), jittered(1s));
  ASSERT_TRUE(clock_->advance_to_next());
  ASSERT_TRUE(server.wait_greeted(1).has_value());
  server.send_text(1, four);
  server.send_text(1, four);
  // Six notifications in all: the summary on each connection's first frame, then four for the
  // second frame on connection 1.
  ASSERT_TRUE(service.wait_for(6));
  std::vector<std::string> titles;
  for (const auto& shown : service.shown()) titles.push_back(shown.title);
  const std::string summary = "离开期间有 4 条新通知";
  // The second frame on the same connection shows one notification per item, titled a to d, while
  // each connection's first frame collapses its four items into the summary.
  EXPECT_EQ(titles, (std::vector<std::string>{summary, summary, "a", "b", "c", "d"}));
  notices::stop_notices(app());
  fw::notification::install_notifier(previous);
}

TEST_F(NoticesConnection, IgnoredMessagesKeepTheConnectionAndAPingRestartsTheSilenceLimit) {
  test_ws::Server server;
  ASSERT_TRUE(reading_from(server));
  ASSERT_EQ(current_wait(), std::chrono::nanoseconds(60s));
  // After 30 s a ping arrives, and the pong shows it was taken. Another 30 s later, 30 s are still
  // left of the limit instead of it running out.
  clock_->advance(30s);
  server.send_ping(0);
  ASSERT_TRUE(server.wait_pongs(0, 1));
  clock_->advance(30s);
  // The limit now runs from the ping.
  ASSERT_EQ(current_wait(), std::chrono::nanoseconds(30s));
  // A message of exactly 1 MiB is taken and applied, in one frame or in many.
  auto largest = [](int count) {
    // The text is exactly 1 << 20 bytes: the prefix, then enough x's to fill 1,048,576 bytes less
    // the prefix and the two closing characters, then those two characters.
    std::string text = R"({"kind":"waiting","count":)" + std::to_string(count) + R"(,"pad":")";
    return text + std::string((1 << 20) - text.size() - 2, 'x') + "\"}";
  };
  server.send_text(0, largest(7));
  EXPECT_TRUE(eventually([&] { return main_window().badge == std::optional<std::string>("7"); }));
  const std::string fragmented = largest(8);
  std::vector<std::string> frames;
  // Pieces of 64 KiB split exactly 1 MiB into 16 frames, which together make one message still
  // within the limit.
  for (std::size_t at = 0; at < fragmented.size(); at += 1 << 16) frames.push_back(fragmented.substr(at, 1 << 16));
  server.send_frames(0, frames);
  EXPECT_TRUE(eventually([&] { return main_window().badge == std::optional<std::string>("8"); }));
  // A binary message is ignored, even one that holds a frame; the text
  // message after it shows that it has been read.
  server.send_binary(0, R"({"kind":"waiting","count":999})");
  server.send_text(0, R"({"kind":"notices","items":[],"latest":5})");
  EXPECT_TRUE(eventually([&] { return notices::read_cursor(data_dir() / "notices-after-42") == 5u; }));
  // The badge still reads 8, which shows the binary message's count of 999 was not applied.
  EXPECT_EQ(main_window().badge, std::optional<std::string>("8"));
  server.send_text(0, R"({"kind":"waiting","count":9})");
  EXPECT_TRUE(eventually([&] { return main_window().badge == std::optional<std::string>("9"); }));
  EXPECT_EQ(server.accepted(), 1u);
}

// Close code 4401 ends the task by itself, and the badge keeps the last count it got.
TEST_F(NoticesConnection, Close4401EndsTheTaskAndTheBadgeStays) {
  test_ws::Server server;
  use(server);
  start_notices();
  ASSERT_TRUE(server.wait_greeted(0).has_value());
  server.send_text(0, R"({"kind":"waiting","count":5})");
  ASSERT_TRUE(eventually([&] { return main_window().badge == std::optional<std::string>("5"); }));
  server.close(0, 4401);
  auto handle = task();
  ASSERT_TRUE(handle.wait());
  EXPECT_FALSE(handle.is_aborted());
  EXPECT_EQ(main_window().badge, std::optional<std::string>("5"));
  // No sleeper is left, so no retry follows the 4401.
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(NoticesConnection, AReceivedCloseDecidesWhateverThePeerDoesAfterwards) {
  using test_ws::AfterClose;
  struct Case {
    const char* name;
    std::uint16_t code;
    AfterClose after;
    bool stops;
  };
  // Only the close code decides. 4401 ends the task whether the peer then drops, resets, closes
  // TLS or lingers, while 1000 and 4400 lead to a back-off even when the peer resets or lingers.
  const std::vector<Case> cases = {
      {"4401, then TCP dropped", 4401, AfterClose::Drop, true},
      {"4401, then TCP reset", 4401, AfterClose::Reset, true},
      {"4401, then a TLS close and TCP dropped", 4401, AfterClose::TlsCloseAndDrop, true},
      {"4401, then lingering", 4401, AfterClose::Linger, true},
      {"1000, then TCP reset", 1000, AfterClose::Reset, false},
      {"4400, then lingering", 4400, AfterClose::Linger, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_states();
    test_ws::Server server;
    ASSERT_TRUE(reading_from(server));
    auto handle = task();
    server.close_and(0, c.code, c.after);
    if (c.after == AfterClose::Linger) {
      // The closing exchange gets a few seconds of its own, not the minute of
      // silence.
      ASSERT_TRUE(eventually([&] {
        // The wait is read on each try, because the task may not yet have begun its closing
        // exchange.
        auto deadline = clock_->next_deadline();
        return deadline && *deadline - clock_->now() == 5s;
      }));
      // Moving past those 5 s ends the exchange with a peer that never finishes it.
      clock_->advance(5s);
    }
    if (c.stops) {
      // Waiting for either outcome makes a wrong one, a back-off, fail the checks below at once
      // instead of timing out.
      ASSERT_TRUE(eventually([&] {
        std::lock_guard g(states_lock_);
        return handle.is_finished() || std::count(states_.begin(), states_.end(), TaskState::BackingOff) > 0;
      }));
      EXPECT_TRUE(handle.is_finished());
      EXPECT_FALSE(handle.is_aborted());
      EXPECT_EQ(clock_->sleepers(), 0u);
    } else {
      EXPECT_EQ(backoff(1), jittered(1s));
    }
    EXPECT_EQ(server.accepted(), 1u);
    notices::stop_notices(app());
    ASSERT_TRUE(handle.wait());
  }
}

TEST_F(NoticesConnection, AnOversizedMessageIsDroppedAndTheConnectionKept) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
  };
  // Each a frame that would show 999 on the badge, were it taken.
  auto padded = [](std::size_t size) {
    // The padded text is exactly `size` bytes: the prefix, then x's, then the two closing
    // characters.
    std::string text = R"({"kind":"waiting","count":999,"pad":")";
    return text + std::string(size - text.size() - 2, 'x') + "\"}";
  };
  // 17 << 16 is 1,114,112 bytes, cut into seventeen 64 KiB frames. Each frame is small, but the
  // message they make is over 1 MiB.
  const std::string in_many = padded(std::size_t{17} << 16);
  std::vector<std::string> over_in_many;
  for (std::size_t at = 0; at < in_many.size(); at += 1 << 16) over_in_many.push_back(in_many.substr(at, 1 << 16));
  // The cases are a single byte over the 1 MiB limit, many frames adding up to more, and one frame
  // 32 times the limit.
  const std::vector<Case> cases = {
      {"one frame just over 1 MiB", {padded((1 << 20) + 1)}},
      {"seventeen frames of 64 KiB", over_in_many},
      {"one frame of 32 MiB", {padded(std::size_t{32} << 20)}},
  };
  test_ws::Server server;
  use(server);
  start_notices();
  ASSERT_TRUE(server.wait_greeted(0).has_value());
  // count numbers the cases. A cursor of count + 100 and a badge of count + 1 differ from case to
  // case, so each check sees this case's frames and not an earlier case's.
  unsigned count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.send_frames(0, c.frames);
    // Frames are handled in order: once the cursor holds this frame's
    // `latest`, the oversized one before it has been dropped or applied.
    server.send_text(0, R"({"kind":"notices","items":[],"latest":)" + std::to_string(count + 100) + "}");
    EXPECT_TRUE(eventually([&] { return notices::read_cursor(data_dir() / "notices-after-42") == count + 100; }));
    // The badge never shows 999, so no oversized message was applied.
    EXPECT_NE(main_window().badge, std::optional<std::string>("999"));
    const std::string badge = std::to_string(++count);
    server.send_text(0, R"({"kind":"waiting","count":)" + badge + "}");
    EXPECT_TRUE(eventually([&] { return main_window().badge == std::optional<std::string>(badge); }));
  }
  EXPECT_EQ(server.accepted(), 1u);
  std::lock_guard g(states_lock_);
  // No back-off was ever entered, so each oversized message was dropped without ending the
  // connection.
  EXPECT_EQ(std::count(states_.begin(), states_.end(), TaskState::BackingOff), 0);
}

TEST_F(NoticesConnection, EveryMessageRestartsTheSilenceLimit) {
  struct Message {
    const char* name;
    std::function<void(test_ws::Server&)> send;
  };
  // The messages include a binary one, text that does not parse, and an array; each counts as a
  // message for the silence limit.
  const std::vector<Message> messages = {
      {"beat", [](test_ws::Server& s) { s.send_text(0, R"({"kind":"beat"})"); }},
      {"binary", [](test_ws::Server& s) { s.send_binary(0, "\x01"); }},
      {"not a frame", [](test_ws::Server& s) { s.send_text(0, "{"); }},
      {"beat again", [](test_ws::Server& s) { s.send_text(0, R"(["beat"])"); }},
      {"waiting", [](test_ws::Server& s) { s.send_text(0, R"({"kind":"waiting","count":2})"); }},
      {"a last beat", [](test_ws::Server& s) { s.send_text(0, R"({"kind":"beat"})"); }},
  };
  test_ws::Server server;
  use(server);
  start_notices();
  ASSERT_TRUE(server.wait_greeted(0).has_value());
  ASSERT_TRUE(wait_state(TaskState::Reading, 1));
  // One message every 40 seconds keeps the one connection for four minutes.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Each message comes 40 s after the last, inside the 60 s limit. Six of them span 240 s, well
    // past a single limit.
    SCOPED_TRACE(messages[i].name);
    clock_->advance(40s);
    messages[i].send(server);
    // The task waits again once it has taken the message.
    ASSERT_TRUE(wait_state(TaskState::Reading, i + 2));
  }
  EXPECT_EQ(server.accepted(), 1u);
  {
    std::lock_guard g(states_lock_);
    EXPECT_EQ(std::count(states_.begin(), states_.end(), TaskState::BackingOff), 0);
  }
  // A minute after the last one, the silence ends the connection.
  clock_->advance(60s);
  // Once 60 s pass with no message, the connection ends and the back-off starts at 1 s.
  EXPECT_EQ(backoff(1), jittered(1s));
}

TEST_F(NoticesConnection, TheHandshakeNamesTheHost) {
  test_ws::Server server;
  // This server fails any TLS handshake that names no server. By the TLS rules an IP address is
  // never sent as a name.
  server.require_server_name();
  // An address is no name: this server refuses the handshake.
  use(server, "127.0.0.1");
  // The handshake fails before the upgrade, so the task backs off without the server ever greeting
  // it.
  start_notices();
  ASSERT_EQ(backoff(1), jittered(1s));
  EXPECT_FALSE(server.wait_greeted(0, 0s).has_value());
  auto first = task();
  notices::stop_notices(app());
  ASSERT_TRUE(first.wait());

  use(server, "localhost");
  // With localhost as the host, a name is sent, the handshake completes and the first message
  // follows.
  start_notices();
  auto greeted = server.wait_greeted(0);
  ASSERT_TRUE(greeted.has_value());
  EXPECT_EQ(greeted->first_message, R"({"after":null})");
}

TEST_F(NoticesConnection, ATokenThatCannotBeAHeaderEndsTheTaskWithoutConnecting) {
  test_ws::Server server;
  use(server);
  // A line feed, a NUL (kept by giving the length 5) and DEL each make the token unusable as a
  // header value. Each task then ends without abort, no retry sleeper is left, and nothing is
  // accepted.
  for (std::string token : {std::string("line\nbreak"), std::string("nul\0x", 5), std::string("del\x7f")}) {
    start_notices(token);
    auto handle = task();
    ASSERT_TRUE(handle.wait());
    EXPECT_FALSE(handle.is_aborted());
  }
  EXPECT_EQ(server.accepted(), 0u);
  EXPECT_EQ(clock_->sleepers(), 0u);
  // A tab is allowed.
  start_notices("with\ttab");
  // The tab passes into the authorization header unchanged.
  auto greeted = server.wait_greeted(0);
  ASSERT_TRUE(greeted.has_value());
  EXPECT_EQ(greeted->authorization, "Bearer with\ttab");
}

TEST_F(NoticesConnection, ASecondStartReplacesTheFirstTask) {
  test_ws::Server server;
  use(server);
  // The second start, for another token and account, aborts the first task; is_aborted tells this
  // apart from a task that ends by itself.
  start_notices("first", 1);
  auto first = task();
  start_notices("second", 2);
  auto second = task();
  ASSERT_TRUE(first.wait());
  EXPECT_TRUE(first.is_aborted());
  EXPECT_FALSE(second.is_finished());
  // Whatever the first managed before its abort, the connection that stays is the second's.
  ASSERT_TRUE(eventually([&] {
    // The first task may have connected before its abort or not, so the second's greeting may be
    // at index 0 or 1.
    for (std::size_t i = 0; i < 2; ++i) {
      auto record = server.wait_greeted(i, 0s);
      if (record && record->authorization == "Bearer second") return true;
    }
    return false;
  }));
}

TEST_F(NoticesConnection, StoppingAConnectedTaskDropsItsConnection) {
  test_ws::Server server;
  ASSERT_TRUE(reading_from(server));
  auto handle = task();
  // Stopping while connected makes the task drop its connection and leaves no sleeper.
  notices::stop_notices(app());
  ASSERT_TRUE(handle.wait());
  EXPECT_TRUE(server.wait_gone(0));
  EXPECT_EQ(clock_->sleepers(), 0u);
}

TEST_F(NoticesConnection, StoppingDuringTheBackOffPreventsAnotherAttempt) {
  test_ws::Server server;
  server.greet(Greeting::Refuse, 503);
  use(server);
  start_notices();
  ASSERT_EQ(backoff(1), jittered(1s));
  auto handle = task();
  notices::stop_notices(app());
  ASSERT_TRUE(handle.wait());
  // A stop during the back-off counts as an abort, unlike the task ending by itself.
  EXPECT_TRUE(handle.is_aborted());
  EXPECT_EQ(clock_->sleepers(), 0u);
  // 120 s is far past any back-off, yet no second attempt is accepted.
  clock_->advance(120s);
  EXPECT_EQ(server.accepted(), 1u);
  // The stop also empties the task record in the Notices state.
  EXPECT_FALSE(app().state<notices::Notices>().task.has_value());
}

TEST_F(NoticesConnection, AStalledHandshakeIsRetriedAfterTheLimit) {
  // A stall at either step of the handshake, TLS or the upgrade, is limited by time like silence
  // is.
  for (Greeting stall : {Greeting::StallTls, Greeting::StallUpgrade}) {
    forget_states();
    test_ws::Server server;
    // One refusal first, so that the back-off stands at 2 seconds: a stall is
    // a failure to connect, which keeps the back-off rather than resetting it.
    server.greet(Greeting::Refuse, 503);
    // The refusal is set before the task starts, so the first attempt fails at once.
    use(server);
    start_notices();
    ASSERT_EQ(backoff(1), jittered(1s));
    server.greet(stall);
    ASSERT_TRUE(clock_->advance_to_next());
    ASSERT_TRUE(server.wait_accepted(2));
    // The stalled attempt waits 60 s. After the last second it fails, and the back-off doubles to
    // 2 s.
    ASSERT_EQ(current_wait(), std::chrono::nanoseconds(60s));
    clock_->advance(59s);
    ASSERT_EQ(current_wait(), std::chrono::nanoseconds(1s));
    clock_->advance(1s);
    EXPECT_EQ(backoff(2), jittered(2s));
    // Taken before the stop, which empties the record: the old task must have
    // ended before the next case starts, or its last steps leak into that case.
    auto running = task();
    notices::stop_notices(app());
    ASSERT_TRUE(running.wait());
  }
}

TEST_F(NoticesConnection, ACertificateThatDoesNotNameTheHostOrIsUntrustedIsRetried) {
  // A certificate naming another host and a self-signed one both fail the handshake; each is
  // retried after a 1 s back-off and never greeted.
  for (auto kind : {test_ws::CertKind::WrongHost, test_ws::CertKind::SelfSigned}) {
    forget_states();
    test_ws::Server server(kind);
    use(server);
    start_notices();
    EXPECT_EQ(backoff(1), jittered(1s));
    EXPECT_FALSE(server.wait_greeted(0, 0s).has_value());
    // Taken before the stop, which empties the record: the old task must have
    // ended before the next case starts, or its last steps leak into that case.
    auto running = task();
    notices::stop_notices(app());
    ASSERT_TRUE(running.wait());
  }
}

TEST(NoticesBackoff, JitterComesFromTheWallClocksNanoseconds) {
  struct Case {
    std::optional<std::uint32_t> nanos;
    std::chrono::seconds backoff;
    std::chrono::nanoseconds wait;
  };
  // Factor = last three digits / 4000. 999 gives 0.24975, so 1 s waits 1.24975 s and 60 s waits
  // 74.985 s. 1 gives 0.00025, so 2 s waits 2.0005 s. Digits 000, or no reading at all, give the
  // bare back-off.
  for (Case c : {Case{0, 1s, 1s}, Case{999'999'000, 60s, 60s}, Case{std::nullopt, 8s, 8s},
                 Case{999, 1s, std::chrono::nanoseconds(1'249'750'000)},
                 Case{123'456'999, 60s, std::chrono::nanoseconds(74'985'000'000)},
                 Case{1, 2s, std::chrono::nanoseconds(2'000'500'000)}}) {
    EXPECT_EQ(notices::backoff_wait(c.backoff, notices::jitter_factor(c.nanos)), c.wait);
  }
  // Doubling is capped: 32 s gives 60 s rather than 64, and 60 s stays 60 s.
  EXPECT_EQ(notices::next_backoff(32s), 60s);
  EXPECT_EQ(notices::next_backoff(60s), 60s);
}

TEST(NoticesHost, TheServiceHostKeepsTheOriginsPort) {
  // service_host_of drops the default https port 443 but keeps any other, such as 8443.
  // notices_url puts the host under wss with the live path.
  EXPECT_EQ(notices::service_host_of("https://ostrelhq.com"), "ostrelhq.com");
  EXPECT_EQ(notices::notices_url(notices::service_host_of("https://ostrelhq.com")),
            "wss://ostrelhq.com/api/notifications/live");
  EXPECT_EQ(notices::service_host_of("https://127.0.0.1:8443"), "127.0.0.1:8443");
  EXPECT_EQ(notices::service_host_of("https://example.com:443"), "example.com");
}

}  // namespace
