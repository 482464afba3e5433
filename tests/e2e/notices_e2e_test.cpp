// Notices end to end: the test app against a TLS WebSocket server on loopback
// (trusted through a test CA) and a fake notification service on a private bus.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/app_process.hpp"
#include "tests/framework/notification/fake_notification_service.hpp"
#include "tests/support/json_checks.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tls_websocket_server.hpp"

namespace {

using e2e::AppProcess;
using e2e::eventually;
using e2e::json;

class NoticesEndToEnd : public ::testing::Test {
 protected:
  e2e::Launch launch() const {
    e2e::Launch launch{OSTREL_TEST_BINARY,
                       {"OSTREL_TEST_SITE_ORIGIN=https://" + server_.host(),
                        "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()}};
    for (const auto& trust : test_support::trust_environment()) launch.environment.push_back(trust);
    return launch;
  }

  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& shown : service_.shown()) out.push_back(shown.title);
    return out;
  }

  e2e::Home home_;
  test_ws::Server server_;
  fake_notifications::PrivateBus bus_;
  fake_notifications::FakeService service_{bus_.address()};
};

TEST_F(NoticesEndToEnd, SignInNoticesClickRelaunchAndStop) {
  const auto credential_file = home_.data_dir() / "notices";
  const auto cursor_file = home_.data_dir() / "notices-after-42";
  {
    AppProcess app(home_, {}, "first", launch());
    app.connect();
    app.ok({{"op", "subscribe"}});
    EXPECT_TRUE(test_support::answered_null(app.invoke("listen_for_notices", {{"token", "tok-e2e"}, {"account", 42}})));

    EXPECT_EQ(e2e::read_file(credential_file), R"({"account":42,"token":"tok-e2e"})");
    struct stat st{};
    ASSERT_EQ(::stat(credential_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto greeted = server_.wait_greeted(0);
    ASSERT_TRUE(greeted.has_value()) << app.stderr_text();
    EXPECT_EQ(greeted->authorization, "Bearer tok-e2e");
    EXPECT_EQ(greeted->first_message, R"({"after":null})");

    // The window is hidden (no page has loaded), so every notice is shown.
    server_.send_text(0, R"({"kind":"notices","latest":31,"items":[)"
                         R"({"title":"Run 1 finished","body":"green","url":"/runs/1"},)"
                         R"(["Run 2 failed","red","/runs/2"]]})");
    ASSERT_TRUE(service_.wait_for(2));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Run 1 finished", "Run 2 failed"}));
    EXPECT_EQ(service_.shown()[1].body, "red");
    EXPECT_EQ(service_.shown()[1].desktop_entry, "com.ostrelhq.desktop");
    EXPECT_TRUE(eventually([&] { return e2e::read_file(cursor_file) == "31"; }));

    server_.send_text(0, R"({"kind":"waiting","count":3})");
    EXPECT_TRUE(eventually([&] { return app.window()["badge"] == "3"; })) << app.window().dump();
    // A message over the size limit is dropped; the connection stays.
    server_.send_frames(0, {std::string((1 << 20) + 1, ' ')});
    server_.send_text(0, R"({"kind":"waiting","count":4})");
    // Still the first connection: the server sent that count over it.
    EXPECT_TRUE(eventually([&] { return app.window()["badge"] == "4"; })) << app.window().dump();

    service_.click(service_.shown()[1].id);
    auto opened = [&] {
      std::vector<json> out;
      for (auto& n : app.notifications())
        if (n.value("event", "") == "open-page") out.push_back(n);
      return out;
    };
    ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
    EXPECT_EQ(opened()[0]["payload"], "/runs/2");
    EXPECT_EQ(opened()[0]["target"]["label"], "main");
    EXPECT_TRUE(eventually([&] { return app.window()["visible"] == true && app.window()["focused"] == true; }));
    EXPECT_EQ(app.stderr_text().find("tok-e2e"), std::string::npos);
  }
  ASSERT_TRUE(server_.wait_gone(0));

  // A relaunch resumes from the stored credential and the cursor.
  AppProcess app(home_, {}, "second", launch());
  app.connect();
  auto resumed = server_.wait_greeted(1);
  ASSERT_TRUE(resumed.has_value()) << app.stderr_text();
  EXPECT_EQ(resumed->authorization, "Bearer tok-e2e");
  EXPECT_EQ(resumed->first_message, R"({"after":31})");
  server_.send_text(1, R"({"kind":"waiting","count":5})");
  ASSERT_TRUE(eventually([&] { return app.window()["badge"] == "5"; }));

  EXPECT_TRUE(test_support::answered_null(app.invoke("stop_notices", json::object())));
  EXPECT_TRUE(server_.wait_gone(1));
  EXPECT_FALSE(std::filesystem::exists(credential_file));
  EXPECT_EQ(e2e::read_file(cursor_file), "31");
  EXPECT_TRUE(eventually([&] { return app.window()["badge"].is_null(); })) << app.window().dump();
  // No reconnect after the stop: one would come after the first back-off, at
  // most 1.25 seconds (one second and a quarter of jitter).
  EXPECT_FALSE(server_.wait_greeted(2, std::chrono::seconds(2)).has_value());
  EXPECT_EQ(app.stderr_text().find("tok-e2e"), std::string::npos);
}

}  // namespace
