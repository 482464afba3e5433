// Page commands: admission by the authority, routing, argument errors, the one
// reply, channels, and the page protocol end to end on the headless runtime.
#include <gtest/gtest.h>

#include "framework/core/json_text.hpp"
#include "tests/framework/core/support.hpp"

namespace {

using fwtest::json;

// ---------------------------------------------------------------- argument reading

struct ArgCase {
  // One row of the table below: a label streamed on failure, the args object the invoke carries,
  // and the exact message expected.
  const char* name;
  json args;
  std::string expected_error;  // empty: reads fine
};

// Builds an invoke for command set_badge with the given args and reads `key` as T. It answers the
// error message, or an empty string when the read succeeds, so one string comparison covers both
// outcomes.
template <class T>
std::string read_error(const json& args, const char* key) {
  fw::Invoke invoke;
  invoke.command = "set_badge";
  invoke.args = args;
  auto r = invoke.arg<T>(key);
  return r ? "" : r.error().message;
}

// Every message is the shared prefix naming key and command, then a text separating a wrong type
// from a right type out of range. 4294967295 is the largest u32 and reads; 4294967296 is one past
// it and is an invalid value; "7" is a string, so it is an invalid type although its text is a
// number.
TEST(InvokeArgs, ErrorTextsAreExact) {
  const std::string prefix = "invalid args `count` for command `set_badge`: ";
  for (const auto& c : std::vector<ArgCase>{
           {"in range", {{"count", 4294967295u}}, ""},
           {"negative", {{"count", -1}}, prefix + "invalid value: integer `-1`, expected u32"},
           {"too large", {{"count", 4294967296u}}, prefix + "invalid value: integer `4294967296`, expected u32"},
           {"text", {{"count", "7"}}, prefix + "invalid type: string \"7\", expected u32"},
           {"null", {{"count", nullptr}}, prefix + "invalid type: null, expected u32"},
           {"fraction", {{"count", 1.5}}, prefix + "invalid type: floating point `1.5`, expected u32"},
           {"boolean", {{"count", true}}, prefix + "invalid type: boolean `true`, expected u32"},
           {"missing", json::object(), prefix + "command set_badge missing required key count"},
       }) {
    // The case name is streamed after the check so a failing row names itself.
    EXPECT_EQ(read_error<std::uint32_t>(c.args, "count"), c.expected_error) << c.name;
  }
}

TEST(InvokeArgs, OtherTypesAndOptionalArguments) {
  fw::Invoke invoke;
  invoke.command = "connect";
  // `bad` mixes a string with an integer, so the vector read fails on the element 1. `team` holds
  // 2^64-1, which fits u64 but not i64.
  invoke.args = {{"ids", {"a", "b"}}, {"bad", {"a", 1}}, {"team", 18446744073709551615u}, {"on", nullptr},
                 {"name", "x"}, {"flag", false}};
  EXPECT_EQ(*invoke.arg<std::vector<std::string>>("ids"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(invoke.arg<std::vector<std::string>>("bad").error().message,
            "invalid args `bad` for command `connect`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(*invoke.arg<std::uint64_t>("team"), 18446744073709551615u);
  EXPECT_EQ(invoke.arg<std::int64_t>("team").error().message,
            "invalid args `team` for command `connect`: invalid value: integer `18446744073709551615`, expected i64");
  // optional_arg answers a result holding an optional. Null and an absent key both read as
  // nullopt, while a present value of the wrong type is still an error.
  EXPECT_EQ(*invoke.optional_arg<bool>("on"), std::nullopt);       // null
  EXPECT_EQ(*invoke.optional_arg<bool>("absent"), std::nullopt);   // missing
  EXPECT_EQ(*invoke.optional_arg<bool>("flag"), std::optional<bool>(false));
  EXPECT_EQ(invoke.optional_arg<bool>("name").error().message,
            "invalid args `name` for command `connect`: invalid type: string \"x\", expected a boolean");
  // A string where a channel is expected gives the same kind of invalid-type message, ending in
  // `expected a channel`.
  EXPECT_EQ(invoke.channel_arg("name").error().message,
            "invalid args `name` for command `connect`: invalid type: string \"x\", expected a channel");
  // This invoke was given no webview, so window() fails with this message.
  EXPECT_EQ(invoke.window().error().message, "current webview is not a WebviewWindow");
}

// Several arguments read together: all of them, or the first error in the
// order asked, whatever the later ones hold.
TEST(InvokeArgs, ReadTogetherAnswersAllOrTheFirstError) {
  struct Case {
    const char* name;
    json args;
    std::string expected_error;  // empty: reads fine
  };
  const std::string prefix = "invalid args `";
  // The rows place the first failure at each position. In `first bad, later bad too` all three
  // arguments are wrong, yet only the error for id comes back.
  for (const auto& c : std::vector<Case>{
           {"all good", {{"id", "a"}, {"team", 7}, {"on", true}}, ""},
           {"optional absent", {{"id", "a"}, {"team", 7}}, ""},
           {"first bad, later bad too", {{"id", 1}, {"team", -1}, {"on", "x"}},
            prefix + "id` for command `c`: invalid type: integer `1`, expected a string"},
           {"first missing, later bad", {{"team", -1}},
            prefix + "id` for command `c`: command c missing required key id"},
           {"middle bad", {{"id", "a"}, {"team", -1}, {"on", "x"}},
            prefix + "team` for command `c`: invalid value: integer `-1`, expected u64"},
           {"last bad", {{"id", "a"}, {"team", 7}, {"on", "x"}},
            prefix + "on` for command `c`: invalid type: string \"x\", expected a boolean"},
       }) {
    fw::Invoke invoke;
    invoke.command = "c";
    invoke.args = c.args;
    // read_args takes the readers in the order id, team, on, and on success answers a tuple of
    // their values: a string, a uint64 and an optional bool.
    auto r = fw::read_args(invoke, fw::args::required<std::string>("id"), fw::args::required<std::uint64_t>("team"),
                           fw::args::optional<bool>("on"));
    if (c.expected_error.empty()) {
      // On an unexpected failure the message is printed, and ASSERT stops this case before the
      // tuple is unpacked.
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      const auto& [id, team, on] = *r;
      EXPECT_EQ(id, "a") << c.name;
      EXPECT_EQ(team, 7u) << c.name;
      // In the passing rows `on` is true whenever present, so absent must read as nullopt.
      EXPECT_EQ(on, c.args.contains("on") ? std::optional<bool>(true) : std::nullopt) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.expected_error) << c.name;
    }
  }
}

// ---------------------------------------------------------------- resolver

TEST(Resolver, RepliesExactlyOnce) {
  std::vector<std::pair<bool, json>> replies;
  // Each call of the reply function is recorded as (ok, value), so the test can count how many
  // replies went out.
  auto record = [&](bool ok, json v) { replies.emplace_back(ok, std::move(v)); };
  {
    // The second argument is the command name; it appears in the message sent when no reply is
    // given.
    fw::Resolver r(record, "cmd");
    // The copy shares the replied state: after r resolves, copy reports replied, and its later
    // reject is not recorded.
    auto copy = r;
    EXPECT_FALSE(copy.replied());
    r.resolve(1);
    copy.reject("late");
    r.resolve(2);
    EXPECT_TRUE(copy.replied());
  }
  // Of resolve(1), reject("late") and resolve(2) across two copies, only the first reached the
  // function. Destroying both copies after a reply adds nothing.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (std::pair<bool, json>{true, 1}));

  replies.clear();
  { fw::Resolver dropped(record, "forgetful"); }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].first);
  EXPECT_EQ(replies[0].second, "command forgetful ended without a reply");
}

TEST(Channel, IndexesCountFromZeroInSendOrder) {
  std::vector<std::pair<std::uint64_t, json>> got;
  bool open = true;
  // The send function gets the index and the message and answers whether delivery worked; clearing
  // `open` makes it fail.
  fw::Channel channel(9, [&](std::uint64_t index, const json& m) {
    if (!open) return false;
    got.emplace_back(index, m);
    return true;
  });
  EXPECT_TRUE(channel.send("a"));
  auto copy = channel;  // copies share the counter
  // The copy's send therefore takes index 1, between the original's 0 and 2.
  EXPECT_TRUE(copy.send("b"));
  EXPECT_TRUE(channel.send("c"));
  open = false;
  // A failed send answers false and is not recorded, so the expected list stops at index 2.
  EXPECT_FALSE(channel.send("d"));
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, json>>{{0, "a"}, {1, "b"}, {2, "c"}}));
}

// ---------------------------------------------------------------- admission and routing

class DemoPlugin : public fw::Plugin {
 public:
  std::string name() const override { return "demo"; }
  // Records each command it is offered, without the `demo|` prefix it was called with. It answers
  // hello only and returns false for anything else, which the Routing test shows becomes a
  // not-found rejection.
  bool on_invoke(fw::Invoke& invoke, std::string_view command) override {
    seen.push_back(std::string(command));
    if (command != "hello") return false;
    invoke.resolver.resolve("hello from demo");
    return true;
  }
  std::vector<std::string> seen;
};

// One simulated page call: the window label, the page URL that decides the origin, and the command
// name.
struct Call {
  std::string window;
  std::string url;
  std::string cmd;
};

// The reply a call got: ok is true for resolve and false for reject, with the value or message.
struct Outcome {
  bool ok;
  json value;
};

// Runs `calls` in an app whose authority holds `caps`; the command hook records
// what reached it and takes "ping", "keep" and "echo".
struct AdmissionWorld {
  std::shared_ptr<fw::headless::HeadlessRuntime> runtime = fwtest::quiet_runtime();
  std::shared_ptr<DemoPlugin> plugin = std::make_shared<DemoPlugin>();
  std::vector<std::string> hook_saw;
  // Held in an optional because the App is built inside the constructor, after the builder is set
  // up.
  std::optional<fw::App> app;

  explicit AdmissionWorld(std::vector<fw::acl::Capability> caps) {
    fw::Builder b;
    b.runtime(runtime).plugin(plugin);
    // The hook records every command it is offered and takes only ping. Returning false for the
    // rest lets them end in the not-found reply.
    b.on_page_command([this](fw::Invoke& inv) {
      hook_saw.push_back(inv.command);
      if (inv.command == "ping") inv.resolver.resolve("pong");
      return inv.command == "ping";
    });
    // Capabilities are added in setup, during build. The first one that fails ends setup with its
    // error.
    b.setup([caps](fw::App& a) -> fw::Result<void> {
      for (auto& c : caps)
        if (auto r = a.add_capability(c); !r) return r;
      return {};
    });
    // value() assumes the build succeeded.
    app.emplace(std::move(b.build(fwtest::test_context())).value());
  }

  // Queues every call on the runtime, then an exit, and runs the app until it returns. Each call
  // is dispatched from a task queued before the exit.
  std::vector<Outcome> run(const std::vector<Call>& calls) {
    // Sized up front so each resolver writes its own slot by index, whatever order the replies
    // come in.
    std::vector<Outcome> out(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // The call is captured by value because the task runs after this loop iteration has ended.
      runtime->post([this, &out, i, c = calls[i]] {
        fw::Invoke inv;
        inv.command = c.cmd;
        inv.webview = {c.window, c.url};
        // out stays alive for the resolver because run_return blocks until the app exits.
        inv.resolver = fw::Resolver([&out, i](bool ok, json v) { out[i] = {ok, std::move(v)}; }, c.cmd);
        app->dispatch_invoke(std::move(inv));
      });
    }
    runtime->post([this] { app->exit(0); });
    app->run_return();
    return out;
  }
};

TEST(Admission, RefusedCallsNeverReachTheHook) {
  const std::string local = "local://localhost/index.html";
  struct Case {
    const char* name;
    std::vector<fw::acl::Capability> caps;
    Call call;
    bool admitted;
  };
  using fwtest::capability;
  const std::vector<Case> cases{
      {"no capability", {}, {"main", local, "ping"}, false},
      {"granted locally", {capability("c", {"allow-ping"})}, {"main", local, "ping"}, true},
      {"other window", {capability("c", {"allow-ping"})}, {"other", local, "ping"}, false},
      {"other command", {capability("c", {"allow-ping"})}, {"main", local, "echo"}, false},
      {"deny wins", {capability("a", {"allow-ping"}), capability("d", {"deny-ping"})}, {"main", local, "ping"}, false},
      {"remote origin matches",
       {capability("r", {"allow-ping"}, {"main"}, false, {"https://site.example/*"})},
       {"main", "https://site.example/inbox", "ping"},
       true},
      {"remote origin elsewhere",
       {capability("r", {"allow-ping"}, {"main"}, false, {"https://site.example/*"})},
       {"main", "https://evil.example/site.example/", "ping"},
       false},
      {"remote-only capability on the local page",
       {capability("r", {"allow-ping"}, {"main"}, false, {"https://site.example/*"})},
       {"main", local, "ping"},
       false},
      {"local scheme in capitals is still local", {capability("c", {"allow-ping"})}, {"main", "LOCAL://localhost/", "ping"}, true},
  };
  for (const auto& c : cases) {
    // A fresh app for each row, so no row's capabilities carry over to the next.
    AdmissionWorld world(c.caps);
    auto out = world.run({c.call});
    if (c.admitted) {
      EXPECT_EQ(world.hook_saw, std::vector<std::string>{"ping"}) << c.name;
      EXPECT_TRUE(out[0].ok) << c.name;
      EXPECT_EQ(out[0].value, "pong") << c.name;
    } else {
      // A refused call is rejected without the hook ever being offered it.
      EXPECT_TRUE(world.hook_saw.empty()) << c.name;
      EXPECT_FALSE(out[0].ok) << c.name;
      // The authority's own text, for this window and origin.
      auto origin = c.call.url.rfind("local:", 0) == 0 ? fw::acl::Origin::local() : fw::acl::Origin::remote(c.call.url);
      // rfind("local:", 0) is a case-sensitive prefix test. The capitals row never comes here
      // because it is admitted.
      EXPECT_EQ(out[0].value, world.app->authority().resolve_access(c.call.cmd, c.call.window, origin).error)
          << c.name;
    }
  }
}

// `demo|hello` goes to plugin demo as `hello`; names without a prefix go to the hook.
TEST(Routing, PluginCommandsAndUnknownNames) {
  const std::string local = "local://localhost/index.html";
  // everything() grants demo hello and other but nothing naming demo missing, and no core:event
  // permission naming nope.
  AdmissionWorld world({fwtest::everything()});
  auto out = world.run({{"main", local, "demo|hello"},
                        {"main", local, "demo|other"},   // admitted, plugin declines
                        {"main", local, "decline"},       // admitted, hook declines
                        {"main", local, "core:event|nope"},
                        {"main", local, "demo|missing"}});  // refused: no permission names it
  // demo|missing was refused before routing, so it never shows up in seen.
  EXPECT_EQ(world.plugin->seen, (std::vector<std::string>{"hello", "other"}));
  EXPECT_EQ(world.hook_saw, std::vector<std::string>{"decline"});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(out[0].ok);
  EXPECT_EQ(out[0].value, "hello from demo");
  // A handler that declines yields the not-found text with the full command name as it was called.
  EXPECT_EQ(out[1].value, "command demo|other not found");
  EXPECT_EQ(out[2].value, "command decline not found");
  // Only failure is checked for these two; their texts come from the authority.
  EXPECT_FALSE(out[3].ok);
  EXPECT_FALSE(out[4].ok);
}

// ---------------------------------------------------------------- the page protocol

struct PageWorld {
  std::shared_ptr<fw::headless::HeadlessRuntime> runtime = fwtest::quiet_runtime();
  std::optional<fw::App> app;
  // The channel from the last stream call, kept so later tasks can send to it after the command
  // has replied.
  std::optional<fw::Channel> kept;

  PageWorld() {
    fw::Builder b;
    b.runtime(runtime);
    // echo resolves with its args plus the caller's label and URL. stream reads channel
    // `progress`, sends three steps, keeps the channel and resolves null. keep takes the call
    // without replying. Anything else is declined.
    b.on_page_command([this](fw::Invoke& inv) {
      if (inv.command == "echo") {
        inv.resolver.resolve(json{{"args", inv.args}, {"label", inv.webview.label}, {"url", inv.webview.url}});
      } else if (inv.command == "stream") {
        auto ch = inv.channel_arg("progress");
        // A bad channel argument is rejected with the read error; returning true still marks the
        // call as taken.
        if (!ch) {
          inv.resolver.reject(ch.error().message);
          return true;
        }
        // These sends come before the resolve, so they take indexes 0, 1 and 2 and reach the page
        // ahead of the reply.
        for (int i = 0; i < 3; ++i) ch->send(json{{"step", i}});
        kept = *ch;
        inv.resolver.resolve(nullptr);
      } else if (inv.command == "keep") {
        return true;  // takes the call and drops the invoke without replying
      } else {
        return false;
      }
      return true;
    });
    b.setup([](fw::App& a) -> fw::Result<void> {
      if (auto r = a.add_capability(fwtest::everything()); !r) return r;
      auto w = fw::WebviewWindowBuilder(a, "main", fw::WebviewUrl::app("index.html")).build();
      if (!w) return w.error();
      return {};
    });
    app.emplace(std::move(b.build(fwtest::test_context())).value());
  }

  void post(std::function<void()> f) { runtime->post(std::move(f)); }
  // Every script evaluated in main's webview, in order; the tests parse replies and channel
  // messages out of it.
  std::vector<std::string> scripts() { return runtime->window("main")->webview.evaluated; }
  void finish() {
    post([this] { app->exit(0); });
    app->run_return();
  }
};

TEST(PageProtocol, RepliesGoToTheCallbackOrErrorIdWithLabelAndUrlAdded) {
  PageWorld w;
  // Four bodies carry ids and get a reply. "not json" and the echo body with no ids get none, so
  // four replies are expected.
  w.post([&] {
    (void)w.runtime->post_ipc("main", fwtest::page_call("echo", 11, 12, {{"x", 1}}));
    (void)w.runtime->post_ipc("main", fwtest::page_call("decline", 13, 14));
    (void)w.runtime->post_ipc("main", fwtest::page_call("keep", 15, 16));
    (void)w.runtime->post_ipc("main", R"({"callback": 17, "error": 18, "args": {}})");  // no cmd
    (void)w.runtime->post_ipc("main", "not json");                                       // nobody to answer
    (void)w.runtime->post_ipc("main", R"({"cmd": "echo"})");                              // nobody to answer
  });
  w.finish();
  auto replies = fwtest::page_replies(w.scripts());
  ASSERT_EQ(replies.size(), 4u) << testing::PrintToString(w.scripts());
  EXPECT_EQ(replies[0].callback, 11u);
  EXPECT_EQ(replies[0].value,
            (json{{"args", {{"x", 1}}}, {"label", "main"}, {"url", "local://localhost/index.html"}}));
  EXPECT_EQ(replies[1].callback, 14u);
  EXPECT_EQ(replies[1].value, "command decline not found");
  EXPECT_EQ(replies[2].callback, 16u);  // taken, then dropped unanswered: rejected
  EXPECT_EQ(replies[2].value, "command keep ended without a reply");
  // The body with no cmd is rejected through its error id 18; only the target is checked here.
  EXPECT_EQ(replies[3].callback, 18u);
}

// A page can post a few hundred kilobytes of brackets. Copying or printing such
// a value recurses once per level and would overflow the main thread's stack;
// the call is refused instead, and a call within the limit still works.
TEST(PageProtocol, DeeplyNestedPostsAreRefusedNotFatal) {
  // `levels` arrays inside one another as the value of args.a: the body is at
  // depth 0, args at 1, the outermost array at 2.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Callback n pairs with error id n+1; callback 3 gives error 4, so each reply shows which path
  // it took.
  auto body = [&](std::uint64_t callback, std::size_t levels) {
    return "{\"cmd\": \"echo\", \"callback\": " + std::to_string(callback) + ", \"error\": " +
           std::to_string(callback + 1) + ", \"args\": {\"a\": " + nested(levels) + "}}";
  };
  // args.a starts at depth 2, so kMaxJsonNesting - 2 levels is the deepest array that keeps the
  // body within the limit, and one more level exceeds it.
  const std::size_t deepest_allowed = fw::kMaxJsonNesting - 2;
  struct Case {
    std::uint64_t callback;
    std::size_t levels;
    bool accepted;
  };
  // Refused bodies still reply through their error id, so the ids are read even when the args are
  // too deep.
  const std::vector<Case> cases = {
      {1, deepest_allowed, true},
      {3, deepest_allowed + 1, false},
      {5, 300000, false},
  };
  PageWorld w;
  w.post([&] {
    for (const auto& c : cases) (void)w.runtime->post_ipc("main", body(c.callback, c.levels));
    (void)w.runtime->post_ipc("main", nested(300000));  // no ids at all: nobody to answer
    (void)w.runtime->post_ipc("main", fwtest::page_call("echo", 7, 8, {{"after", true}}));
  });
  w.finish();
  auto replies = fwtest::page_replies(w.scripts());
  // Three rows plus the final echo. The bare 300000-level array carries no ids and adds no reply.
  ASSERT_EQ(replies.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.levels);
    EXPECT_EQ(replies[i].callback, c.accepted ? c.callback : c.callback + 1);
    if (c.accepted) {
      // An accepted value round-trips: dumping args.a gives back exactly the brackets posted.
      EXPECT_EQ(replies[i].value["args"]["a"].dump(), nested(c.levels));
    } else {
      EXPECT_EQ(replies[i].value, "invalid invoke: nested more than " + std::to_string(fw::kMaxJsonNesting) +
                                      " levels deep");
    }
  }
  // The final echo still gets its reply after the refused posts.
  EXPECT_EQ(replies.back().callback, 7u);
}

TEST(PageProtocol, ChannelMessagesArriveInOrderAndFailOncePageIsGone) {
  PageWorld w;
  std::vector<bool> later;
  w.post([&] {
    (void)w.runtime->post_ipc("main", fwtest::page_call("stream", 1, 2, {{"progress", {{"$channel", 77}}}}));
    (void)w.runtime->post_ipc("main", fwtest::page_call("stream", 3, 4, {{"progress", 5}}));
  });
  // By now stream has replied, yet the kept channel is open and this message takes index 3.
  w.post([&] { later.push_back(w.kept->send("still here")); });
  // A page load starting in main ends the page the channel was made for, so the next send answers
  // false.
  w.post([&] { (void)w.runtime->page_load("main", "https://site.example/", fw::PageLoadEvent::Started); });
  w.post([&] { later.push_back(w.kept->send("after navigation")); });
  w.finish();

  auto messages = fwtest::page_channel_messages(w.scripts());
  // Three steps and "still here". The second stream failed its argument read before sending, and
  // nothing arrived after navigation.
  ASSERT_EQ(messages.size(), 4u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].channel, 77u);
    EXPECT_EQ(messages[i].index, i);
    EXPECT_EQ(messages[i].message, (json{{"step", i}}));
  }
  EXPECT_EQ(messages[3].index, 3u);
  EXPECT_EQ(later, (std::vector<bool>{true, false}));
  auto replies = fwtest::page_replies(w.scripts());
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].callback, 1u);
  // The first stream resolved to callback 1. The second, given the number 5, was rejected to its
  // error id 4.
  EXPECT_EQ(replies[1].callback, 4u);
  EXPECT_EQ(replies[1].value,
            "invalid args `progress` for command `stream`: invalid type: integer `5`, expected a channel");
}

// Some messages have a documented member order ("kind" first); the page gets the
// members in the order the app wrote them, not sorted by name.
TEST(PageProtocol, MessagesKeepTheMemberOrderTheAppWrote) {
  PageWorld w;
  w.post([&] {
    (void)w.runtime->post_ipc("main", fwtest::page_call("stream", 1, 2, {{"progress", {{"$channel", 9}}}}));
  });
  w.post([&] {
    // A PageValue keeps the order written, so kind comes before id.
    w.kept->send(fw::PageValue{{"kind", "step"}, {"id", "download"}});
    w.kept->send(json{{"state", "fetching"}, {"percent", 40}});  // an ordinary json stays sorted
  });
  w.finish();
  // The two sends are the last two scripts evaluated, in send order.
  const auto scripts = w.scripts();
  ASSERT_GE(scripts.size(), 2u);
  EXPECT_NE(scripts[scripts.size() - 2].find(R"({"kind":"step","id":"download"})"), std::string::npos)
      << scripts[scripts.size() - 2];
  EXPECT_NE(scripts.back().find(R"({"percent":40,"state":"fetching"})"), std::string::npos) << scripts.back();
}

TEST(PageProtocol, ChannelToAClosedWindowFails) {
  PageWorld w;
  std::optional<bool> sent;
  w.post([&] {
    (void)w.runtime->post_ipc("main", fwtest::page_call("stream", 1, 2, {{"progress", {{"$channel", 5}}}}));
  });
  // The window is destroyed after stream kept the channel, so the following send answers false.
  w.post([&] { (void)w.app->get_window("main")->destroy(); });
  w.post([&] { sent = w.kept->send("anyone?"); });
  w.finish();
  EXPECT_EQ(sent, false);
}

TEST(PageProtocol, StrangeTextNeverBreaksTheScript) {
  PageWorld w;
  // Holds a quote, a backslash, a newline, a line separator, a closing script tag and a byte that
  // is not valid UTF-8.
  const std::string weird = "quote\" backslash\\ newline\n sep\xE2\x80\xA8 </script> \xff bad";
  w.post([&] {
    (void)w.runtime->post_ipc("main", fwtest::page_call("stream", 1, 2, {{"progress", {{"$channel", 3}}}}));
  });
  w.post([&] { w.kept->send(json{{"s", weird}}); });
  w.finish();
  auto messages = fwtest::page_channel_messages(w.scripts());
  // The three steps sent by stream, plus this message.
  ASSERT_EQ(messages.size(), 4u);
  // One line, ASCII only, parses back; the invalid byte became U+FFFD.
  const std::string script = w.scripts().back();
  // Every character is printable ASCII, so the newline, the separator and all non-ASCII text were
  // escaped.
  EXPECT_TRUE(std::all_of(script.begin(), script.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << script;
  // Parsed back, the text is unchanged except the invalid byte, now the three bytes of U+FFFD.
  EXPECT_EQ(messages[3].message["s"], "quote\" backslash\\ newline\n sep\xE2\x80\xA8 </script> \xEF\xBF\xBD bad");
}

}  // namespace
