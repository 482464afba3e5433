// The login item: where it is written, what it runs, and its life cycle.
#include "framework/plugins/autostart.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/framework/plugins/test_support.hpp"

namespace fw::plugins::autostart {
namespace {

using fw::plugins::testing::exec_line_of;
using fw::plugins::testing::parse_exec;
using fw::plugins::testing::ScopedEnv;
using fw::plugins::testing::slurp;
using fw::plugins::testing::TempDir;

// Each test gets its own temporary home, and HOME and XDG_CONFIG_HOME point into it, so every
// entry the tests write and check lands under that folder. The two ScopedEnv members are declared
// after home because members are built in declaration order and both read its path.
class AutostartTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", home / "config"};
  // The executable path holds a blank, so the Exec line written for it must quote it. Individual
  // tests change executable and launcher on their own copy of these settings.
  Settings settings{"Ostrel", "/opt/Ostrel App/bin/ostrel", {"--at-login"}, Launcher::XdgAutostart};
};

TEST_F(AutostartTest, EnableWritesAnEntryThatRunsTheAppWithItsArguments) {
  AutoLaunch item(settings);
  // Before enable there is no entry, and is_enabled answers false rather than an error.
  ASSERT_EQ(item.is_enabled().value(), false);
  ASSERT_TRUE(item.enable().ok());

  // With XDG_CONFIG_HOME set to home/config, the entry sits in its autostart folder under the app
  // name with a .desktop suffix.
  std::string path = home / "config/autostart/Ostrel.desktop";
  ASSERT_EQ(entry_path(settings).value(), path);
  EXPECT_TRUE(item.is_enabled().value());
  std::string entry = slurp(path);
  // rfind with start position 0 matches only at the start, so this checks that the file begins
  // with the group header.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nName=Ostrel\n"), std::string::npos);
  // The Exec line is parsed back as the desktop would read it, so the blank inside the path must
  // survive as one argument: two arguments in all.
  auto argv = parse_exec(exec_line_of(entry));
  ASSERT_TRUE(argv) << entry;
  EXPECT_EQ(*argv, (std::vector<std::string>{"/opt/Ostrel App/bin/ostrel", "--at-login"}));
}

TEST_F(AutostartTest, EnableReplacesAnOldEntryWholeAndLeavesNoTemporaryFile) {
  // The old entry is 5000 bytes, larger than the new one, so any of its bytes left past the new
  // end would show up as x's in the checks below.
  std::filesystem::create_directories(home / "config/autostart");
  fw::plugins::testing::write_text(home / "config/autostart/Ostrel.desktop",
                                   std::string(5000, 'x') + "\nExec=/old/path --old\n");
  ASSERT_TRUE(AutoLaunch(settings).enable().ok());
  std::string entry = slurp(home / "config/autostart/Ostrel.desktop");
  EXPECT_EQ(entry.find("xxx"), std::string::npos);
  EXPECT_EQ(entry.find("/old/path"), std::string::npos);
  // Every directory entry is counted, so a temporary file left beside the entry after the
  // replacement fails the test.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home / "config/autostart")) {
    ++files;
    EXPECT_EQ(e.path().filename(), "Ostrel.desktop");
  }
  EXPECT_EQ(files, 1);
}

TEST_F(AutostartTest, DisableRemovesTheEntryAndAMissingEntryIsFine) {
  AutoLaunch item(settings);
  ASSERT_TRUE(item.enable().ok());
  ASSERT_TRUE(item.disable().ok());
  EXPECT_FALSE(item.is_enabled().value());
  EXPECT_FALSE(std::filesystem::exists(home / "config/autostart/Ostrel.desktop"));
  // The second disable finds no file and still succeeds.
  EXPECT_TRUE(item.disable().ok()) << "disabling twice";
}

TEST_F(AutostartTest, WithoutXdgConfigHomeTheEntryGoesUnderDotConfig) {
  // An empty value and a relative path are both treated as if the variable were unset, so the
  // entry falls back to HOME/.config.
  for (const char* value : {"", "relative/config"}) {
    ScopedEnv unset("XDG_CONFIG_HOME", std::string(value));
    EXPECT_EQ(entry_path(settings).value(), home / ".config/autostart/Ostrel.desktop") << value;
  }
  // std::nullopt removes the variable altogether, and enable must then create the
  // .config/autostart folders itself.
  ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_TRUE(AutoLaunch(settings).enable().ok());
  EXPECT_TRUE(std::filesystem::exists(home / ".config/autostart/Ostrel.desktop"));
}

TEST_F(AutostartTest, EnableRefusesARelativeExecutable) {
  // A bare command name is refused before anything is written: not even the autostart folder is
  // created.
  settings.executable = "ostrel";
  auto r = AutoLaunch(settings).enable();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(home / "config/autostart"));
}

TEST_F(AutostartTest, ALaunchAgentIsAPlistWithEscapedProgramArguments) {
  settings.launcher = Launcher::LaunchAgent;
  // The ampersand in the path must come out as &amp; in the plist's XML text.
  settings.executable = "/Applications/Ostrel & Co.app/Contents/MacOS/Ostrel";
  AutoLaunch item(settings);
  ASSERT_TRUE(item.enable().ok());
  // A LaunchAgent goes under HOME/Library/LaunchAgents, named after the app with a .plist suffix;
  // XDG_CONFIG_HOME plays no part here.
  std::string path = home / "Library/LaunchAgents/Ostrel.plist";
  EXPECT_EQ(entry_path(settings).value(), path);
  EXPECT_TRUE(item.is_enabled().value());
  std::string plist = slurp(path);
  EXPECT_NE(plist.find("<key>Label</key>\n  <string>Ostrel</string>"), std::string::npos) << plist;
  EXPECT_NE(plist.find("<key>ProgramArguments</key>\n  <array>\n"
                       "    <string>/Applications/Ostrel &amp; Co.app/Contents/MacOS/Ostrel</string>\n"
                       "    <string>--at-login</string>\n  </array>"),
            std::string::npos)
      << plist;
  // RunAtLoad is set to true, and disable then removes the agent so that is_enabled answers false
  // again.
  EXPECT_NE(plist.find("<key>RunAtLoad</key>\n  <true/>"), std::string::npos);
  ASSERT_TRUE(item.disable().ok());
  EXPECT_FALSE(item.is_enabled().value());
}

// The desktop skips an entry the user switched off (Hidden, or the GNOME
// key) as if it were absent, so the login item answers disabled; a value
// that is not plainly "keep it on" counts as off. Enabling writes a clean
// entry that the desktop starts again.
TEST_F(AutostartTest, AnEntryTheUserSwitchedOffAnswersDisabled) {
  // The text that enable writes is the base: each case appends keys to it or replaces it, and
  // after any disabled case enable must restore exactly this text.
  const std::string ours = desktop_entry_text(settings);
  // Each case pairs file text with the answer is_enabled must give. Hidden=true or 1 and the GNOME
  // key set to false turn the entry off, and the last Hidden wins. A key in another group is
  // ignored. A file without Exec, an empty file or bytes that are no key file count as disabled.
  struct Case {
    const char* name;
    std::string text;
    bool enabled;
  } cases[] = {
      {"as written", ours, true},
      {"Hidden=true", ours + "Hidden=true\n", false},
      {"Hidden=1", ours + "Hidden=1\n", false},
      {"Hidden with blanks", ours + "Hidden = true  \n", false},
      {"Hidden=false", ours + "Hidden=false\n", true},
      {"Hidden=0", ours + "Hidden=0\n", true},
      {"Hidden unreadable", ours + "Hidden=yes please\n", false},
      {"Hidden given twice", ours + "Hidden=false\nHidden=true\n", false},
      {"GNOME key off", ours + "X-GNOME-Autostart-enabled=false\n", false},
      {"GNOME key off, CRLF", ours + "X-GNOME-Autostart-enabled=false\r\n", false},
      {"GNOME key on", ours + "X-GNOME-Autostart-enabled=true\n", true},
      {"GNOME key unreadable", ours + "X-GNOME-Autostart-enabled=\n", false},
      {"Hidden in another group", ours + "[Desktop Action x]\nHidden=true\nExec=/bin/true\n", true},
      {"Hidden before our keys", "[Desktop Entry]\nHidden=true\n" + ours.substr(ours.find('\n') + 1), false},
      {"no Exec", "[Desktop Entry]\nType=Application\nName=Ostrel\n", false},
      {"empty file", "", false},
      {"not a key file", std::string(100, '\xff'), false},
  };
  const std::string path = home / "config/autostart/Ostrel.desktop";
  std::filesystem::create_directories(home / "config/autostart");
  AutoLaunch item(settings);
  // One AutoLaunch object serves every case, so is_enabled must read the file again on each call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw::plugins::testing::write_text(path, c.text);
    auto enabled = item.is_enabled();
    // Every case, even an empty or malformed file, gets an answer rather than an error.
    ASSERT_TRUE(enabled.ok()) << enabled.error().message;
    EXPECT_EQ(*enabled, c.enabled);
    // Enabled cases are left as they are; only the disabled ones check that enable overwrites the
    // user's edit.
    if (c.enabled) continue;
    ASSERT_TRUE(item.enable().ok());
    EXPECT_TRUE(item.is_enabled().value());
    // The rewritten file matches the base byte for byte, so no Hidden or GNOME key from the user's
    // edit survives.
    EXPECT_EQ(slurp(path), ours);
  }
}

// The entry is the user's file: one too large to be an entry is not read
// whole, and the answer says why.
TEST_F(AutostartTest, AnEntryTooLargeToReadIsAnError) {
  std::filesystem::create_directories(home / "config/autostart");
  // More than a MiB of padding after a valid entry makes is_enabled fail instead of answering
  // true.
  fw::plugins::testing::write_text(home / "config/autostart/Ostrel.desktop",
                                   desktop_entry_text(settings) + "X-Pad=" + std::string(1 << 20, 'x') + "\n");
  auto enabled = AutoLaunch(settings).is_enabled();
  ASSERT_FALSE(enabled.ok());
  // The message names the file so the user can find it.
  EXPECT_NE(enabled.error().message.find("Ostrel.desktop"), std::string::npos) << enabled.error().message;
  // A directory at the entry's path is not an entry: the answer is false, not an error.
  std::filesystem::create_directories(home / "config/autostart/Other.desktop");
  Settings other = settings;
  other.app_name = "Other";
  EXPECT_EQ(AutoLaunch(other).is_enabled().value(), false) << "a folder is no entry";
}

TEST(AutostartPlatform, LinuxUsesTheAutostartEntry) {
#if defined(__APPLE__)
  EXPECT_EQ(platform_launcher(), Launcher::LaunchAgent);
#else
  // On other systems current_executable must give an absolute path to the same file as
  // /proc/self/exe, since enable refuses a relative executable.
  EXPECT_EQ(platform_launcher(), Launcher::XdgAutostart);
  auto exe = current_executable();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->front(), '/');
  EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe")) << *exe;
#endif
}

}  // namespace
}  // namespace fw::plugins::autostart
