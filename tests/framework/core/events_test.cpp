// Events: app-wide and to a window, heard by page listeners (through the page
// protocol) and by native listeners.
#include <gtest/gtest.h>

#include "tests/framework/core/support.hpp"

namespace {

using fwtest::json;

// Sets up an app with all capabilities and two webview windows, "main" and "other"; work is queued
// with post and runs only once finish starts the loop.
struct EventWorld {
  std::shared_ptr<fw::headless::HeadlessRuntime> runtime = fwtest::quiet_runtime();
  std::optional<fw::App> app;

  EventWorld() {
    fw::Builder b;
    b.runtime(runtime).setup([](fw::App& a) -> fw::Result<void> {
      if (auto r = a.add_capability(fwtest::everything()); !r) return r;
      for (auto label : {"main", "other"})
        if (auto w = fw::WebviewWindowBuilder(a, label, fw::WebviewUrl::app("index.html")).build(); !w)
          return w.error();
      return {};
    });
    // Built once in the constructor, so tests can register native listeners on app before the loop
    // runs.
    app.emplace(std::move(b.build(fwtest::test_context())).value());
  }
  void post(std::function<void()> f) { runtime->post(std::move(f)); }
  void ipc(const std::string& window, const std::string& body) {
    // The body is captured by copy because the call runs later, inside the loop, after the
    // caller's arguments are gone.
    post([=, this] { ASSERT_TRUE(runtime->post_ipc(window, body)); });
  }
  void finish() {
    // The exit is queued behind everything posted earlier, so every queued call and emit runs
    // before the loop ends.
    post([this] { app->exit(0); });
    app->run_return();
  }
  // A copy of the scripts evaluated in the window, which the helpers parse for replies and channel
  // messages.
  std::vector<std::string> scripts(const std::string& window) { return runtime->window(window)->webview.evaluated; }
};

// Builds the argument of a listen call; the default target is Any, and the handler is the page
// channel that receives the events.
json listen(const std::string& event, std::uint64_t channel, json target = {{"kind", "Any"}}) {
  return {{"event", event}, {"target", target}, {"handler", {{"$channel", channel}}}};
}

TEST(Events, PageListenersHearByTarget) {
  EventWorld w;
  // In "main": one listener for everything, one for events to "other" only.
  w.ipc("main", fwtest::page_call("core:event|listen", 1, 2, listen("news", 100)));
  w.ipc("main", fwtest::page_call("core:event|listen", 3, 4, listen("news", 101, {{"kind", "Window"}, {"label", "other"}})));
  w.post([&] {
    // The listener in "main" that targets "other" still hears this, since an app-wide emit goes to
    // every listener.
    EXPECT_TRUE(w.app->emit("news", json{{"n", 1}}));         // everyone
    EXPECT_TRUE(w.app->emit_to("main", "news", json{{"n", 2}}));  // the Any listener only
    EXPECT_TRUE(w.app->emit_to("other", "news", json{{"n", 3}})); // both
    EXPECT_TRUE(w.app->emit("weather", 1));                  // nobody listens
  });
  w.finish();

  // The two listen calls each get one reply, and its value is the listener's event id, which is
  // echoed in every message on its channel.
  auto replies = fwtest::page_replies(w.scripts("main"));
  ASSERT_EQ(replies.size(), 2u);
  auto any_id = replies[0].value;
  auto other_id = replies[1].value;
  ASSERT_TRUE(any_id.is_number_unsigned());
  std::vector<std::pair<std::uint64_t, json>> heard;
  for (auto& m : fwtest::page_channel_messages(w.scripts("main"))) heard.emplace_back(m.channel, m.message);
  EXPECT_EQ(heard, (std::vector<std::pair<std::uint64_t, json>>{
                       {100, {{"event", "news"}, {"id", any_id}, {"payload", {{"n", 1}}}}},
                       {101, {{"event", "news"}, {"id", other_id}, {"payload", {{"n", 1}}}}},
                       {100, {{"event", "news"}, {"id", any_id}, {"payload", {{"n", 2}}}}},
                       {100, {{"event", "news"}, {"id", any_id}, {"payload", {{"n", 3}}}}},
                       {101, {{"event", "news"}, {"id", other_id}, {"payload", {{"n", 3}}}}},
                   }));
}

TEST(Events, UnlistenStopsAPageListenerAndPageEmitsReachNativeListeners) {
  EventWorld w;
  std::vector<std::string> native;
  // Native listeners get the payload as JSON text: {"from":"other"} from the page emit, and "2"
  // from the page's emit_to.
  fw::EventId native_id = w.app->listen_any("ping", [&](const std::string& payload) { native.push_back(payload); });
  w.ipc("main", fwtest::page_call("core:event|listen", 1, 2, listen("ping", 7)));
  w.ipc("other", fwtest::page_call("core:event|emit", 3, 4, {{"event", "ping"}, {"payload", {{"from", "other"}}}}));
  w.post([&] {
    // This runs after the listen call queued earlier has replied, so reply 0 exists and holds the
    // id to unlisten.
    auto id = fwtest::page_replies(w.scripts("main")).at(0).value.get<std::uint64_t>();
    ASSERT_TRUE(w.runtime->post_ipc("main", fwtest::page_call("core:event|unlisten", 5, 6, {{"event", "ping"}, {"eventId", id}})));
  });
  w.ipc("other", fwtest::page_call("core:event|emit_to", 8, 9,
                                   {{"event", "ping"}, {"target", {{"kind", "Window"}, {"label", "main"}}}, {"payload", 2}}));
  w.post([&] { w.app->unlisten(native_id); });
  // Both listeners are removed by now, so this emit reaches neither list.
  w.post([&] { EXPECT_TRUE(w.app->emit("ping", 3)); });
  w.finish();

  EXPECT_EQ(native, (std::vector<std::string>{R"({"from":"other"})", "2"}));
  auto heard = fwtest::page_channel_messages(w.scripts("main"));
  // The emit_to "main" comes after unlisten, so only the first page emit reaches the channel, even
  // though the native listener hears both.
  ASSERT_EQ(heard.size(), 1u);  // the emit before unlisten only
  EXPECT_EQ(heard[0].message["payload"], (json{{"from", "other"}}));
  auto other_replies = fwtest::page_replies(w.scripts("other"));
  ASSERT_EQ(other_replies.size(), 2u);
  // Each emit in "other" answers on its call's first id, 3 and then 8.
  EXPECT_EQ(other_replies[0].callback, 3u);
  EXPECT_EQ(other_replies[1].callback, 8u);
}

TEST(Events, InvalidNamesAreRefused) {
  EventWorld w;
  w.ipc("main", fwtest::page_call("core:event|listen", 1, 2, listen("bad name", 1)));
  w.post([&] {
    // Empty names and names with spaces are refused; a name with ':', '/' and '-' is accepted.
    EXPECT_FALSE(w.app->emit("", 1));
    EXPECT_FALSE(w.app->emit("spaces are not allowed", 1));
    EXPECT_TRUE(w.app->emit("deep-link://new-url", json::array({"a"})));
  });
  w.finish();
  auto replies = fwtest::page_replies(w.scripts("main"));
  ASSERT_EQ(replies.size(), 1u);
  // The refused listen answers on id 2, not on the id 1 that successful calls in these tests use.
  EXPECT_EQ(replies[0].callback, 2u);
}

}  // namespace
