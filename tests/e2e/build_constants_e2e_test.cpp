// The shipped binary keeps its configured constants whatever the environment
// says; the binary built for tests takes them from the test's environment.
#include "app_process.hpp"
#include "context/build_constants.hpp"

namespace {

using e2e::AppProcess;
using e2e::Home;
using e2e::Launch;
using nlohmann::json;

// The origin the page is told about, as the init script of window "main" carries it.
std::string origin_in_init_script(AppProcess& app) {
  std::string script = app.window()["initScript"];
  const std::string key = "origin: \"";
  auto start = script.find(key);
  if (start == std::string::npos) return {};
  start += key.size();
  return script.substr(start, script.find('"', start) - start);
}

TEST(BuildConstants, OnlyTheTestBinaryTakesTheSiteOriginFromTheEnvironment) {
  const std::string loopback = "https://127.0.0.1:45678";
  struct Case {
    std::string binary;
    std::string expected;
  };
  const Case cases[] = {
      {OSTREL_APP_BINARY, std::string(context::configured::kSiteOrigin)},
      {OSTREL_TEST_BINARY, loopback},
  };
  for (const auto& c : cases) {
    Home home;
    AppProcess app(home, {}, "app", Launch{c.binary, {"OSTREL_TEST_SITE_ORIGIN=" + loopback}});
    app.connect();
    EXPECT_EQ(origin_in_init_script(app), c.expected) << c.binary;
    // The capability "server" follows the same origin: a page there may call commands.
    auto answer = app.invoke("executor_status", json::object(), c.expected + "/settings");
    EXPECT_EQ(answer["ok"], json({{"state", "idle"}})) << c.binary << " " << answer.dump();
  }
}

}  // namespace
