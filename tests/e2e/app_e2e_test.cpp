// The real app binary on its window shell, driven through its automation
// socket as a page, a user and the system would drive it.
#include <algorithm>

#include "app_process.hpp"
#include "context/build_constants.hpp"
#include "tests/support/json_checks.hpp"

namespace {

using e2e::AppProcess;
using e2e::eventually;
using e2e::Home;
using e2e::reaches_update_status;
using nlohmann::json;

// The shipped binary runs with the configured site origin.
const std::string kSite(context::configured::kSiteOrigin);
// The local boot page each new window starts on, before any site page loads.
const std::string kBoot = "local://localhost/index.html";

// Builds the exact init script expected in the window. theme is wrapped in quotes, while start is
// inserted unchanged, so callers pass "null" or an already quoted path such as "\"/first\"".
std::string expected_init_script(const std::string& theme, const std::string& start) {
  return "window.__OSTREL_APP__ = { origin: \"" + kSite + "\", theme: \"" + theme +
         "\", titleBar: \"overlay\", version: \"0.1.173\", start: " + start +
         ", can: [\"notices\", \"badge\", \"autostart\", \"links\", \"updates\", \"device\", \"teamEnrollment\", "
         "\"modelCredentialLogin\", \"executor\"] };";
}

// Window messages and events seen since subscribing, as "window Message" and
// "event target-label payload" texts.
std::vector<std::string> seen(AppProcess& app) {
  // Turns notifications into texts: window messages as "window message args-json", and events as
  // "event label payload-json" with "*" when the target has no label. For example, "show-about
  // main null" or "main SetTheme \"dark\"".
  std::vector<std::string> out;
  for (auto& n : app.notifications()) {
    if (n.contains("message")) out.push_back(n["window"].get<std::string>() + " " + n["message"].get<std::string>() +
                                             " " + n["args"].dump());
    if (n.contains("event"))
      out.push_back(n["event"].get<std::string>() + " " + n["target"].value("label", "*") + " " + n["payload"].dump());
  }
  return out;
}

// Only the ok member of the command's answer is returned, and reaches_update_status polls this
// same status.
json update_status(AppProcess& app) { return app.invoke("update_status", json::object())["ok"]; }

bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// With --at-login and no marker, the window stays hidden through the boot page's start and finish
// and a site load. Only a reopen with no visible windows shows and focuses it.
TEST(Start, AtLoginWithoutMarkerStaysHiddenUntilReopen) {
  Home home;
  AppProcess app(home, {"--at-login"});
  app.connect();
  auto w = app.window();
  EXPECT_EQ(w["visible"], false);
  EXPECT_EQ(w["url"], kBoot);
  // The "started" variant reports a load that has begun. Calls without it report a finished load,
  // which is what shows the window on a plain start.
  app.page_load(kBoot, "started");
  app.page_load(kBoot);
  EXPECT_EQ(app.window()["visible"], false);
  app.page_load(kSite + "/");
  EXPECT_EQ(app.window()["visible"], false);

  app.ok({{"op", "reopen"}, {"has_visible_windows", false}});
  w = app.window();
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["focused"], true);
}

TEST(Start, PlainStartShowsAfterTheFirstFinishedLoad) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  EXPECT_EQ(app.window()["visible"], false);
  app.page_load(kBoot, "started");
  EXPECT_EQ(app.window()["visible"], false);
  app.page_load(kBoot);
  EXPECT_EQ(app.window()["visible"], true);
}

// A start marker is removed at launch; a fresh one decides over "--at-login",
// a stale one (over 600 seconds old) is ignored. One app per case.
struct MarkerCase {
  const char* name;
  long age;  // seconds
  bool visible;
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class StartMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(StartMarker, IsRemovedAndDecidesOnlyWhenFresh) {
  Home home;
  // The marker holds "visible" and a Unix time in seconds. The age is subtracted from now, so 601
  // lands just past the 600-second limit.
  e2e::write_file(home.data_dir() / "start-hidden", "visible\n" + std::to_string(std::time(nullptr) - GetParam().age));
  AppProcess app(home, {"--at-login"});
  app.connect();
  // The marker is gone after launch, whether it was fresh or stale.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "start-hidden"));
  app.page_load(kBoot);
  EXPECT_EQ(app.window()["visible"], GetParam().visible);
}

INSTANTIATE_TEST_SUITE_P(Start, StartMarker,
                         ::testing::Values(MarkerCase{"FreshVisibleMarkerOverridesAtLoginAndIsRemoved", 0, true},
                                           MarkerCase{"StaleMarkerIsIgnoredAndRemoved", 601, false}),
                         [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

TEST(Start, MainWindowSettingsAndExactInitScript) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  auto w = app.window();
  // With no theme file, the window's theme is null and the script says "system", with start null
  // because no link was given.
  EXPECT_EQ(w["initScript"], expected_init_script("system", "null"));
  EXPECT_TRUE(test_support::has_null(w, "theme"));
  EXPECT_EQ(w["title"], "Ostrel");
  EXPECT_EQ(w["titleHidden"], true);
  EXPECT_EQ(w["titleBarStyle"], 2);
  EXPECT_EQ(w["trafficLightPosition"], json({{"x", 12.0}, {"y", 16.0}}));
  EXPECT_EQ(w["size"], json({{"width", 1280.0}, {"height", 820.0}}));
  EXPECT_EQ(w["minSize"], json({{"width", 960.0}, {"height", 600.0}}));
  EXPECT_EQ(w["userAgent"], "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) OstrelDesktop");
  EXPECT_EQ(w["fileDropHandler"], false);
}

TEST(Start, SavedThemeIsUsedOnlyWhenExact) {
  // Each entry pairs file contents with the expected window theme and script theme. Only exactly
  // "dark" or "light" counts, so a trailing newline falls back to a null theme and "system".
  const std::pair<std::string, std::pair<json, std::string>> cases[] = {
      {"dark", {"dark", "dark"}},
      {"light", {"light", "light"}},
      {"dark\n", {nullptr, "system"}},
  };
  // Each case gets its own Home and app, so one theme file never affects the next case.
  for (const auto& [file, expected] : cases) {
    Home home;
    e2e::write_file(home.data_dir() / "theme", file);
    AppProcess app(home, {});
    app.connect();
    auto w = app.window();
    EXPECT_EQ(w["theme"], expected.first) << file;
    EXPECT_EQ(w["initScript"], expected_init_script(expected.second, "null")) << file;
  }
}

TEST(Start, DataFilesThatCannotBeReadAreIgnored) {
  Home home;
  // Directories where the marker, the credential and the theme belong: each
  // opens but cannot be read.
  for (const char* name : {"start-hidden", "notices", "theme"}) {
    // Creating a child inside each path makes it a directory, so the app falls back to defaults
    // for the theme, the marker and notices.
    std::filesystem::create_directories(home.data_dir() / name / "inside");
  }
  AppProcess app(home, {"--at-login"});
  app.connect();
  auto w = app.window();
  EXPECT_TRUE(test_support::has_null(w, "theme"));
  EXPECT_EQ(w["initScript"], expected_init_script("system", "null"));
  app.page_load(kBoot);
  EXPECT_EQ(app.window()["visible"], false);  // hidden, from "--at-login"
  // The launch check runs all the same, and fails: a test cannot reach the site.
  EXPECT_TRUE(reaches_update_status(app, json({{"state", "failed"}}))) << update_status(app);
}

TEST(Menu, TwoItemsThatAnnounceAboutAndShowTheWindow) {
  Home home;
  AppProcess app(home, {"--at-login"});
  app.connect();
  // The menus op returns an array; only the first menu's first two items are checked.
  auto menus = app.ok({{"op", "menus"}});
  ASSERT_TRUE(menus.is_array() && !menus.empty());
  auto items = menus[0]["items"];
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], "about");
  EXPECT_EQ(items[0]["label"], "About Ostrel");
  EXPECT_EQ(items[1]["id"], "check-for-updates");
  EXPECT_EQ(items[1]["label"], "Check for Updates\u2026");

  app.ok({{"op", "subscribe"}});
  // For each item, the window is hidden first, so the item is seen both to show it and to emit
  // show-about. The count below confirms one event per click.
  for (const char* item : {"about", "check-for-updates"}) {
    app.ok({{"op", "close"}, {"window", "main"}});
    EXPECT_EQ(app.window()["visible"], false);
    app.ok({{"op", "menu"}, {"item", item}});
    EXPECT_EQ(app.window()["visible"], true) << item;
    EXPECT_TRUE(contains(seen(app), "show-about main null")) << item;
  }
  auto all = seen(app);
  EXPECT_EQ(std::count(all.begin(), all.end(), "show-about main null"), 2);
}

TEST(Window, ClosingHidesAndALaterLoadShows) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  app.page_load(kBoot);
  EXPECT_EQ(app.window()["visible"], true);
  // Closing the main window hides it instead of ending the app, and any later finished load shows
  // it again.
  app.ok({{"op", "close"}, {"window", "main"}});
  auto w = app.window();
  EXPECT_EQ(w["visible"], false);
  app.page_load(kSite + "/inbox");
  EXPECT_EQ(app.window()["visible"], true);
}

TEST(Commands, SetThemeWritesTheFileAndSetsTheWindowTheme) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  app.ok({{"op", "subscribe"}});
  // The file is written with the bare word, no trailing newline. The window receives a SetTheme
  // message and reports the theme.
  auto answer = app.invoke("set_theme", {{"preference", "dark"}});
  EXPECT_TRUE(test_support::answered_null(answer));
  EXPECT_EQ(e2e::read_file(home.data_dir() / "theme"), "dark");
  EXPECT_TRUE(contains(seen(app), "main SetTheme \"dark\"")) << json(seen(app)).dump();
  EXPECT_EQ(app.window()["theme"], "dark");

  answer = app.invoke("set_theme", {{"preference", "system"}});
  EXPECT_TRUE(test_support::answered_null(answer));
  EXPECT_EQ(e2e::read_file(home.data_dir() / "theme"), "system");
  // "system" is stored in the file, but the window's theme is reset to null.
  EXPECT_TRUE(test_support::has_null(app.window(), "theme"));
}

TEST(Commands, BadgeCountsOutsideUnsigned32BitsAreArgumentErrors) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  // -1 and 2^32 sit just outside the u32 range 0 to 4294967295. The error text quotes each value
  // as count.dump() prints it.
  for (const json& count : {json(-1), json(4294967296LL)}) {
    auto answer = app.invoke("set_badge", {{"count", count}});
    EXPECT_EQ(answer["err"], "invalid args `count` for command `set_badge`: invalid value: integer `" + count.dump() +
                                 "`, expected u32");
  }
  EXPECT_TRUE(test_support::answered_null(app.invoke("set_badge", {{"count", 5}})));
  // The badge is reported as text. A count of 0 clears it instead of showing "0".
  EXPECT_EQ(app.window()["badge"], "5");
  EXPECT_TRUE(test_support::answered_null(app.invoke("set_badge", {{"count", 0}})));
  EXPECT_TRUE(test_support::has_null(app.window(), "badge"));
}

TEST(Commands, NoticesCredentialIsCheckedStoredAndRemoved) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  const auto file = home.data_dir() / "notices";
  auto answer = app.invoke("listen_for_notices", {{"token", "tok"}, {"account", "7"}});
  // account must be a JSON integer; a numeric string is refused before any file is written.
  EXPECT_EQ(answer["err"],
            "invalid args `account` for command `listen_for_notices`: invalid type: string \"7\", expected u64");
  EXPECT_FALSE(std::filesystem::exists(file));

  EXPECT_TRUE(test_support::answered_null(app.invoke("listen_for_notices", {{"token", "tok"}, {"account", 7}})));
  EXPECT_EQ(e2e::read_file(file), R"({"account":7,"token":"tok"})");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The credential file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_TRUE(test_support::answered_null(app.invoke("stop_notices", json::object())));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Commands, StatusCommandsOnAFreshHome) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  // The launch check starts by itself, without the page asking, and fails:
  // a test cannot reach the site.
  EXPECT_TRUE(reaches_update_status(app, json({{"state", "failed"}}))) << update_status(app);
  EXPECT_EQ(app.invoke("executor_status", json::object())["ok"], json({{"state", "idle"}}));
  EXPECT_EQ(app.invoke("this_devices", json::object())["ok"], json::array());
  // Nothing runs: the cancel only marks the record and answers null.
  EXPECT_TRUE(test_support::answered_null(app.invoke("cancel_connect", json::object())));
  EXPECT_TRUE(test_support::answered_null(app.invoke("cancel_claude_login", json::object())));
  // An unknown name is refused by the permission check, with a message naming the window and the
  // local page.
  EXPECT_EQ(app.invoke("not_a_command", json::object())["err"],
            "command \"not_a_command\" not allowed on window \"main\" from the local page: no permission grants it");
}

TEST(Commands, LoginItemIsWrittenWithTheAtLoginArgument) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  EXPECT_EQ(app.invoke("opens_at_login", json::object())["ok"], false);
  EXPECT_TRUE(test_support::answered_null(app.invoke("set_opens_at_login", {{"on", true}})));
  EXPECT_EQ(app.invoke("opens_at_login", json::object())["ok"], true);
  bool found = false;
  // Each entry in the home's autostart directory is checked, and at least one must exist.
  for (auto& entry : std::filesystem::directory_iterator(home.root() / "config" / "autostart")) {
    found = true;
    // The login item starts this very executable with exactly one argument.
    const std::string text = e2e::read_file(entry.path());
    // The binary path is canonicalised so it matches the resolved path written in the Exec line,
    // followed by exactly one argument.
    const std::string exec = "\nExec=" + std::filesystem::canonical(OSTREL_APP_BINARY).string() + " --at-login\n";
    EXPECT_NE(text.find(exec), std::string::npos) << text;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(test_support::answered_null(app.invoke("set_opens_at_login", {{"on", false}})));
  EXPECT_EQ(app.invoke("opens_at_login", json::object())["ok"], false);
}

TEST(Commands, AnotherOriginIsRefusedByThePermissionCheck) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  // The fourth argument is the caller's origin. From another site the command fails and no theme
  // file appears.
  auto answer = app.invoke("set_theme", {{"preference", "dark"}}, "https://example.com/");
  EXPECT_TRUE(answer.contains("err")) << answer.dump();
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "theme"));
  // The site itself is allowed.
  EXPECT_TRUE(test_support::answered_null(app.invoke("set_theme", {{"preference", "light"}}, kSite + "/settings")));
  EXPECT_EQ(e2e::read_file(home.data_dir() / "theme"), "light");
}

TEST(Navigation, DocsAndOtherSitesGoToTheBrowser) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  // Returns the allow answer of a navigate or new-window op on the main window.
  auto navigate = [&](const std::string& op, const std::string& url) {
    return app.ok({{"op", op}, {"window", "main"}, {"url", url}})["allow"];
  };
  EXPECT_EQ(navigate("navigate", kSite + "/inbox"), true);
  // A path beginning "/docs-old" stays in the window, while "/docs/start" is refused and is among
  // the URLs sent to the opener below.
  EXPECT_EQ(navigate("navigate", kSite + "/docs-old"), true);
  EXPECT_EQ(navigate("navigate", kSite + "/docs/start"), false);
  EXPECT_EQ(navigate("navigate", "https://example.com/x"), false);
  // New-window requests are refused even for the site's own pages, and that URL is sent to the
  // opener.
  EXPECT_EQ(navigate("new-window", kSite + "/inbox"), false);
  // Local files and other programs' schemes are refused and never reach the opener.
  EXPECT_EQ(navigate("navigate", "file:///usr/bin/xterm"), false);
  EXPECT_EQ(navigate("new-window", "file:///etc/passwd"), false);
  EXPECT_EQ(navigate("navigate", "otherapp://open?x=1"), false);
  EXPECT_EQ(navigate("navigate", "mailto:team@example.com"), false);
  // Exactly four URLs reach the opener: the docs page, the other site, the new-window request and
  // the mailto link. The file and otherapp URLs never do.
  EXPECT_TRUE(eventually([&] { return home.opened().size() == 4; }));
  // Each URL goes to an opener process of its own, so they may arrive in any order.
  auto opened = home.opened();
  std::sort(opened.begin(), opened.end());
  std::vector<std::string> expected = {kSite + "/docs/start", "https://example.com/x", kSite + "/inbox",
                                       "mailto:team@example.com"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
}

TEST(DeepLinks, AppPagesGoToTheBrowserOthersOpenInTheWindow) {
  Home home;
  AppProcess app(home, {"--at-login"});
  app.connect();
  app.page_load(kBoot);

  // While hidden on the boot page, this link's page is sent to the browser, and the window stays
  // hidden on the boot page.
  app.ok({{"op", "open-urls"}, {"urls", {"ostrel://open?path=/sites/x"}}});
  EXPECT_TRUE(eventually([&] { return home.opened().size() == 1; }));
  EXPECT_EQ(home.opened(), std::vector<std::string>{kSite + "/sites/x"});
  EXPECT_EQ(app.window()["visible"], false);
  EXPECT_EQ(app.window()["url"], kBoot);

  // Still on the boot page: it is reloaded with the path as its start.
  app.ok({{"op", "open-urls"}, {"urls", {"ostrel://open?path=/inbox"}}});
  auto w = app.window();
  EXPECT_EQ(w["visible"], true);
  // The path is percent-encoded as a start query, "/" becoming %2F, and the window is shown.
  EXPECT_EQ(w["url"], kBoot + "?start=%2Finbox");
  // A later link while the boot page still waits adds its own pair; the
  // earlier one stays first.
  app.ok({{"op", "open-urls"}, {"urls", {"ostrel://open?path=/later"}}});
  EXPECT_EQ(app.window()["url"], kBoot + "?start=%2Finbox&start=%2Flater");

  // On a site page: the window goes there.
  app.page_load(kSite + "/home");
  app.ok({{"op", "close"}, {"window", "main"}});
  // A "+" in the path arrives as an encoded space, and the query after the path is kept.
  app.ok({{"op", "open-urls"}, {"urls", {"ostrel://open?path=/a+b?x=1"}}});
  w = app.window();
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["url"], kSite + "/a%20b?x=1");

  // Links that open nothing.
  app.ok({{"op", "open-urls"}, {"urls", {"ostrel://OPEN?path=/x", "ostrel://open?path=//evil.example"}}});
  EXPECT_EQ(app.window()["url"], kSite + "/a%20b?x=1");
}

TEST(DeepLinks, LinksAtLaunchGiveTheStartPath) {
  Home home;
  // Links passed at launch: the first one's page is sent to the browser, and the init script's
  // start is "/first".
  AppProcess app(home, {"ostrel://open?path=/previews/p", "ostrel://open?path=/first", "ostrel://open?path=/second"});
  app.connect();
  EXPECT_EQ(app.window()["initScript"], expected_init_script("system", "\"/first\""));
  EXPECT_TRUE(eventually([&] { return home.opened().size() == 1; }));
  EXPECT_EQ(home.opened(), std::vector<std::string>{kSite + "/previews/p"});
}

TEST(SingleInstance, ASecondLaunchShowsTheFirstAndExits) {
  Home home;
  // Both processes share one Home; the third argument labels each process.
  AppProcess first(home, {"--at-login"}, "first");
  first.connect();
  first.page_load(kBoot);
  EXPECT_EQ(first.window()["visible"], false);

  AppProcess second(home, {"--at-login"}, "second");
  // The second launch exits with status 0, and the first one's hidden window becomes visible.
  EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
  EXPECT_TRUE(eventually([&] { return first.window()["visible"] == true; }));
}

TEST(Quit, TheUserQuitsAndTheProcessEnds) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  // The quit op is sent with request, and the test then waits for the process to exit with status
  // 0.
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
}

}  // namespace
