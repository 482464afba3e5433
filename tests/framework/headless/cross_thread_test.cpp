// Window messages and other work sent from threads other than the main thread,
// and what happens to them once the loop has ended.
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "tests/framework/core/support.hpp"

namespace {

using fwtest::json;

// Bundles a quiet headless runtime, a builder already wired to it and the app built from it. The
// runtime is shared, so a test can still read its window records after the app has run.
struct World {
  std::shared_ptr<fw::headless::HeadlessRuntime> runtime = fwtest::quiet_runtime();
  fw::Builder builder;
  std::optional<fw::App> app;

  World() {
    // The runtime has to be set before build(), or the app would not run on the headless runtime
    // whose records the tests inspect.
    builder.runtime(runtime);
  }
  fw::App& build() {
    // The builder is moved from here, so build() is called once per World; the optional lets tests
    // add hooks to the builder before the app exists.
    app.emplace(std::move(builder.build(fwtest::test_context())).value());
    return *app;
  }
};

TEST(CrossThread, WindowMessagesTravelToTheMainThreadInOrderAndQueriesWait) {
  World w;
  std::vector<std::string> log;
  std::thread worker;
  // Setup runs before the loop starts, so the worker started here runs while the main thread is
  // looping and must go through it for every window call.
  w.builder.setup([&](fw::App& app) -> fw::Result<void> {
    // The worker copies the app handle but writes `log` by reference; `log` is only read after
    // join(), so no lock is taken.
    worker = std::thread([&, app] {
      // Created from the worker: the main thread does it and the worker waits.
      auto m = fw::WebviewWindowBuilder(app, "main", fw::WebviewUrl::app("index.html")).visible(false).build();
      // Exiting with 1 makes run_return() differ from 3, so a failed build fails the test instead
      // of leaving the loop running.
      if (!m) {
        log.push_back("build failed: " + m.error().message);
        app.exit(1);
        return;
      }
      // Each query blocks the worker until the main thread answers; "visible before: 0" follows
      // from visible(false) on the builder.
      log.push_back("visible before: " + std::to_string(*m->is_visible()));
      (void)m->show();
      (void)m->unminimize();
      (void)m->set_focus();
      // Fifty title changes in a row; the final title reads "50" only if none overtook a later
      // one.
      for (int i = 1; i <= 50; ++i) (void)m->set_title(std::to_string(i));
      log.push_back("visible after: " + std::to_string(*m->is_visible()));
      log.push_back("focused: " + std::to_string(*m->is_focused()));
      log.push_back("title: " + *m->title());
      (void)m->set_size(fw::LogicalSize{1280, 820});
      auto size = m->inner_size();
      log.push_back("size: " + std::to_string(size->width) + "x" + std::to_string(size->height));
      // The code 3 is distinct from any other exit, so run_return() == 3 shows the worker's own
      // exit ended the loop.
      app.exit(3);
    });
    return {};
  });
  auto& app = w.build();
  EXPECT_EQ(app.run_return(), 3);
  // The worker sends the exit as its last step, so this join does not wait on a blocked query.
  worker.join();
  EXPECT_EQ(log, (std::vector<std::string>{"visible before: 0", "visible after: 1", "focused: 1", "title: 50",
                                           "size: 1280x820"}));
  auto r = w.runtime->window("main");
  ASSERT_TRUE(r);
  std::vector<fw::WindowMessageKind> titles;
  // Only SetTitle entries are kept, so the count checks that all fifty arrived and none was
  // merged.
  for (auto k : r->messages)
    if (k == fw::WindowMessageKind::SetTitle) titles.push_back(k);
  EXPECT_EQ(titles.size(), 50u);
  // Show, Unminimize, SetFocus arrived in the order sent.
  using K = fw::WindowMessageKind;
  // Index of the first occurrence of a kind; std::find yields end() for a missing kind, so that
  // kind maps to messages.size().
  auto at = [&](K k) { return std::find(r->messages.begin(), r->messages.end(), k) - r->messages.begin(); };
  EXPECT_LT(at(K::Show), at(K::Unminimize));
  EXPECT_LT(at(K::Unminimize), at(K::SetFocus));
}

TEST(CrossThread, ProxySendsFromOneThreadArriveInOrder) {
  World w;
  std::vector<char> seen;
  // The proxy is taken from the runtime before the app is built and is copied into the worker.
  auto proxy = w.runtime->proxy();
  std::thread worker;
  w.builder.setup([&](fw::App& app) -> fw::Result<void> {
    worker = std::thread([proxy, &seen, app] {
      // An empty result from send_event() means the event was accepted; only after the loop has
      // ended does it give the event back.
      for (char c : {'A', 'B', 'C'}) EXPECT_FALSE(proxy->send_event(fw::UserEvent{[&seen, c] { seen.push_back(c); }}));
      // The exit is queued after A, B and C from the same thread, so all three run before the loop
      // ends.
      EXPECT_FALSE(proxy->send_event(fw::UserEvent{[app] { app.exit(0); }}));
    });
    return {};
  });
  EXPECT_EQ(w.build().run_return(), 0);
  worker.join();
  EXPECT_EQ(seen, (std::vector<char>{'A', 'B', 'C'}));
}

// No setup hook: the loop only runs the events queued below.
TEST(CrossThread, AfterTheLoopEndedSendsFailAndGiveTheEventBack) {
  World w;
  auto& app = w.build();
  auto proxy = w.runtime->proxy();
  // A query queued behind the exit is never answered: its reply channel closes.
  auto [sender, receiver] = fw::reply_channel();
  // The sender's only lasting owner is the queued event, so when that event is dropped without
  // running, the sender is destroyed and the channel closes.
  auto held = std::make_shared<fw::ReplySender>(std::move(sender));
  // The exit goes first, so the event holding the sender sits behind it and is never run.
  ASSERT_FALSE(proxy->send_event(fw::UserEvent{[&] { app.exit(0); }}));
  ASSERT_FALSE(proxy->send_event(fw::UserEvent{[held] { held->send(true); }}));
  // Dropping the test's own reference leaves the queued event as the sender's sole owner.
  held.reset();
  EXPECT_EQ(app.run_return(), 0);
  // wait() is falsy because the sender was destroyed without sending a value.
  EXPECT_FALSE(receiver.wait());

  bool ran = false;
  std::thread([&] {
    // The loop has ended, so the event is handed back rather than queued.
    auto back = proxy->send_event(fw::UserEvent{[&ran] { ran = true; }});
    ASSERT_TRUE(back);
    // Running the returned task sets `ran`, which shows the returned event is the one sent.
    back->task();  // the very event that was sent
    // Work for the main thread fails instead of hanging.
    EXPECT_FALSE(app.run_on_main_thread([] {}));
    // Building a window needs the main thread too, so after the loop it returns an error.
    EXPECT_FALSE(fw::WebviewWindowBuilder(app, "late", fw::WebviewUrl::app("index.html")).build());
  }).join();
  EXPECT_TRUE(ran);
}

TEST(CrossThread, WindowGoneWhileAWorkerAsks) {
  World w;
  std::optional<fw::Result<fw::PhysicalSize>> asked;
  std::thread worker;
  w.builder.setup([&](fw::App& app) -> fw::Result<void> {
    auto m = fw::WebviewWindowBuilder(app, "main", fw::WebviewUrl::app("index.html")).build();
    if (!m) return m.error();
    (void)m->destroy();
    // The worker holds its own copy of the window handle, which outlives the window itself.
    worker = std::thread([&, app, m = *m] {
      // The query from the worker returns an error rather than blocking on a window that no longer
      // exists.
      asked = m.inner_size();
      app.exit(0);
    });
    return {};
  });
  EXPECT_EQ(w.build().run_return(), 0);
  worker.join();
  ASSERT_TRUE(asked);
  EXPECT_FALSE(*asked);
}

TEST(CrossThread, ChannelMessagesFromAWorkerReachThePageInOrder) {
  World w;
  std::thread worker;
  // The handler declines a call without a "progress" channel argument by returning false, and
  // takes the call by returning true.
  w.builder.on_page_command([&](fw::Invoke& inv) {
    auto ch = inv.channel_arg("progress");
    if (!ch) return false;
    // The channel, resolver and app are copied into the worker, so nothing from `inv` is used
    // after the handler returns.
    worker = std::thread([ch = *ch, resolver = inv.resolver, app = inv.app()] {
      // Twenty sends, then the reply, then the exit, all from one thread, so the page should see
      // them in that order.
      for (int i = 0; i < 20; ++i) ch.send(i);
      resolver.resolve("done");
      app.exit(0);
    });
    return true;
  });
  w.builder.setup([](fw::App& app) -> fw::Result<void> {
    if (auto r = app.add_capability(fwtest::everything()); !r) return r;
    auto m = fw::WebviewWindowBuilder(app, "main", fw::WebviewUrl::app("index.html")).build();
    return m ? fw::Result<void>() : fw::Result<void>(m.error());
  });
  auto& app = w.build();
  // Posting delivers the IPC call once the loop runs, after setup has created the "main" window.
  w.runtime->post([&] {
    (void)w.runtime->post_ipc("main", fwtest::page_call("stream", 1, 2, {{"progress", {{"$channel", 4}}}}));
  });
  EXPECT_EQ(app.run_return(), 0);
  worker.join();
  // The page only sees channel messages and replies as scripts the runtime evaluated in the main
  // webview, so both are parsed back out of those scripts.
  auto scripts = w.runtime->window("main")->webview.evaluated;
  auto messages = fwtest::page_channel_messages(scripts);
  ASSERT_EQ(messages.size(), 20u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Message i must carry index i and payload i: none lost, duplicated or reordered.
    EXPECT_EQ(messages[i].index, i);
    EXPECT_EQ(messages[i].message, static_cast<int>(i));
  }
  auto replies = fwtest::page_replies(scripts);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value, "done");
}

}  // namespace
