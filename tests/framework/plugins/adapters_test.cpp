// The plugins registered with the app framework, driven through the builder,
// the headless runtime and the page's own calls.
#include <filesystem>

#include <gtest/gtest.h>

#include "framework/plugins/autostart_plugin.hpp"
#include "framework/plugins/deep_link_plugin.hpp"
#include "framework/plugins/opener_plugin.hpp"
#include "framework/plugins/window_state_plugin.hpp"
#include "tests/framework/plugins/app_support.hpp"
#include "tests/framework/plugins/test_support.hpp"

namespace fw::plugins {
namespace {

using testing::json;
using testing::PluginApp;
using testing::ScopedEnv;
using testing::slurp;
using testing::TempDir;
using testing::write_text;

// ---------------------------------------------------------------- opener

struct Launches {
  // Records the argv of each launch instead of starting a process, and always reports success.
  std::vector<std::vector<std::string>> calls;
  // The program name given here becomes argv[0] of every recorded launch.
  opener::Opener opener() {
    return opener::Opener(
        [this](const std::vector<std::string>& argv) -> Result<void> {
          calls.push_back(argv);
          return {};
        },
        "xdg-open");
  }
};

TEST(OpenerPluginTest, OpensOnlyUrlsTheScopeAllows) {
  Launches launches;
  PluginApp w({.plugins = {std::make_shared<OpenerPlugin>(launches.opener())},
               .permissions = {"opener:allow-open-url", "opener:allow-default-urls",
                               "opener:allow-reveal-item-in-dir"}});
  w.call("opener|open_url", 1, {{"url", "https://ostrelhq.com/sites/x"}});
  // A file URL matches none of the default scopes (mailto, tel, http, https), so the call is
  // rejected under id 4.
  w.call("opener|open_url", 3, {{"url", "file:///etc/passwd"}});
  // The URL alone is allowed, but asking for a named app is refused, and the message names that
  // app.
  w.call("opener|open_url", 5, {{"url", "https://ostrelhq.com"}, {"openWith", "firefox"}});
  // A non-string url fails argument decoding before any scope is consulted.
  w.call("opener|open_url", 7, {{"url", 5}});
  w.call("opener|open_path", 9, {{"path", "/etc/passwd"}});
  // The command is granted, but the missing path still ends in a rejection, under id 12.
  w.call("opener|reveal_item_in_dir", 11, {{"path", "/definitely/missing"}});
  w.finish();

  auto replies = w.replies();
  EXPECT_EQ(replies.at(1), json(nullptr));
  EXPECT_EQ(replies.at(4), "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(replies.at(6), "Not allowed to open url https://ostrelhq.com with firefox");
  EXPECT_EQ(replies.at(8), "invalid args `url` for command `opener|open_url`: invalid type: integer `5`, expected a string");
  ASSERT_TRUE(replies.count(10)) << "open_path is not granted";
  EXPECT_FALSE(replies.count(9));
  ASSERT_TRUE(replies.count(12));
  // Only the first call reached the launcher; every refusal stopped before launching.
  EXPECT_EQ(launches.calls, (std::vector<std::vector<std::string>>{{"xdg-open", "https://ostrelhq.com/sites/x"}}));
}

// allow-open-url grants the command, but the URL scope comes only from allow-default-urls, so
// every URL is refused under id 2.
TEST(OpenerPluginTest, WithoutTheDefaultUrlsNoUrlOpens) {
  Launches launches;
  PluginApp w({.plugins = {std::make_shared<OpenerPlugin>(launches.opener())},
               .permissions = {"opener:allow-open-url"}});
  w.call("opener|open_url", 1, {{"url", "https://ostrelhq.com"}});
  w.finish();
  EXPECT_EQ(w.replies().at(2), "Not allowed to open url https://ostrelhq.com");
  EXPECT_TRUE(launches.calls.empty());
}

// The opener is handed the URL or path as the scope judged it, and a target
// refused for its form reads like any other refusal.
TEST(OpenerPluginTest, HandsOverTheTargetAsJudged) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  Launches launches;
  auto home_paths = [](fw::Context& ctx) {
    fw::acl::Permission p;
    p.identifier = "allow-home-paths";
    p.scope_allow = std::vector<json>{{{"path", "$HOME/**"}}};
    for (auto& [key, manifest] : ctx.authority.catalogue)
      if (key == "opener") manifest.permissions.emplace_back(p.identifier, p);
  };
  PluginApp w({.plugins = {std::make_shared<OpenerPlugin>(launches.opener())},
               .permissions = {"opener:allow-open-url", "opener:allow-open-path", "opener:allow-default-urls",
                               "opener:allow-home-paths"},
               .configure = home_paths});
  // Normalised before launch: the scheme and host are lower-cased, the default port 443 is
  // dropped, and the space becomes "%20".
  w.call("opener|open_url", 1, {{"url", "HTTPS://OstrelHQ.com:443/a b"}});
  // The trailing newline makes the URL fail the scope, and the refusal quotes the URL as it was
  // given.
  w.call("opener|open_url", 3, {{"url", "https://ostrelhq.com/\n"}});
  // The doubled slash and "./" collapse to home/Documents/a.pdf, which is inside the scope and is
  // what the launcher receives.
  w.call("opener|open_path", 5, {{"path", home.path() + "//Documents/./a.pdf"}});
  // "-h" is not under the home scope, so it is refused and never handed to the launcher.
  w.call("opener|open_path", 7, {{"path", "-h"}});
  w.finish();

  // Comparing the whole map also proves that no call got both a resolve and a reject.
  EXPECT_EQ(w.replies(), (std::map<std::uint64_t, json>{{1, nullptr},
                                                         {4, "Not allowed to open url https://ostrelhq.com/\n"},
                                                         {5, nullptr},
                                                         {8, "Not allowed to open path -h"}}));
  EXPECT_EQ(launches.calls, (std::vector<std::vector<std::string>>{{"xdg-open", "https://ostrelhq.com/a%20b"},
                                                                  {"xdg-open", home / "Documents/a.pdf"}}));
}

// ---------------------------------------------------------------- deep links

void with_schemes(fw::Context& ctx) {
  // Sets the deep-link plugin's configured schemes to the single scheme "ostrel".
  ctx.config.plugins["deep-link"] = json::parse(R"({"desktop": {"schemes": ["ostrel"]}})");
}

TEST(DeepLinkPluginTest, LaunchLinksAreCurrentAndOpenedLinksGoOutAppWide) {
  auto plugin = std::make_shared<DeepLinkPlugin>();
  PluginApp w({.plugins = {plugin},
               .permissions = {"deep-link:allow-get-current"},
               .configure = with_schemes,
               .launch_args = {"--at-login", "ostrel://open?path=/a", "https://not.ours"}});
  std::vector<std::string> heard;
  // Posted work runs in order once setup is done, so the listener is in place before the simulated
  // open below.
  w.post([&] {
    w.app->listen_any("deep-link://new-url", [&](const std::string& payload) { heard.push_back(payload); });
    EXPECT_EQ(plugin->current(), (std::vector<std::string>{"ostrel://open?path=/a"}));
  });
  w.call("deep-link|get_current", 1);
  w.post([&] {
    // An OpenUrls input replaces the current links with every URL handed over, including ones
    // outside the configured scheme.
    w.runtime->simulate(fw::SystemInput{fw::SystemInput::OpenUrls{{"ostrel://open?path=/b", "https://x.example/"}}},
                        {});
  });
  // Queued after the simulated open, so this call sees the replaced list.
  w.call("deep-link|get_current", 3);
  w.finish();

  auto replies = w.replies();
  EXPECT_EQ(replies.at(1), json::array({"ostrel://open?path=/a"}));
  EXPECT_EQ(replies.at(3), json::array({"ostrel://open?path=/b", "https://x.example/"}))
      << "every URL the system handed over; the app filters";
  // The opened URLs arrive as one event whose payload is a JSON array of all of them.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(json::parse(heard[0]), json::array({"ostrel://open?path=/b", "https://x.example/"}));
}

TEST(DeepLinkPluginTest, NoLinksAnswerNullAndUngrantedCommandsAreRefused) {
  auto plugin = std::make_shared<DeepLinkPlugin>();
  PluginApp w({.plugins = {plugin},
               .permissions = {"deep-link:allow-get-current"},
               .configure = with_schemes,
               .launch_args = {"--at-login"}});
  // Only a flag was passed at launch, so there is no current link and the reply is null.
  w.call("deep-link|get_current", 1);
  w.call("deep-link|register", 3, {{"protocol", "ostrel"}});
  w.finish();
  auto replies = w.replies();
  EXPECT_EQ(replies.at(1), json(nullptr));
  EXPECT_TRUE(replies.count(4) && !replies.count(3)) << "register is not granted to the page";
  EXPECT_EQ(plugin->config().schemes, (std::vector<std::string>{"ostrel"}));
}

// ---------------------------------------------------------------- autostart

TEST(AutostartPluginTest, ThePageAndTheAppManageTheSameLoginItem) {
  TempDir home;
  // The autostart entry is written under this temporary config directory.
  ScopedEnv config("XDG_CONFIG_HOME", home / "config");
  AutostartPlugin::Options options;
  options.args = {"--at-login"};
  options.executable = "/opt/ostrel/ostrel";
  auto plugin = std::make_shared<AutostartPlugin>(options);
  PluginApp w({.plugins = {plugin},
               .permissions = {"autostart:allow-enable", "autostart:allow-disable", "autostart:allow-is-enabled"}});
  // The file name comes from the product name that plugin_context sets.
  std::string entry = home / "config/autostart/Ostrel.desktop";
  std::optional<bool> app_view;
  w.call("autostart|is_enabled", 1);
  w.call("autostart|enable", 3);
  w.call("autostart|is_enabled", 5);
  // The app's own view matches the page's. The Exec line is the executable followed by the
  // configured args.
  w.post([&] {
    app_view = plugin->is_enabled().value();
    EXPECT_NE(slurp(entry).find("Exec=/opt/ostrel/ostrel --at-login\n"), std::string::npos);
  });
  w.call("autostart|disable", 7);
  w.call("autostart|is_enabled", 9);
  w.finish();
  auto replies = w.replies();
  EXPECT_EQ(replies.at(1), false);
  EXPECT_EQ(replies.at(3), json(nullptr));
  EXPECT_EQ(replies.at(5), true);
  EXPECT_EQ(app_view, true);
  EXPECT_EQ(replies.at(7), json(nullptr));
  EXPECT_EQ(replies.at(9), false);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(AutostartPluginTest, ErrorsReachThePageAsText) {
  TempDir home;
  // A file where the autostart folder should be: the entry cannot be written.
  std::filesystem::create_directories(home / "config");
  // A regular file occupies the autostart folder's path, so the folder cannot be created and
  // enable is rejected under id 2.
  write_text(home / "config/autostart", "in the way");
  ScopedEnv config("XDG_CONFIG_HOME", home / "config");
  AutostartPlugin::Options options;
  options.executable = "/opt/ostrel/ostrel";
  PluginApp w({.plugins = {std::make_shared<AutostartPlugin>(options)}, .permissions = {"autostart:allow-enable"}});
  w.call("autostart|enable", 1);
  w.finish();
  auto reply = w.replies().at(2);
  ASSERT_TRUE(reply.is_string());
  EXPECT_NE(reply.get<std::string>().find("config/autostart"), std::string::npos) << reply;
}

// ---------------------------------------------------------------- window state

class WindowStatePluginTest : public ::testing::Test {
 protected:
  TempDir data;
  ScopedEnv env{"XDG_DATA_HOME", data.path()};
  // Built after `data`, since members initialise in declaration order. The folder is the
  // identifier set by plugin_context.
  std::string file = data / "com.example.plugins/.window-state.json";
  // Every state flag except visibility.
  WindowStatePlugin::Options app_flags{window_state::kAll & ~window_state::kVisible};

  void save(const std::string& text) {
    std::filesystem::create_directories(data / "com.example.plugins");
    write_text(file, text);
  }
};

// The saved state is hidden and undecorated, while the window is built at 1280x820 and visible.
// Size, position and decorations come back from the file; visibility does not, because its flag is
// masked out.
TEST_F(WindowStatePluginTest, ANewWindowComesBackAsSavedButNeverHiddenByIt) {
  save(R"({"main": {"width": 1000, "height": 700, "x": 40, "y": 50, "maximized": false,
           "visible": false, "decorated": false, "fullscreen": false}})");
  PluginApp w({.plugins = {std::make_shared<WindowStatePlugin>(app_flags)},
               .window = [](fw::WebviewWindowBuilder& b) { b.inner_size(1280, 820).visible(true); }});
  std::optional<fw::headless::WindowRecord> restored;
  w.post([&] { restored = w.runtime->window("main"); });
  w.finish();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->inner_size, (fw::LogicalSize{1000, 700}));
  EXPECT_EQ(restored->position, (fw::LogicalPosition{40, 50}));
  EXPECT_FALSE(restored->decorations);
  EXPECT_TRUE(restored->visible) << "visibility is never restored for the app";
}

// With `hide_on_close`, the close request is prevented and the window only hidden, so it can still
// be maximized afterwards.
TEST_F(WindowStatePluginTest, CloseRequestsAndExitWriteTheWindowsState) {
  auto plugin = std::make_shared<WindowStatePlugin>(app_flags);
  PluginApp w({.plugins = {plugin},
               .window = [](fw::WebviewWindowBuilder& b) { b.inner_size(800, 600); },
               .hide_on_close = true});
  std::optional<window_state::StateMap> after_close;
  w.post([&] {
    auto main = w.app->get_window("main");
    ASSERT_TRUE(main);
    (void)main->set_size(fw::LogicalSize{900, 650});
    (void)main->set_position(fw::PhysicalPosition{11, 22});
    // The close request writes the file at once: it is read back in this same posted task.
    w.runtime->simulate(fw::SystemInput{fw::SystemInput::Close{"main"}}, {});
    after_close = window_state::load(file).value();
    (void)main->maximize();
  });
  w.finish();
  ASSERT_TRUE(after_close);
  // The two snapshots differ only in the maximized flag, which the save at exit records after
  // `maximize`.
  EXPECT_EQ(after_close->at("main"), (window_state::WindowState{900, 650, 11, 22, false, true, true, false}));
  auto at_exit = window_state::load(file).value();
  EXPECT_EQ(at_exit.at("main"), (window_state::WindowState{900, 650, 11, 22, true, true, true, false}))
      << "maximized at exit; the normal placement is kept";
}

// `finish` is not used here: the exit must come after the maximize, so each step posts the next
// and the loop runs with `run_return`.
TEST_F(WindowStatePluginTest, AMoveIsKeptAsTheNormalPlacementOfALaterMaximizedWindow) {
  // Only moved, never resized or closed, then maximized until the app ends:
  // the placement to come back to is where the move left it.
  PluginApp w({.plugins = {std::make_shared<WindowStatePlugin>(app_flags)},
               .window = [](fw::WebviewWindowBuilder& b) { b.inner_size(800, 600); }});
  w.post([&] {
    auto main = w.app->get_window("main");
    ASSERT_TRUE(main);
    (void)main->set_position(fw::PhysicalPosition{31, 42});
    // Maximized once the move has been reported, and the app ends after that.
    w.post([&] {
      (void)w.app->get_window("main")->maximize();
      w.post([&] { w.app->exit(0); });
    });
  });
  (void)w.app->run_return({});
  auto at_exit = window_state::load(file).value();
  ASSERT_TRUE(at_exit.count("main"));
  EXPECT_EQ(at_exit.at("main").x, 31);
  EXPECT_EQ(at_exit.at("main").y, 42);
  EXPECT_TRUE(at_exit.at("main").maximized);
}

// A wrong-typed width rejects the whole file. The window keeps its built size, and the save at
// exit overwrites the file with valid state.
TEST_F(WindowStatePluginTest, AMalformedFileRestoresNothingAndIsReplaced) {
  save("{\"main\": {\"width\": \"wide\"}}");
  PluginApp w({.plugins = {std::make_shared<WindowStatePlugin>(app_flags)},
               .window = [](fw::WebviewWindowBuilder& b) { b.inner_size(1280, 820); }});
  std::optional<fw::headless::WindowRecord> created;
  w.post([&] { created = w.runtime->window("main"); });
  w.finish();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->inner_size, (fw::LogicalSize{1280, 820}));
  auto rewritten = window_state::load(file);
  ASSERT_TRUE(rewritten.ok()) << slurp(file);
  EXPECT_EQ(rewritten->at("main").width, 1280);
}

TEST_F(WindowStatePluginTest, AFileOverTheSizeLimitRestoresNothingAndIsLeftUntilTheNextSave) {
  // A well-formed state padded past the limit: not read at all.
  std::string text = R"({"main": {"width": 1000, "height": 700, "x": 40, "y": 50, "maximized": false,
           "visible": true, "decorated": true, "fullscreen": false}})";
  // Padding with spaces keeps the JSON well formed and makes the file exactly one byte over the
  // limit, so only its size rejects it.
  text.resize(window_state::kMaxFileBytes + 1, ' ');
  save(text);
  PluginApp w({.plugins = {std::make_shared<WindowStatePlugin>(app_flags)},
               .window = [](fw::WebviewWindowBuilder& b) { b.inner_size(1280, 820); }});
  std::optional<fw::headless::WindowRecord> created;
  std::string while_running;
  // Reading the file while the app runs shows that nothing rewrites it before exit.
  w.post([&] {
    created = w.runtime->window("main");
    while_running = slurp(file);
  });
  w.finish();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->inner_size, (fw::LogicalSize{1280, 820})) << "nothing restored";
  EXPECT_EQ(while_running, text) << "the file is left as it is";
  auto rewritten = window_state::load(file);
  ASSERT_TRUE(rewritten.ok()) << "replaced by the save at exit";
  EXPECT_EQ(rewritten->at("main").width, 1280);
}

// Options{0} means no flags, so nothing is restored at creation.
TEST_F(WindowStatePluginTest, PageCommands) {
  save(R"({"main": {"width": 1000, "height": 700, "x": 0, "y": 0, "maximized": false,
           "visible": true, "decorated": true, "fullscreen": false}})");
  PluginApp w({.plugins = {std::make_shared<WindowStatePlugin>(WindowStatePlugin::Options{0})},
               .permissions = {"window-state:allow-filename", "window-state:allow-restore-state",
                               "window-state:allow-save-window-state"},
               .window = [](fw::WebviewWindowBuilder& b) { b.inner_size(500, 400); }});
  std::optional<fw::LogicalSize> before, after;
  w.post([&] { before = w.runtime->window("main")->inner_size; });
  w.call("window-state|filename", 1);
  // Restoring with only the size flag brings back the saved 1000x700.
  w.call("window-state|restore_state", 3, {{"flags", window_state::kSize}});
  w.post([&] {
    after = w.runtime->window("main")->inner_size;
    (void)w.app->get_window("main")->set_size(fw::LogicalSize{640, 480});
  });
  // Saving with the size flag writes the width set just before, 640.
  w.call("window-state|save_window_state", 5, {{"flags", window_state::kSize}});
  // The unknown label is rejected under id 8 with the message checked below.
  w.call("window-state|restore_state", 7, {{"flags", 1}, {"label", "nope"}});
  // Only the presence of a reply under id 10, a rejection, is checked.
  w.call("window-state|save_window_state", 9, {{"flags", -1}});
  w.finish();
  auto replies = w.replies();
  EXPECT_EQ(replies.at(1), ".window-state.json");
  EXPECT_EQ(before, (fw::LogicalSize{500, 400})) << "no flags: nothing restored at creation";
  EXPECT_EQ(replies.at(3), json(nullptr));
  EXPECT_EQ(after, (fw::LogicalSize{1000, 700}));
  EXPECT_EQ(replies.at(5), json(nullptr));
  EXPECT_EQ(window_state::load(file).value().at("main").width, 640);
  EXPECT_EQ(replies.at(8), "no window labelled nope");
  EXPECT_TRUE(replies.count(10));
}

}  // namespace
}  // namespace fw::plugins
