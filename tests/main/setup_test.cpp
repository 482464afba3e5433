#include "src/main/setup.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>

#include "app_fixture.hpp"
#include "context/build_constants.hpp"
#include "framework/async/runtime.hpp"
#include "framework/plugins/deep_link_plugin.hpp"
#include "framework/plugins/single_instance.hpp"
#include "framework/plugins/single_instance_plugin.hpp"
#include "src/main/resident.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/server_permissions.hpp"
#include "tests/util/read_guard.hpp"

namespace {

using nlohmann::json;
using testing_app::AppFixture;

class Directory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-setup-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Sets the modification time of a file, in seconds since 1970.
  void touch(const std::string& name, long seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes((dir_ / name).c_str(), times), 0);
  }
  std::filesystem::path dir_;
};

using StartHidden = Directory;

TEST_F(StartHidden, FreshMarkerDecidesOtherwiseTheLaunchArgument) {
  const std::uint64_t now = 1'700'000'000;
  const std::string t = std::to_string(now);
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // none: no file
    bool at_login;
    bool hidden;
  };
  const Case cases[] = {
      {"no marker, plain start", std::nullopt, false, false},
      {"no marker, at login", std::nullopt, true, true},
      {"visible marker wins over at login", "visible\n" + t, true, false},
      {"hidden marker without at login", "hidden\n" + t, false, true},
      {"marker 600 seconds old", "visible\n" + std::to_string(now - 600), true, false},
      {"marker 601 seconds old", "visible\n" + std::to_string(now - 601), true, true},
      {"marker from the future", "hidden\n" + std::to_string(now + 1), false, false},
      {"garbage", "whatever", true, true},
      {"valid marker, but not UTF-8", "hidden\n" + t + "\n\xff", false, false},
  };
  for (const auto& c : cases) {
    if (c.marker) write("start-hidden", *c.marker);
    std::vector<std::string> args = {"--other"};
    if (c.at_login) args.push_back("--at-login");
    EXPECT_EQ(ostrel::decide_start_hidden(args, dir_, now), c.hidden) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "start-hidden")) << c.name;
  }
}

TEST_F(StartHidden, EmptyMarkerCountsAsHiddenAtItsModificationTime) {
  const auto now = static_cast<long>(resident::unix_now());
  struct Case {
    const char* name;
    long modified;
    bool at_login;
    bool hidden;
  };
  const Case cases[] = {
      {"modified 5 seconds ago", now - 5, false, true},
      {"modified 601 seconds ago", now - 601, false, false},
      {"modified in the future", now + 60, false, false},
      {"modified before 1970", -100, false, false},
  };
  for (const auto& c : cases) {
    write("start-hidden", "");
    touch("start-hidden", c.modified);
    std::vector<std::string> args;
    if (c.at_login) args.push_back("--at-login");
    EXPECT_EQ(ostrel::decide_start_hidden(args, dir_, static_cast<std::uint64_t>(now)), c.hidden) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "start-hidden")) << c.name;
  }
}

TEST_F(StartHidden, AMarkerThatCannotBeReadLeavesTheDecisionToTheArgument) {
  // A directory stands where the marker belongs: opening works, reading fails.
  std::filesystem::create_directories(dir_ / "start-hidden" / "inside");
  for (bool at_login : {false, true}) {
    std::vector<std::string> args;
    if (at_login) args.push_back("--at-login");
    EXPECT_EQ(ostrel::decide_start_hidden(args, dir_, resident::unix_now()), at_login) << at_login;
  }
}

// What may stand where a data file belongs besides a file of a few bytes:
// each counts as absent, and none may stall the start on the main thread or
// fill the memory.
struct StandIn {
  const char* name;
  // Makes the thing at `path`; `valid` is the text a good file would hold.
  std::function<void(const std::filesystem::path& path, const std::string& valid)> make;
};

const StandIn kStandIns[] = {
    {"FIFO without a writer", [](const std::filesystem::path& p, const std::string&) {
       ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
     }},
    {"link to a device that never ends", [](const std::filesystem::path& p, const std::string&) {
       std::filesystem::create_symlink("/dev/zero", p);
     }},
    // Valid text padded with line breaks past the limit: read whole, it would count.
    {"oversized file", [](const std::filesystem::path& p, const std::string& valid) {
       std::ofstream(p, std::ios::binary) << valid << std::string(resident::kDataFileLimit, '\n');
     }},
};

using testing_files::read_guarded;

TEST_F(Directory, DataFilesThatAreNotSmallRegularFilesCountAsAbsent) {
  const std::uint64_t now = 1'700'000'000;
  for (const auto& stand_in : kStandIns) {
    const std::string name = stand_in.name;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);

    stand_in.make(dir_ / "start-hidden", "hidden\n" + std::to_string(now) + "\n");
    EXPECT_FALSE(read_guarded(dir_ / "start-hidden", [&] { return ostrel::decide_start_hidden({}, dir_, now); }))
        << name;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "start-hidden"))) << name;

    stand_in.make(dir_ / "theme", "dark");
    EXPECT_EQ(read_guarded(dir_ / "theme", [&] { return ostrel::read_theme_text(dir_); }), "system") << name;

    stand_in.make(dir_ / "notices", R"({"token":"abc","account":42})");
    EXPECT_EQ(read_guarded(dir_ / "notices", [&] { return resident::read_data_file(dir_ / "notices"); }),
              std::nullopt)
        << name;
  }
}

TEST_F(StartHidden, WithoutADataDirectoryOnlyTheArgumentCounts) {
  EXPECT_TRUE(ostrel::decide_start_hidden({"--at-login"}, std::nullopt, 0));
  EXPECT_FALSE(ostrel::decide_start_hidden({"--at-login=1", "at-login"}, std::nullopt, 0));
}

using Theme = Directory;

TEST_F(Theme, OnlyAnExactWordIsTaken) {
  EXPECT_EQ(ostrel::read_theme_text(std::nullopt), "system");
  EXPECT_EQ(ostrel::read_theme_text(dir_), "system");
  const std::pair<const char*, const char*> cases[] = {
      {"dark", "dark"}, {"light", "light"}, {"system", "system"},
      {"dark\n", "system"}, {"Dark", "system"}, {" light", "system"}, {"", "system"},
  };
  for (const auto& [content, theme] : cases) {
    write("theme", content);
    EXPECT_EQ(ostrel::read_theme_text(dir_), theme) << content;
  }
}

TEST_F(Theme, AFileThatCannotBeReadMeansSystem) {
  std::filesystem::create_directories(dir_ / "theme");
  EXPECT_EQ(ostrel::read_theme_text(dir_), "system");
}

TEST(InitScript, IsTheExactText) {
  const std::string origin(context::site_origin());
  const std::string can =
      R"(can: ["notices", "badge", "autostart", "links", "updates", "device", "teamEnrollment", "modelCredentialLogin", "executor"] };)";
  EXPECT_EQ(ostrel::init_script("system", "0.1.173", std::nullopt),
            "window.__OSTREL_APP__ = { origin: \"" + origin +
                "\", theme: \"system\", titleBar: \"overlay\", version: \"0.1.173\", start: null, " + can);
  EXPECT_EQ(ostrel::init_script("dark", "0.1.173", "/inbox?q=\"x\"\\"),
            "window.__OSTREL_APP__ = { origin: \"" + origin +
                "\", theme: \"dark\", titleBar: \"overlay\", version: \"0.1.173\", start: \"/inbox?q=\\\"x\\\"\\\\\", " +
                can);
}

TEST(ServerCapability, GrantsTheMainWindowOnTheSiteAndLocalPages) {
  auto c = ostrel::server_capability();
  EXPECT_EQ(c.identifier, "server");
  EXPECT_TRUE(c.local);
  EXPECT_EQ(c.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(c.remote_urls, std::vector<std::string>{std::string(context::site_origin()) + "/*"});
  EXPECT_EQ(c.permissions, test_support::kServerPermissions);
}

TEST(AppMenu, ReplacesTheFirstItemOfTheFirstSubmenu) {
  auto menu = fw::Menu::default_menu("Ostrel");
  ASSERT_TRUE(menu.ok());
  auto first = menu->items().front().as_submenu();
  ASSERT_TRUE(first);
  const auto before = first->items();
  ASSERT_TRUE(ostrel::add_app_menu_items(*menu).ok());

  auto after = first->items();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after[0].id(), "about");
  EXPECT_EQ(after[0].text(), "About Ostrel");
  EXPECT_TRUE(after[0].enabled());
  EXPECT_EQ(after[0].accelerator(), std::nullopt);
  EXPECT_EQ(after[1].id(), "check-for-updates");
  EXPECT_EQ(after[1].text(), "Check for Updates\xE2\x80\xA6");
  EXPECT_TRUE(after[1].enabled());
  for (std::size_t i = 1; i < before.size(); ++i) EXPECT_EQ(after[i + 1].node(), before[i].node());
  // The other submenus are untouched.
  EXPECT_EQ(menu->items().size(), 6u);
}

TEST(AppMenu, MenuWithoutALeadingSubmenuIsLeftAlone) {
  fw::Menu empty;
  EXPECT_TRUE(ostrel::add_app_menu_items(empty).ok());
  EXPECT_TRUE(empty.items().empty());

  fw::Menu flat;
  ASSERT_TRUE(flat.append(fw::MenuItem::with_id("x", "X", true).value()).ok());
  EXPECT_TRUE(ostrel::add_app_menu_items(flat).ok());
  ASSERT_EQ(flat.items().size(), 1u);
  EXPECT_EQ(flat.items()[0].id(), "x");
}

TEST(AppMenu, AnEmptyFirstSubmenuIsAnError) {
  fw::Menu menu;
  auto app = fw::Submenu::with_id("app", "Ostrel").value();
  ASSERT_TRUE(menu.append(app.as_item()).ok());
  EXPECT_FALSE(ostrel::add_app_menu_items(menu).ok());
}

// ---------------------------------------------------------------- the app after setup

class Setup : public AppFixture {};

TEST_F(Setup, CreatesTheMainWindowHiddenWithItsSettings) {
  start();
  auto w = main_window();
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(w.title, "Ostrel");
  EXPECT_TRUE(w.title_hidden);
  EXPECT_EQ(w.title_bar_style, fw::TitleBarStyle::Overlay);
  EXPECT_EQ(w.traffic_light_position, (fw::LogicalPosition{12, 16}));
  EXPECT_EQ(w.inner_size, (fw::LogicalSize{1280, 820}));
  EXPECT_EQ(w.min_inner_size, (fw::LogicalSize{960, 600}));
  EXPECT_EQ(w.theme, std::nullopt);
  EXPECT_EQ(w.webview.url, "local://localhost/index.html");
  EXPECT_EQ(w.webview.user_agent, "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) OstrelDesktop");
  EXPECT_FALSE(w.webview.file_drop_handler_enabled);
  ASSERT_EQ(w.webview.init_scripts.size(), 1u);
  EXPECT_TRUE(w.webview.init_scripts[0].main_frame_only);
  EXPECT_EQ(w.webview.init_scripts[0].script, ostrel::init_script("system", "0.1.173", std::nullopt));
  EXPECT_FALSE(app().state<resident::StartHidden>().flag.load());

  auto capabilities = app().authority().capabilities();
  auto server = std::find_if(capabilities.begin(), capabilities.end(), [](auto& c) { return c.identifier == "server"; });
  ASSERT_NE(server, capabilities.end());
  EXPECT_EQ(server->permissions, ostrel::server_capability().permissions);

  auto menu = app().menu();
  ASSERT_TRUE(menu);
  EXPECT_TRUE(menu->find("about"));
  EXPECT_TRUE(menu->find("check-for-updates"));
}

TEST_F(Setup, SavedDarkThemeGivesADarkWindowAndScript) {
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "theme") << "dark";
  start();
  auto w = main_window();
  EXPECT_EQ(w.theme, fw::Theme::Dark);
  EXPECT_EQ(w.webview.init_scripts.at(0).script, ostrel::init_script("dark", "0.1.173", std::nullopt));
}

// The stored sign-in of the notices: resumed when complete and small enough,
// otherwise nothing starts. One app per case.
struct CredentialCase {
  const char* name;
  std::string file;
  std::optional<resident::Credential> resumed;  // none: nothing starts
};

void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

class StoredCredential : public Setup, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(StoredCredential, StartsNoticesOnlyWhenCompleteAndSmall) {
  std::vector<resident::Credential> started;
  subsystems_.start_notices = [&](const fw::App&, resident::Credential c) { started.push_back(std::move(c)); };
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "notices") << GetParam().file;
  start();
  std::vector<resident::Credential> expected;
  if (GetParam().resumed) expected.push_back(*GetParam().resumed);
  EXPECT_EQ(started, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Setup, StoredCredential,
    ::testing::Values(
        CredentialCase{"StoredCredentialResumesNotices", R"({"token":"abc","account":42,"extra":true})",
                       resident::Credential{"abc", 42}},
        CredentialCase{"CredentialWithoutAccountStartsNothing", R"({"token":"abc"})", std::nullopt},
        CredentialCase{"AnOversizedCredentialStartsNothing",
                       R"({"token":"abc","account":42})" + std::string(resident::kDataFileLimit, ' '), std::nullopt}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return std::string(info.param.name); });

TEST_F(Setup, TemporariesThatInterruptedWritesLeftAreRemoved) {
  const std::string other = ".4242.0123456789abcdef";
  const std::string own = "." + std::to_string(::getpid()) + ".0123456789abcdef";
  const auto host = root_ / "Library" / "Application Support" / "ostrel";
  std::filesystem::create_directories(data_dir());
  std::filesystem::create_directories(host);
  // Copies of the app's own files, from a run that was killed mid-write.
  const std::vector<std::filesystem::path> leftovers = {
      data_dir() / (".notices" + other),         data_dir() / (".theme" + other),
      data_dir() / (".start-hidden" + other),    data_dir() / (".notices-after-42" + other),
      data_dir() / ("..window-state.json" + other), host / (".machine.json" + other),
  };
  const std::vector<std::filesystem::path> kept = {
      data_dir() / (".theme" + own),  // a write of this very process may be under way
      data_dir() / (".notices-after-x" + other),
      data_dir() / (".unknown" + other),
      data_dir() / ".notices.4242.not-hexadecimal",
      host / (".config.json" + other),  // the host program's own file
  };
  for (const auto& path : leftovers) std::ofstream(path) << R"({"account":42,"token":"secret"})";
  for (const auto& path : kept) std::ofstream(path) << "{}";
  start();
  for (const auto& path : leftovers) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST_F(Setup, DataFilesThatCannotBeReadAreIgnored) {
  std::atomic<int> starts{0};
  subsystems_.start_notices = [&](const fw::App&, resident::Credential) { ++starts; };
  for (const char* name : {"start-hidden", "notices", "theme"}) {
    std::filesystem::create_directories(data_dir() / name / "inside");
  }
  launch_args_ = {"--at-login"};
  start();
  EXPECT_TRUE(app().state<resident::StartHidden>().flag.load());
  EXPECT_EQ(starts.load(), 0);
  auto w = main_window();
  EXPECT_EQ(w.theme, std::nullopt);
  ASSERT_EQ(w.webview.init_scripts.size(), 1u);
  EXPECT_EQ(w.webview.init_scripts[0].script, ostrel::init_script("system", "0.1.173", std::nullopt));
}

TEST_F(Setup, SpawnsTheConnectedBackgroundTasks) {
  auto periodic = std::make_shared<std::promise<void>>();
  auto fetch = std::make_shared<std::promise<void>>();
  subsystems_.check_updates_periodically = [periodic](fw::App) -> boost::asio::awaitable<void> {
    periodic->set_value();
    co_return;
  };
  subsystems_.fetch_ahead_periodically = [fetch](fw::App) -> boost::asio::awaitable<void> {
    fetch->set_value();
    co_return;
  };
  start();
  EXPECT_EQ(periodic->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fetch->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

class HiddenStart : public AppFixture {
 protected:
  HiddenStart() { launch_args_ = {"--at-login"}; }

  // Starts the app with the app's own window-state plugin and window "main"
  // saved as `saved` (the members of its entry in the state file).
  void start_with_saved_state(const std::string& saved) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / ".window-state.json") << R"({"main": )" << saved << "}";
    plugins_ = {ostrel::window_state_plugin()};
    start();
  }
};

TEST_F(HiddenStart, LoadsKeepTheWindowHiddenUntilItIsShown) {
  start();
  EXPECT_TRUE(app().state<resident::StartHidden>().flag.load());
  on_main([&] { (void)runtime().page_load("main", "local://localhost/index.html", fw::PageLoadEvent::Finished); });
  EXPECT_FALSE(main_window().visible);

  // A dock-icon click.
  on_main([&] { ostrel::on_run_event(app(), fw::RunEvent{fw::RunEvent::Reopen{false}}); });
  auto w = main_window();
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_FALSE(app().state<resident::StartHidden>().flag.load());

  // Closing hides; a later finished load shows again.
  on_main([&] { (void)app().get_window("main")->close(); });
  EXPECT_FALSE(main_window().visible);
  ASSERT_TRUE(app().get_window("main"));
  on_main([&] { (void)runtime().page_load("main", std::string(context::site_origin()) + "/", fw::PageLoadEvent::Started); });
  EXPECT_FALSE(main_window().visible);
  on_main([&] { (void)runtime().page_load("main", std::string(context::site_origin()) + "/", fw::PageLoadEvent::Finished); });
  EXPECT_TRUE(main_window().visible);
}

TEST_F(HiddenStart, ASecondLaunchShowsTheWindow) {
  start();
  // The single-instance plugin calls back from a worker thread.
  std::thread([&] { ostrel::on_second_instance(app(), {"ostrel", "--at-login"}, "/"); }).join();
  on_main([] {});  // let the window messages sent from that thread run
  EXPECT_TRUE(main_window().visible);
  EXPECT_FALSE(main_window().minimized);
  EXPECT_FALSE(app().state<resident::StartHidden>().flag.load());
}

// A further launch of the app that arrives while the plugins are still being
// set up, before the app's own setup: it hands its command line over to the
// listening first instance and returns once that has taken it.
class FurtherLaunchDuringSetup : public fw::Plugin {
 public:
  FurtherLaunchDuringSetup(std::string socket, std::vector<std::string> args)
      : socket_(std::move(socket)), args_(std::move(args)) {}
  std::string name() const override { return "further-launch"; }
  fw::Result<void> setup(fw::App&, const nlohmann::json*) override {
    auto claimed = fw::plugins::single_instance::claim(socket_, {args_, "/"}, fw::async::runtime(), {});
    if (!claimed) return claimed.error();
    if (claimed->first()) return fw::make_error("nobody listened on " + socket_);
    return {};
  }

 private:
  std::string socket_;
  std::vector<std::string> args_;
};

TEST_F(HiddenStart, ASecondLaunchDuringSetupIsHeardOnceTheWindowExists) {
  launch_args_.push_back("ostrel://open?path=/own");
  fw::plugins::SingleInstancePlugin::Options options;
  // A folder of its own with a short name: a socket's path must fit a socket
  // address, whatever the temporary folder's name.
  test_support::TempDir sockets("si");
  options.socket_path = (sockets.path() / "app.sock").string();
  // The further launch is answered as soon as it has arrived, and reaches the
  // app from the listener's thread: on a busy machine that can be after setup
  // is over. Heard once it has been delivered, not at a guessed moment.
  auto delivered = std::make_shared<std::promise<void>>();
  plugins_ = {
      std::make_shared<fw::plugins::SingleInstancePlugin>(
          [delivered](const fw::App& app, std::vector<std::string> args, std::string cwd) {
            ostrel::on_second_instance(app, args, cwd);
            delivered->set_value();
          },
          options),
      std::make_shared<fw::plugins::DeepLinkPlugin>(),
      std::make_shared<FurtherLaunchDuringSetup>(*options.socket_path,
                                                 std::vector<std::string>{"ostrel", "ostrel://open?path=/inbox"}),
  };
  start();
  ASSERT_EQ(delivered->get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "the further launch was never delivered";
  on_main([] {});  // let the window messages sent from the delivering thread run

  auto w = main_window();
  // The app's own link is its start; the second launch's link reloads the
  // boot page with its own start; and the second launch shows the window,
  // although this start was hidden.
  EXPECT_NE(w.webview.init_scripts.at(0).script.find(", start: \"/own\", "), std::string::npos);
  EXPECT_EQ(w.webview.url, "local://localhost/index.html?start=%2Finbox");
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(app().state<resident::StartHidden>().flag.load());
  on_main([&] { (void)runtime().page_load("main", w.webview.url, fw::PageLoadEvent::Finished); });
  EXPECT_TRUE(main_window().visible);
}

TEST_F(HiddenStart, ASavedWindowStateDoesNotShowTheWindow) {
  // Saved while the window was open, as every close and quit saves it.
  start_with_saved_state(R"({"width": 1000, "height": 700, "x": 40, "y": 50, "maximized": false,)"
                         R"( "visible": true, "decorated": true, "fullscreen": false})");
  auto w = main_window();
  EXPECT_EQ(w.inner_size, (fw::LogicalSize{1000, 700})) << "the saved size is restored";
  EXPECT_FALSE(w.visible);
  on_main([&] { (void)runtime().page_load("main", "local://localhost/index.html", fw::PageLoadEvent::Finished); });
  EXPECT_FALSE(main_window().visible);
}

TEST_F(HiddenStart, TheAppsWindowStateBringsBackEveryFlagButVisibility) {
  // Saved while the window was open, maximized and full screen without
  // decorations: each of these comes back, the visibility does not. Full
  // screen waits for the window to be shown (a hidden window cannot enter it).
  start_with_saved_state(R"({"width": 1000, "height": 700, "x": 40, "y": 50, "maximized": true,)"
                         R"( "visible": true, "decorated": false, "fullscreen": true})");
  auto w = main_window();
  EXPECT_EQ(w.inner_size, (fw::LogicalSize{1000, 700}));
  EXPECT_EQ(w.position, (fw::LogicalPosition{40, 50}));
  EXPECT_TRUE(w.maximized);
  EXPECT_FALSE(w.fullscreen);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.visible);

  // A dock-icon click shows it, and full screen follows.
  on_main([&] { ostrel::on_run_event(app(), fw::RunEvent{fw::RunEvent::Reopen{false}}); });
  on_main([] {});  // the events of showing are delivered
  w = main_window();
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.fullscreen);
}

// A plugin that takes the label of the app's window before setup runs.
class TakesTheMainLabel : public fw::Plugin {
 public:
  std::string name() const override { return "takes-the-main-label"; }
  fw::Result<void> setup(fw::App& app, const nlohmann::json*) override {
    auto window = fw::WebviewWindowBuilder(app, "main", fw::WebviewUrl::app("index.html")).build();
    if (!window) return window.error();
    return {};
  }
};

using SetupDeathTest = Setup;

TEST_F(SetupDeathTest, AMainWindowThatCannotBeCreatedStopsTheApp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  plugins_ = {std::make_shared<TakesTheMainLabel>()};
  // The child runs this test's SetUp and dies before its TearDown.
  test_support::ChildTempDir child_tmp;
  EXPECT_EXIT(run_setup_here(), ::testing::ExitedWithCode(101),
              "Failed to setup app: a window with label `main` already exists");
}

TEST_F(Setup, MenuItemsBringTheWindowForwardAndAnnounceAbout) {
  // Each click takes the update check it finds in the subsystems, so a check
  // counts for the item that started it.
  auto counting = [](std::shared_ptr<std::atomic<int>> checks) {
    return [checks](fw::App) -> boost::asio::awaitable<void> {
      ++*checks;
      co_return;
    };
  };
  auto about_checks = std::make_shared<std::atomic<int>>(0);
  auto checks = std::make_shared<std::atomic<int>>(0);
  subsystems_.check_updates_once = counting(about_checks);
  start();
  std::vector<std::pair<std::string, std::string>> events;
  std::mutex events_lock;
  auto id = app().observe(fw::AppObserver{
      [&](const std::string& event, const fw::EventTarget& target, const json& payload) {
        std::lock_guard guard(events_lock);
        events.emplace_back(event, target.label + " " + payload.dump());
      },
      nullptr});

  on_main([&] { ostrel::handle_menu_event(app(), "unknown", subsystems_); });
  EXPECT_FALSE(main_window().visible);

  on_main([&] { ostrel::handle_menu_event(app(), "about", subsystems_); });
  EXPECT_TRUE(main_window().visible);
  on_main([&] { (void)app().get_window("main")->hide(); });
  subsystems_.check_updates_once = counting(checks);
  on_main([&] { ostrel::handle_menu_event(app(), "check-for-updates", subsystems_); });
  EXPECT_TRUE(main_window().visible);
  app().unobserve(id);

  std::lock_guard guard(events_lock);
  const std::vector<std::pair<std::string, std::string>> expected = {{"show-about", "main null"},
                                                                     {"show-about", "main null"}};
  EXPECT_EQ(events, expected);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (checks->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(checks->load(), 1);
  // "About" starts no check: one it started would have been spawned before
  // the one awaited above, and the runtime takes its tasks in order.
  EXPECT_EQ(about_checks->load(), 0);
}

}  // namespace
