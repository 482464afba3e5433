// The notifier against a fake notification service on a private bus.
#include "framework/notification/notifier.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/framework/notification/fake_notification_service.hpp"

namespace {

using fw::notification::Notification;
using fw::notification::Notifier;
using fw::notification::Response;
using fw::notification::ResponseKind;

// Collects the answers of the notifications shown, keyed by title.
class Answers {
 public:
  // Returns a callback that captures the title by value and `this` by pointer, so this Answers
  // must outlive every notifier that can still answer through it. Each call records the title and
  // calling thread, then stores either the response or only the error message.
  fw::notification::Answer answer_for(std::string title) {
    return [this, title](fw::Result<Response> result) {
      std::lock_guard guard(mutex_);
      order_.push_back(title);
      threads_.push_back(std::this_thread::get_id());
      // A repeated title overwrites its earlier map entry, but `order_` still grows on every call.
      // The final test of repeated closes relies on that count to notice an extra answer.
      if (result) responses_[title] = *result;
      else errors_[title] = result.error().message;
      // Wakes every `wait_for` under the same mutex, so a waiter re-checks the count only after
      // this answer is fully recorded.
      changed_.notify_all();
    };
  }
  // Counts answers, not distinct titles, and gives up after 15 seconds. It returns false rather
  // than hanging, so an `ASSERT_TRUE` around it fails the test instead of blocking it.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return order_.size() >= count; });
  }
  // Empty both for a title never answered and for one answered with an error. Use `failed` to tell
  // the two apart.
  std::optional<Response> response(const std::string& title) {
    std::lock_guard guard(mutex_);
    auto it = responses_.find(title);
    if (it == responses_.end()) return std::nullopt;
    return it->second;
  }
  bool failed(const std::string& title) {
    std::lock_guard guard(mutex_);
    return errors_.count(title) == 1;
  }
  // Returns a copy, so the caller reads it without holding the lock while later answers keep
  // arriving.
  std::vector<std::string> order() {
    std::lock_guard guard(mutex_);
    return order_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard guard(mutex_);
    return threads_;
  }

 private:
  // Guards all four containers below and is the mutex `changed_` waits with.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
  std::vector<std::thread::id> threads_;
  std::map<std::string, Response> responses_;
  std::map<std::string, std::string> errors_;
};

// Members are built in declaration order, so `bus_` exists before `service_` registers on its
// address. They are destroyed in reverse, after the test body's notifier is gone.
class NotifierTest : public ::testing::Test {
 protected:
  fake_notifications::PrivateBus bus_;
  fake_notifications::FakeService service_{bus_.address()};
  Answers answers_;
};

TEST_F(NotifierTest, ShowsTitleAndBodyWithADefaultActionUnderTheIdentity) {
  Notifier notifier(bus_.address());
  // The identity is sent both as the desktop entry and as the app name, as the checks below show.
  ASSERT_TRUE(notifier.set_identity("com.ostrelhq.desktop"));
  // Only the first identity counts.
  EXPECT_FALSE(notifier.set_identity("other.app"));
  notifier.show({"Build finished", "main is green"}, answers_.answer_for("a"));
  // A title with markup characters and an empty body reach the service exactly as given.
  notifier.show({"<b>&", ""}, answers_.answer_for("b"));
  // The index checks below rely on the service recording notifications in the order `show` was
  // called.
  ASSERT_TRUE(service_.wait_for(2));
  auto shown = service_.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Build finished");
  EXPECT_EQ(shown[0].body, "main is green");
  EXPECT_EQ(shown[0].desktop_entry, "com.ostrelhq.desktop");
  EXPECT_EQ(shown[0].app_name, "com.ostrelhq.desktop");
  // Actions travel as key/label pairs: the default action's key is "default" and its label is
  // empty.
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", ""}));
  EXPECT_EQ(shown[1].title, "<b>&");
  EXPECT_EQ(shown[1].body, "");
  EXPECT_EQ(shown[1].desktop_entry, "com.ostrelhq.desktop");
}

TEST_F(NotifierTest, EachUserResponseReachesItsOwnNotification) {
  struct Case {
    std::string title;
    std::function<void(fake_notifications::FakeService&, std::uint32_t)> user;
    Response expected;
  };
  // The close reason decides the kind. Reason 2 gives CloseButton, while reasons 1 and 3 give
  // None. A pressed action button gives ActionButton carrying its key, e.g. "later".
  const std::vector<Case> cases = {
      {"clicked", [](auto& s, std::uint32_t id) { s.click(id); }, {ResponseKind::Click, ""}},
      {"dismissed", [](auto& s, std::uint32_t id) { s.close(id, 2); }, {ResponseKind::CloseButton, ""}},
      {"expired", [](auto& s, std::uint32_t id) { s.close(id, 1); }, {ResponseKind::None, ""}},
      {"withdrawn", [](auto& s, std::uint32_t id) { s.close(id, 3); }, {ResponseKind::None, ""}},
      {"button", [](auto& s, std::uint32_t id) { s.press(id, "later"); }, {ResponseKind::ActionButton, "later"}},
  };
  Notifier notifier(bus_.address());
  for (const auto& c : cases) notifier.show({c.title, ""}, answers_.answer_for(c.title));
  ASSERT_TRUE(service_.wait_for(cases.size()));
  auto shown = service_.shown();
  // Answered in the reverse order of showing, so that matching by order would fail.
  for (std::size_t i = cases.size(); i-- > 0;) {
    // Confirms that `shown[i]` is case i's notification, so the id acted on belongs to that case.
    ASSERT_EQ(shown[i].title, cases[i].title);
    cases[i].user(service_, shown[i].id);
  }
  ASSERT_TRUE(answers_.wait_for(cases.size()));
  for (const auto& c : cases) {
    auto response = answers_.response(c.title);
    ASSERT_TRUE(response.has_value()) << c.title;
    EXPECT_EQ(*response, c.expected) << c.title;
  }
  // A click's trailing close and a second close of the same id answer nothing more.
  service_.close(shown[0].id, 2);
  // If the extra close had produced an answer, the order would hold 7 entries, or its last entry
  // would not be "last".
  notifier.show({"last", ""}, answers_.answer_for("last"));
  ASSERT_TRUE(service_.wait_for(cases.size() + 1));
  service_.click(service_.shown().back().id);
  ASSERT_TRUE(answers_.wait_for(cases.size() + 1));
  EXPECT_EQ(answers_.order().size(), cases.size() + 1);
  EXPECT_EQ(answers_.order().back(), "last");
}

TEST_F(NotifierTest, ABurstIsServedByOneThreadAndEveryClickFindsItsNotification) {
  constexpr int kCount = 300;
  Notifier notifier(bus_.address());
  std::vector<std::thread> callers;
  // Thread t shows titles t, t+3, t+6, and so on. With kCount 300, each of the three threads shows
  // 100 of them, interleaved.
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (int i = t; i < kCount; i += 3) notifier.show({std::to_string(i), ""}, answers_.answer_for(std::to_string(i)));
    });
  }
  // Joining first ensures all 300 `show` calls were issued before waiting for the service.
  for (auto& c : callers) c.join();
  ASSERT_TRUE(service_.wait_for(kCount));
  // Each notification is clicked by its own id. A mixed-up id mapping would leave some title
  // without a Click, or answer one twice.
  for (const auto& shown : service_.shown()) service_.click(shown.id);
  ASSERT_TRUE(answers_.wait_for(kCount));
  for (int i = 0; i < kCount; ++i) {
    auto response = answers_.response(std::to_string(i));
    ASSERT_TRUE(response.has_value()) << i;
    EXPECT_EQ(response->kind, ResponseKind::Click) << i;
  }
  auto threads = answers_.threads();
  // Every answer arrives on one thread, and that thread is not the test's own.
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(NotifierBody, IsEscapedOnlyForAServiceThatReadsItAsMarkup) {
  struct Case {
    std::string name;
    std::vector<std::string> capabilities;
    std::string body;
    std::string expected;
  };
  // A service counts as reading markup only with the exact "body-markup" capability. Neighbouring
  // body capabilities do not count.
  const std::vector<std::string> markup = {"actions", "body", "body-markup"};
  // Only `<`, `>` and `&` are replaced. An entity already in the text is escaped again, e.g.
  // "&amp;" becomes "&amp;amp;".
  const std::vector<Case> cases = {
      {"markup, all three", markup, "a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
      {"markup, a tag", markup, "<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"markup, an entity as text", markup, "&amp; &#60;", "&amp;amp; &amp;#60;"},
      {"markup, plain", markup, "main is green", "main is green"},
      {"markup, empty", markup, "", ""},
      {"plain service", {"actions", "body"}, "a < b && c > d", "a < b && c > d"},
      {"no capabilities", {}, "<b>&</b>", "<b>&</b>"},
      {"a neighbouring capability", {"body-hyperlinks", "body-images"}, "<a href=\"x\">&", "<a href=\"x\">&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bus and service for each case, so `capability_queries` counts only this case's
    // notifier.
    fake_notifications::PrivateBus bus;
    fake_notifications::FakeService service(bus.address(), c.capabilities);
    Answers answers;
    Notifier notifier(bus.address());
    // Two notifications on one connection: the service is asked once, and
    // both bodies are treated alike. The title is never markup.
    notifier.show({"<T&>", c.body}, answers.answer_for("first"));
    notifier.show({"<T&>", c.body}, answers.answer_for("second"));
    ASSERT_TRUE(service.wait_for(2));
    for (const auto& shown : service.shown()) {
      EXPECT_EQ(shown.body, c.expected);
      EXPECT_EQ(shown.title, "<T&>");
    }
    EXPECT_EQ(service.capability_queries(), 1);
  }
}

TEST(NotifierBody, AServiceThatAppearsAfterAFailedQueryIsAskedAgain) {
  Answers answers;
  fake_notifications::PrivateBus bus;
  Notifier notifier(bus.address());
  // With no service on the bus, the capability query fails and the notification answers with an
  // error.
  notifier.show({"nobody listens", "a < b"}, answers.answer_for("early"));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_TRUE(answers.failed("early"));

  fake_notifications::FakeService late(bus.address(), {"body", "body-markup"});
  notifier.show({"now heard", "a < b"}, answers.answer_for("late"));
  // The body arrives escaped, so the notifier asked the new service for its capabilities instead
  // of keeping the failed result.
  ASSERT_TRUE(late.wait_for(1));
  EXPECT_EQ(late.shown()[0].body, "a &lt; b");
  EXPECT_EQ(late.capability_queries(), 1);
}

TEST(NotifierWithoutService, ShowingFailsWhenNoServiceOrNoBusAnswers) {
  Answers answers;
  fake_notifications::PrivateBus empty_bus;
  Notifier no_service(empty_bus.address());
  no_service.show({"nobody listens", ""}, answers.answer_for("no service"));
  // A socket path that does not exist, so connecting to the bus fails.
  Notifier no_bus("unix:path=/nonexistent/ostrel-test-bus");
  no_bus.show({"no bus", ""}, answers.answer_for("no bus"));
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_TRUE(answers.failed("no service"));
  EXPECT_TRUE(answers.failed("no bus"));

  // A service that appears later is used by the next notification.
  fake_notifications::FakeService late(empty_bus.address());
  no_service.show({"now heard", ""}, answers.answer_for("late"));
  ASSERT_TRUE(late.wait_for(1));
  late.click(late.shown()[0].id);
  // Three in all: the two failures above plus "late".
  ASSERT_TRUE(answers.wait_for(3));
  ASSERT_TRUE(answers.response("late").has_value());
  EXPECT_EQ(answers.response("late")->kind, ResponseKind::Click);
}

TEST(NotifierWithoutService, ABusThatGoesAwayFailsTheWaitingNotifications) {
  Answers answers;
  auto bus = std::make_unique<fake_notifications::PrivateBus>();
  auto service = std::make_unique<fake_notifications::FakeService>(bus->address());
  Notifier notifier(bus->address());
  notifier.show({"pending", ""}, answers.answer_for("pending"));
  ASSERT_TRUE(service->wait_for(1));
  // The service goes first, so nothing answers the pending notification before the bus itself
  // disappears.
  service.reset();
  bus.reset();
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_TRUE(answers.failed("pending"));
}

}  // namespace
