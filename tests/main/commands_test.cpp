/*
 * Tests the page-command table, then how dispatch handles each command in the running app that
 * AppFixture starts. The first tests look names up and check each command's kind (synchronous or
 * asynchronous). The rest check argument errors, rejection texts, and effects on the main window,
 * the data files and the app's state records. A test replaces entries in subsystems_ before
 * start(), so that connected command bodies answer known values. start() must run before any call
 * or reply. Each reply comes back through the resolver that call() installs, so a check reads the
 * ok flag and the JSON value the command answered.
 */
#include "src/main/commands.hpp"

#include <sys/stat.h>

#include <atomic>
#include <set>

#include "app_fixture.hpp"
#include "framework/async/runtime.hpp"
#include "src/executor/status.hpp"
#include "src/notices/state.hpp"
#include "src/updates/status.hpp"
#include "tests/support/stand_in_host.hpp"

namespace {

using nlohmann::json;
using testing_app::AppFixture;
using testing_app::read_file;

// Ten names of each kind, twenty in all, and every one must be a distinct command.
const char* const kSynchronous[] = {
    "set_theme",      "set_badge",       "stop_notices",       "update_status",      "cancel_connect",
    "opens_at_login", "executor_status", "set_opens_at_login", "listen_for_notices", "cancel_claude_login",
};
const char* const kAsynchronous[] = {
    "connect_this_machine", "this_device", "this_devices", "prevent_sleep",     "enrollment_profiles",
    "claude_login",         "claude_logout", "disconnect_this_machine", "check_for_updates", "restart_to_update",
};

// Each name must find a command whose name round-trips through command_name and whose kind matches
// its list; collecting them in a set then shows that no two names share a command.
TEST(CommandTable, EveryNameFindsItsCommandOfTheRightKind) {
  std::set<ostrel::Command> seen;
  for (const char* name : kSynchronous) {
    auto command = ostrel::find_command(name);
    ASSERT_TRUE(command) << name;
    EXPECT_EQ(ostrel::command_name(*command), name);
    EXPECT_TRUE(ostrel::is_synchronous(*command)) << name;
    seen.insert(*command);
  }
  for (const char* name : kAsynchronous) {
    auto command = ostrel::find_command(name);
    ASSERT_TRUE(command) << name;
    EXPECT_EQ(ostrel::command_name(*command), name);
    EXPECT_FALSE(ostrel::is_synchronous(*command)) << name;
    seen.insert(*command);
  }
  // 20 is 10 synchronous plus 10 asynchronous; a smaller count means two names found the same
  // Command.
  EXPECT_EQ(seen.size(), 20u);
}

// Near misses are all declined: a byte short or long, a different last byte, other case, a dash,
// surrounding spaces, a trailing NUL and a plugin-style name. So find_command matches whole, exact
// names only.
TEST(CommandTable, DeclinesEverythingElse) {
  const std::string cases[] = {
      "",
      "set_them",                  // 8 bytes
      "disconnect_this_machines",  // 24 bytes
      "set_thema",                 // 9 bytes, no such command
      "cancel_connecx",            // 14 bytes, differs in the last byte
      "Set_theme",
      "SET_BADGE",
      "set-theme",
      " set_theme",
      "set_theme ",
      std::string("set_theme\0", 10),
      "plugin:opener|open_url",
  };
  for (const auto& name : cases) EXPECT_FALSE(ostrel::find_command(name)) << name;
}

// The app runs with quiet subsystems unless a test replaces entries before start().
class Commands : public AppFixture {};

// A name the table declines is not taken by the hook: call() answers false and waits for no reply.
TEST_F(Commands, DeclinedNamesAreNotTaken) {
  start();
  for (const char* name : {"set_them", "disconnect_this_machines", "set_thema", "Set_theme"}) {
    EXPECT_FALSE(call(name, json::object()).first) << name;
  }
}

// Each rejection names the offending key and the command, then the type or value problem. count
// must fit a u32, so -1 and 4294967296 (2^32) both fail, as do a missing key and a null.
TEST_F(Commands, ArgumentErrorsRejectWithTheFrameworkText) {
  start();
  struct Case {
    const char* command;
    json args;
    std::string rejection;
  };
  // The progress argument as call()'s channel_factory reads it: an object holding a $channel id.
  const json channel = {{"$channel", 1}};
  // For listen_for_notices the text names token, the key that is missing, not account. For
  // connect_this_machine and claude_login, a missing progress is reported even when the other keys
  // are sound.
  const Case cases[] = {
      {"set_badge", {{"count", -1}},
       "invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected u32"},
      {"set_badge", {{"count", 4294967296}},
       "invalid args `count` for command `set_badge`: invalid value: integer `4294967296`, expected u32"},
      {"set_badge", json::object(),
       "invalid args `count` for command `set_badge`: command set_badge missing required key count"},
      {"set_badge", {{"count", nullptr}}, "invalid args `count` for command `set_badge`: invalid type: null, expected u32"},
      {"set_theme", {{"preference", 1}},
       "invalid args `preference` for command `set_theme`: invalid type: integer `1`, expected a string"},
      {"set_opens_at_login", {{"on", "yes"}},
       "invalid args `on` for command `set_opens_at_login`: invalid type: string \"yes\", expected a boolean"},
      {"listen_for_notices", {{"account", 7}},
       "invalid args `token` for command `listen_for_notices`: command listen_for_notices missing required key token"},
      {"connect_this_machine", {{"knownDeviceIds", "a"}, {"teamId", 1}, {"progress", channel}},
       "invalid args `knownDeviceIds` for command `connect_this_machine`: invalid type: string \"a\", expected a sequence"},
      {"connect_this_machine", {{"knownDeviceIds", {"a", 2}}, {"teamId", 1}, {"progress", channel}},
       "invalid args `knownDeviceIds` for command `connect_this_machine`: invalid type: integer `2`, expected a string"},
      {"connect_this_machine", {{"knownDeviceIds", json::array()}, {"teamId", -5}, {"progress", channel}},
       "invalid args `teamId` for command `connect_this_machine`: invalid value: integer `-5`, expected u64"},
      {"connect_this_machine", {{"knownDeviceIds", json::array()}, {"teamId", 1}},
       "invalid args `progress` for command `connect_this_machine`: command connect_this_machine missing required "
       "key progress"},
      {"prevent_sleep", {{"enabled", 1}},
       "invalid args `enabled` for command `prevent_sleep`: invalid type: integer `1`, expected a boolean"},
      {"claude_login", {{"loginId", 5}, {"progress", channel}},
       "invalid args `loginId` for command `claude_login`: invalid type: integer `5`, expected a string"},
      {"claude_login", {{"ticket", "t"}},
       "invalid args `progress` for command `claude_login`: command claude_login missing required key progress"},
      {"claude_logout", {{"profile", "p"}},
       "invalid args `loginId` for command `claude_logout`: command claude_logout missing required key loginId"},
  };
  // reply() expects the hook to take each call; each must then reject with exactly the listed
  // text.
  for (const auto& c : cases) {
    auto r = reply(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.value, json(c.rejection)) << c.command << " " << c.args.dump();
  }
}

TEST_F(Commands, ATextWithANulIsRefusedBeforeTheHostProgramRuns) {
  // A program's arguments end at a NUL: "work\0zzz" would reach the host
  // program as "work", another profile than the page named.
  const auto host = root_ / ".local/bin/ostrelhost";
  // HOME is root_ while the test runs, so the script placed here is the host program the app runs.
  // It records each run's arguments in root_/host-args.
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host) << "#!/bin/sh\n" << stand_in_host::kRecordArgs;
  // Mode 0755 makes the script executable, so the sound call at the end can run it.
  std::filesystem::permissions(host, std::filesystem::perms(0755));
  start();

  // 16 bytes: "victim", a NUL, then "-and-more". As a program argument this would arrive as just
  // "victim".
  const std::string cut("victim\0-and-more", 16);
  const json channel = {{"$channel", 1}};
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  const Case cases[] = {
      {"claude_logout", {{"loginId", cut}, {"profile", "work"}}, "loginId"},
      {"claude_logout", {{"loginId", "victim"}, {"profile", std::string("work\0zzz", 8)}}, "profile"},
      {"claude_logout", {{"loginId", std::string("\0", 1)}}, "loginId"},
      {"claude_login", {{"loginId", cut}, {"progress", channel}}, "loginId"},
      {"claude_login", {{"profile", cut}, {"progress", channel}}, "profile"},
      {"claude_login", {{"server", cut}, {"ticket", "t"}, {"progress", channel}}, "server"},
      {"claude_login", {{"server", "s"}, {"ticket", cut}, {"progress", channel}}, "ticket"},
      // Not passed without a ticket, yet no less the page's mistake.
      {"claude_login", {{"server", cut}, {"progress", channel}}, "server"},
  };
  // Each case must reject with the key that holds the NUL, in the framework's argument-error form.
  for (const auto& c : cases) {
    auto r = reply(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " " << c.key;
    EXPECT_EQ(r.value, json(std::string("invalid args `") + c.key + "` for command `" + c.command +
                            "`: the text holds a NUL character, which a program's arguments cannot carry"))
        << c.command << " " << c.key;
  }
  // No host-args file means the script never ran for any refused case.
  EXPECT_FALSE(std::filesystem::exists(root_ / "host-args")) << "the host program ran";
  // The refused claude_login calls must leave the login record's busy flag unset.
  EXPECT_FALSE(app().state<ostrel::connect::ClaudeLogin>().running.busy.load());

  // The same commands with sound texts do run it.
  EXPECT_EQ(reply("claude_logout", {{"loginId", "victim-and-more"}, {"profile", "work"}}).value, json(nullptr));
  // Exactly one run is recorded: the profile flag and its value, then claude logout with the full
  // login id.
  std::ifstream recorded(root_ / "host-args");
  std::stringstream text;
  text << recorded.rdbuf();
  EXPECT_EQ(stand_in_host::runs_of(text.str()),
            (std::vector<std::vector<std::string>>{{"--profile", "work", "claude", "logout", "victim-and-more"}}));
}

// The connected bodies are replaced with ones that echo back the arguments dispatch parsed. This
// checks number range, channel ids, the reject path and optional keys from page to reply.
TEST_F(Commands, ConnectedBodiesGetTheResolvedArgumentsAndAnswer) {
  // Atomic because cancel_running runs on the loop thread while the test thread reads the pointer.
  std::atomic<ostrel::connect::Running*> cancelled{nullptr};
  subsystems_.cancel_running = [&](ostrel::connect::Running& r) { cancelled = &r; };
  subsystems_.connect_this_machine = [](fw::App, ostrel::connect::Running& running, std::vector<std::string> ids,
                                        std::uint64_t team, fw::Channel progress) -> boost::asio::awaitable<ostrel::CommandReply> {
    progress.send({{"kind", "step"}, {"id", "prepare"}});
    // Team 0 takes the reject path, so a CommandReply::reject reaches the page as ok false with
    // its own JSON.
    if (team == 0) co_return ostrel::CommandReply::reject({{"detail", "d"}, {"step", "prepare"}});
    co_return ostrel::CommandReply::resolve(
        {{"ids", ids}, {"team", team}, {"channel", progress.id()}, {"busy", running.busy.load()}});
  };
  subsystems_.claude_login = [](fw::App, ostrel::connect::ClaudeLogin&, std::optional<std::string> login_id,
                                std::optional<std::string> profile, std::optional<std::string> server,
                                std::optional<std::string> ticket,
                                fw::Channel) -> boost::asio::awaitable<ostrel::CommandReply> {
    // An absent key and an explicit null both arrive as nullopt. In the login call below, profile
    // is missing and server is null, and both answer null.
    auto text = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
    co_return ostrel::CommandReply::resolve({text(login_id), text(profile), text(server), text(ticket)});
  };
  subsystems_.prevent_sleep = [](fw::App, std::optional<bool> enabled) -> boost::asio::awaitable<ostrel::CommandReply> {
    co_return ostrel::CommandReply::resolve(enabled ? json(*enabled) : json("none"));
  };
  start();

  // 18446744073709551615 is the largest u64, so teamId keeps its full range; channel 9 comes back
  // as progress.id().
  auto connected = reply("connect_this_machine",
                         {{"knownDeviceIds", {"a", "b"}}, {"teamId", 18446744073709551615ull}, {"progress", {{"$channel", 9}}}});
  EXPECT_TRUE(connected.ok);
  // busy reads false inside the body: the Running record handed to it is not marked busy at that
  // point.
  EXPECT_EQ(connected.value, json({{"ids", {"a", "b"}}, {"team", 18446744073709551615ull}, {"channel", 9}, {"busy", false}}));
  auto step_error = reply("connect_this_machine", {{"knownDeviceIds", json::array()}, {"teamId", 0}, {"progress", {{"$channel", 1}}}});
  EXPECT_FALSE(step_error.ok);
  EXPECT_EQ(step_error.value, json({{"detail", "d"}, {"step", "prepare"}}));

  auto login = reply("claude_login", {{"loginId", "l"}, {"server", nullptr}, {"ticket", "t"}, {"progress", {{"$channel", 2}}}});
  EXPECT_EQ(login.value, json({"l", nullptr, nullptr, "t"}));
  // No key and a null both become nullopt and answer "none"; only a real boolean comes through.
  EXPECT_EQ(reply("prevent_sleep", json::object()).value, json("none"));
  EXPECT_EQ(reply("prevent_sleep", {{"enabled", nullptr}}).value, json("none"));
  EXPECT_EQ(reply("prevent_sleep", {{"enabled", false}}).value, json(false));

  // Each cancel reaches its own record.
  EXPECT_TRUE(reply("cancel_connect", json::object()).ok);
  // cancel_connect cancels the app's own Running state, and cancel_claude_login cancels the
  // Running inside ClaudeLogin. The recorded pointer tells the two apart.
  EXPECT_EQ(cancelled.load(), &app().state<ostrel::connect::Running>());
  EXPECT_TRUE(reply("cancel_claude_login", json::object()).ok);
  EXPECT_EQ(cancelled.load(), &app().state<ostrel::connect::ClaudeLogin>().running);
}

// Only the exact words dark, light and system change the window and the theme file. Any other text
// still answers ok with null but changes nothing.
TEST_F(Commands, SetThemeAppliesAndStoresOnlyTheExactWords) {
  start();
  const auto theme_file = data_dir() / "theme";

  EXPECT_EQ(reply("set_theme", {{"preference", "dark"}}).value, json(nullptr));
  EXPECT_EQ(main_window().theme, fw::Theme::Dark);
  EXPECT_EQ(read_file(theme_file), "dark");

  // A change of case, a trailing newline and an empty string are each ignored, leaving dark in
  // place.
  for (const char* ignored : {"Dark", "light\n", ""}) {
    auto r = reply("set_theme", {{"preference", ignored}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, json(nullptr));
    EXPECT_EQ(main_window().theme, fw::Theme::Dark) << ignored;
    EXPECT_EQ(read_file(theme_file), "dark") << ignored;
  }

  EXPECT_TRUE(reply("set_theme", {{"preference", "system"}}).ok);
  // system removes the window's theme override, so the record holds nullopt while the file stores
  // the word.
  EXPECT_EQ(main_window().theme, std::nullopt);
  EXPECT_EQ(read_file(theme_file), "system");
  EXPECT_TRUE(reply("set_theme", {{"preference", "light"}}).ok);
  EXPECT_EQ(main_window().theme, fw::Theme::Light);
  EXPECT_EQ(read_file(theme_file), "light");
}

// The webview label "gone" names no window, so set_theme rejects with the framework's text and
// writes no theme file.
TEST_F(Commands, SetThemeFromAWebviewThatIsNoWindowIsRejected) {
  start();
  auto replied = std::make_shared<std::promise<testing_app::Reply>>();
  // Built by hand instead of through call(), so that the webview label can be something other than
  // main.
  on_main([&] {
    fw::Invoke invoke;
    invoke.command = "set_theme";
    invoke.args = {{"preference", "dark"}};
    invoke.webview = fw::InvokeWebview{"gone", "local://localhost/index.html"};
    invoke.resolver = fw::Resolver([replied](bool ok, json v) { replied->set_value({ok, v}); }, "set_theme");
    invoke.app_inner = app().inner();
    return ostrel::dispatch_command(invoke, subsystems_);
  });
  auto r = replied->get_future().get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("current webview is not a WebviewWindow"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "theme"));
}

// The largest u32, 4294967295, shows in full as the badge text, and count 0 removes the badge.
TEST_F(Commands, BadgeFollowsTheCountAndZeroClearsIt) {
  start();
  EXPECT_TRUE(reply("set_badge", {{"count", 4294967295u}}).ok);
  EXPECT_EQ(main_window().badge, "4294967295");
  EXPECT_TRUE(reply("set_badge", {{"count", 0}}).ok);
  EXPECT_EQ(main_window().badge, std::nullopt);
}

// A quote in the token is stored escaped, in a file only its owner can read and write, and
// start_notices gets the same credential.
TEST_F(Commands, ListenForNoticesStoresTheCredentialPrivatelyAndStarts) {
  std::vector<resident::Credential> started;
  subsystems_.start_notices = [&](const fw::App&, resident::Credential c) { started.push_back(std::move(c)); };
  start();
  const auto file = data_dir() / "notices";

  // account given as the string "7" is rejected: nothing is written and notices are not started.
  auto rejected = reply("listen_for_notices", {{"token", "tok"}, {"account", "7"}});
  EXPECT_FALSE(rejected.ok);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(started.empty());

  EXPECT_EQ(reply("listen_for_notices", {{"token", "t\"k"}, {"account", 7}}).value, json(nullptr));
  // Exact file text: account before token, with the quote escaped.
  EXPECT_EQ(read_file(file), R"({"account":7,"token":"t\"k"})");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the permission bits are compared; 0600 is owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (resident::Credential{"t\"k", 7}));
}

// A plain file put where data_dir() belongs makes storing fail. The command still answers null and
// starts notices with the credential.
TEST_F(Commands, ListenForNoticesStartsEvenWhenTheCredentialCannotBeStored) {
  std::vector<resident::Credential> started;
  subsystems_.start_notices = [&](const fw::App&, resident::Credential c) { started.push_back(std::move(c)); };
  start();
  std::filesystem::remove_all(data_dir());
  std::ofstream(data_dir()) << "a file where the directory belongs";

  EXPECT_EQ(reply("listen_for_notices", {{"token", "tok"}, {"account", 9}}).value, json(nullptr));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (resident::Credential{"tok", 9}));
}

// A task sleeping an hour is put into the Notices state by hand, under its lock, so that
// stop_notices has a running task to abort.
TEST_F(Commands, StopNoticesRemovesTheFileAbortsTheTaskAndClearsTheBadge) {
  start();
  const auto file = data_dir() / "notices";
  EXPECT_TRUE(reply("listen_for_notices", {{"token", "tok"}, {"account", 1}}).ok);
  EXPECT_TRUE(reply("set_badge", {{"count", 3}}).ok);

  auto& state = app().state<notices::Notices>();
  auto task = fw::async::spawn([]() -> boost::asio::awaitable<void> { co_await fw::async::sleep(std::chrono::hours(1)); });
  {
    std::lock_guard guard(state.lock);
    state.task = task;
  }
  EXPECT_EQ(reply("stop_notices", json::object()).value, json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(file));
  // The task must report that it was aborted and wait() must return true, and the state's task
  // slot must then be empty.
  EXPECT_TRUE(task.is_aborted());
  EXPECT_TRUE(task.wait());
  {
    std::lock_guard guard(state.lock);
    EXPECT_FALSE(state.task.has_value());
  }
  // The badge set to 3 above is cleared as well.
  EXPECT_EQ(main_window().badge, std::nullopt);

  // Nothing to stop: still answers null.
  EXPECT_EQ(reply("stop_notices", json::object()).value, json(nullptr));
}

// Files named .notices.<pid>.<hex> count as copies whatever pid they carry, so all three go. Other
// prefixes and names that only start with notices stay.
TEST_F(Commands, StopNoticesRemovesEveryCopyOfTheSignIn) {
  start();
  EXPECT_TRUE(reply("listen_for_notices", {{"token", "tok"}, {"account", 1}}).ok);
  // Copies that interrupted writes left, of another run and of this one.
  const std::vector<std::filesystem::path> copies = {
      data_dir() / "notices",
      data_dir() / ".notices.4242.0123456789abcdef",
      data_dir() / (".notices." + std::to_string(::getpid()) + ".fedcba9876543210"),
  };
  for (const auto& path : copies) std::ofstream(path) << R"({"account":1,"token":"tok"})";
  // Not a copy of the sign-in.
  const std::vector<std::filesystem::path> others = {data_dir() / ".theme.4242.0123456789abcdef",
                                                     data_dir() / "notices-after-1"};
  for (const auto& path : others) std::ofstream(path) << "1";

  EXPECT_EQ(reply("stop_notices", json::object()).value, json(nullptr));
  for (const auto& path : copies) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto& path : others) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

// The check is on the stored JSON, escapes included, against kDataFileLimit, the most
// read_data_file reads back; the token's own length does not decide it.
TEST_F(Commands, ListenForNoticesRefusesASignInTooLargeToBeReadBackAtStart) {
  std::vector<resident::Credential> started;
  subsystems_.start_notices = [&](const fw::App&, resident::Credential c) { started.push_back(std::move(c)); };
  start();
  const auto file = data_dir() / "notices";
  ASSERT_TRUE(reply("listen_for_notices", {{"token", "kept"}, {"account", 1}}).ok);
  const std::string stored = read_file(file);

  // {"account":2,"token":""} around the token.
  const std::size_t frame = resident::credential_file_text({"", 2}).size();
  const std::size_t limit = resident::kDataFileLimit;
  struct Case {
    const char* name;
    std::string token;
    std::size_t stored_size;
  };
  // With limit - frame + 1 'a' bytes the file would be limit + 1 bytes. With limit/6 + 1 control
  // bytes, six bytes each once escaped, it would be frame + 6*(limit/6 + 1), over the limit though
  // the token is shorter.
  const Case refused[] = {
      {"one byte over", std::string(limit - frame + 1, 'a'), limit + 1},
      // Under the limit as text, over it once escaped: each control byte is stored as \u0001.
      {"escaped over", std::string(limit / 6 + 1, '\x01'), frame + 6 * (limit / 6 + 1)},
  };
  for (const auto& c : refused) {
    auto r = reply("listen_for_notices", {{"token", c.token}, {"account", 2}});
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.value, "the sign-in is too large to store: it takes " + std::to_string(c.stored_size) +
                           " bytes, and at most " + std::to_string(limit) + " are read back")
        << c.name;
    EXPECT_EQ(read_file(file), stored) << c.name;
    // A refused sign-in keeps the earlier file and the running connection, so start_notices was
    // still called only once.
    EXPECT_EQ(started.size(), 1u) << c.name << ": the running connection was replaced";
  }

  // Exactly at the limit: stored, and read back whole at the next start.
  const resident::Credential largest{std::string(limit - frame, 'a'), 2};
  // A token of limit - frame bytes fills the file to exactly limit bytes; it reads back whole,
  // parses to the same credential and starts notices a second time.
  EXPECT_EQ(reply("listen_for_notices", {{"token", largest.token}, {"account", 2}}).value, json(nullptr));
  auto text = resident::read_data_file(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), limit);
  EXPECT_EQ(resident::parse_credential(*text), largest);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1], largest);
}

// Both records start idle. After the values set here under each status lock, the commands answer
// ready with a version and fetching with a percent.
TEST_F(Commands, StatusCommandsAnswerTheCurrentRecords) {
  start();
  EXPECT_EQ(reply("update_status", json::object()).value, json({{"state", "idle"}}));
  EXPECT_EQ(reply("executor_status", json::object()).value, json({{"state", "idle"}}));
  {
    auto& record = app().state<updates::Updates>();
    std::lock_guard guard(record.status_lock);
    record.status = {updates::UpdateStatus::Ready{"0.2.0"}};
  }
  {
    auto& record = app().state<executor::Executor>();
    std::lock_guard guard(record.status_lock);
    record.status = {executor::ExecutorStatus::Fetching{40}};
  }
  EXPECT_EQ(reply("update_status", json::object()).value, json({{"state", "ready"}, {"version", "0.2.0"}}));
  EXPECT_EQ(reply("executor_status", json::object()).value, json({{"state", "fetching"}, {"percent", 40}}));
}

}  // namespace

namespace {

// This fixture's app registers no open-at-login plugin.
class LoginItem : public testing_app::AppFixture {};

TEST_F(LoginItem, AnItemThatCannotBeReadCountsAsOffAndAFailedChangeIsRejected) {
  start();  // this app has no open-at-login plugin, so every login-item operation fails
  // A state that cannot be read answers false instead of rejecting; only the change rejects, with
  // the plugin text.
  EXPECT_EQ(reply("opens_at_login", json::object()).value, json(false));
  auto changed = reply("set_opens_at_login", {{"on", true}});
  EXPECT_FALSE(changed.ok);
  EXPECT_EQ(changed.value, json("the open-at-login plugin is not registered"));
}

}  // namespace
