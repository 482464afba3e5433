// The real app on its own window shell, driven through its automation socket:
// what the user does with the window's buttons and the dock, and what the
// window and the dock tile show, read back from the shell's windows.
#include <algorithm>

#include "app_process.hpp"
#include "context/build_constants.hpp"
#include "tests/support/json_checks.hpp"

namespace {

using e2e::AppProcess;
using e2e::Home;
using nlohmann::json;

const std::string kBoot = "local://localhost/index.html";

// The window messages seen since subscribing, as "window Message" texts.
std::vector<std::string> messages(AppProcess& app) {
  std::vector<std::string> out;
  for (auto& n : app.notifications())
    if (n.contains("message")) out.push_back(n["window"].get<std::string>() + " " + n["message"].get<std::string>());
  return out;
}

// The messages from the first `first` on, as many as `expected` holds.
std::vector<std::string> run_from(const std::vector<std::string>& all, const std::string& first, std::size_t count) {
  auto at = std::find(all.begin(), all.end(), first);
  std::vector<std::string> out(at, all.end());
  if (out.size() > count) out.resize(count);
  return out;
}

TEST(Shell, TheCloseButtonHidesTheWindowAndReopenBringsItBack) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  app.page_load(kBoot);
  auto w = app.window();
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["focused"], true);  // a finished load shows and focuses it

  app.ok({{"op", "subscribe"}});
  app.ok({{"op", "close"}, {"window", "main"}});
  w = app.window();  // still listed
  EXPECT_EQ(w["visible"], false);
  EXPECT_EQ(w["focused"], false);
  // The window state is read first (queries), then the app hides the window.
  const auto closing = messages(app);
  ASSERT_FALSE(closing.empty());
  EXPECT_EQ(closing.back(), "main Hide");

  app.ok({{"op", "reopen"}, {"has_visible_windows", false}});
  EXPECT_EQ(run_from(messages(app), "main Show", 3),
            (std::vector<std::string>{"main Show", "main Unminimize", "main SetFocus"}));
  w = app.window();
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["focused"], true);
}

TEST(Shell, AMinimisedWindowComesBackWithADockClick) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  app.page_load(kBoot);
  app.ok({{"op", "minimize"}, {"window", "main"}});
  auto w = app.window();
  EXPECT_EQ(w["minimized"], true);
  EXPECT_EQ(w["visible"], false);
  EXPECT_EQ(w["focused"], false);
  app.ok({{"op", "reopen"}, {"has_visible_windows", false}});
  w = app.window();
  EXPECT_EQ(w["minimized"], false);
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["focused"], true);
  EXPECT_TRUE(app.request({{"op", "minimize"}, {"window", "nowhere"}}).contains("err"));
}

TEST(Shell, TheBadgeIsTheDockTilesAndTheThemeTheApplications) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  EXPECT_TRUE(test_support::answered_null(app.invoke("set_badge", {{"count", 7}})));
  EXPECT_EQ(app.window()["badge"], "7");
  EXPECT_TRUE(test_support::answered_null(app.invoke("set_badge", {{"count", 0}})));
  EXPECT_TRUE(test_support::has_null(app.window(), "badge"));

  EXPECT_TRUE(test_support::answered_null(app.invoke("set_theme", {{"preference", "dark"}})));
  EXPECT_EQ(app.window()["theme"], "dark");
  EXPECT_TRUE(test_support::answered_null(app.invoke("set_theme", {{"preference", "light"}})));
  EXPECT_EQ(app.window()["theme"], "light");
}

TEST(Shell, ASavedStateWithoutDecorationsStartsAndShows) {
  Home home;
  std::filesystem::create_directories(home.data_dir());
  e2e::write_file(home.data_dir() / ".window-state.json",
                  R"({"main":{"width":1100,"height":700,"x":40,"y":60,"maximized":false,"visible":true,)"
                  R"("decorated":false,"fullscreen":false}})");
  AppProcess app(home, {});
  app.connect();
  app.page_load(kBoot);
  auto w = app.window();
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["size"], json({{"width", 1100.0}, {"height", 700.0}}));
}

TEST(Shell, QuittingEndsWithZeroAndKeepsTheWindowState) {
  Home home;
  AppProcess app(home, {});
  app.connect();
  app.page_load(kBoot);
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait_exit(), 0) << app.stderr_text();
  const json saved = json::parse(e2e::read_file(home.data_dir() / ".window-state.json"));
  ASSERT_TRUE(saved.contains("main")) << saved.dump();
  EXPECT_EQ(saved["main"]["width"], 1280.0);
  EXPECT_EQ(saved["main"]["height"], 820.0);
  EXPECT_EQ(saved["main"]["decorated"], true);
}

}  // namespace
