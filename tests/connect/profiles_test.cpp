/*
 * Runs the profile and machine-file readers against a fresh HOME for each test, with each test
 * first laying out the host directory's config.json and machine.json. Small wrappers start each
 * asynchronous call inside a coroutine and block on the process-wide runtime until its value is
 * ready. The cases cover which profile entries are listed and how device ids are picked out, the
 * size limits on host files (including a sparse 4 GiB file checked against peak memory), and how
 * prevent_sleep reads, rejects and rewrites machine.json. main installs the child PATH environment
 * before any test runs.
 */
#include "src/connect/profiles.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace connect_test;

// The operation is created inside the coroutine, so it starts on the runtime; run() then waits for
// it to finish and hands back its value.
std::vector<std::string> devices() {
  return run([]() -> asio::awaitable<std::vector<std::string>> {
    auto operation = ostrel::connect::this_devices();
    co_return co_await std::move(operation);
  });
}
std::optional<std::string> device() {
  return run([]() -> asio::awaitable<std::optional<std::string>> {
    auto operation = ostrel::connect::this_device();
    co_return co_await std::move(operation);
  });
}
std::map<std::string, std::string> enrolled() {
  return run([]() -> asio::awaitable<std::map<std::string, std::string>> {
    auto operation = ostrel::connect::enrollment_profiles();
    co_return co_await std::move(operation);
  });
}
// With no value it only reads the stored preference; with a value it writes it.
// AWrittenValueIsReadBack shows prevent(false) followed by prevent(nullopt) answering false.
fw::Result<bool> prevent(std::optional<bool> enabled) {
  return run([enabled]() -> asio::awaitable<fw::Result<bool>> {
    auto operation = ostrel::connect::prevent_sleep(enabled);
    co_return co_await std::move(operation);
  });
}

TEST(ProfileDeviceId, OnlyATopLevelStringCounts) {
  struct Case {
    std::string content;  // empty: no file
    std::optional<std::string> expected;
  };
  // Only a string under the top-level "device_id" key gives an id. A number, a nested key, a
  // top-level array, malformed JSON, a value that is not valid UTF-8, and a missing file all give
  // none.
  const Case cases[] = {
      {R"({"device_id":"d1","other":[1]})", "d1"},
      {R"({"device_id": 42})", std::nullopt},
      {R"({"nested":{"device_id":"d1"}})", std::nullopt},
      {R"(["d1"])", std::nullopt},
      {"{not json", std::nullopt},
      {"{\"device_id\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new HOME for each case, so no file from an earlier case is seen by the next one.
    TempHome home;
    if (!c.content.empty()) home.profile("default", c.content);
    EXPECT_EQ(device(), c.expected) << c.content;
  }
}

TEST(Profiles, EveryEntryOfTheProfilesDirectoryInListingOrder) {
  TempHome home;
  home.profile("default", R"({"device_id":"d0"})");
  home.profile("a", R"({"device_id":"x"})");
  home.profile("b", R"({"device_id":"x"})");
  write_text(home.host_dir() / "profiles" / "notes.txt", "plain file");
  fs::create_directories(home.host_dir() / "profiles" / ".hidden");

  auto listed = run([]() -> asio::awaitable<std::vector<ostrel::connect::ProfileEntry>> {
    auto operation = ostrel::connect::list_profiles();
    co_return co_await std::move(operation);
  });
  // Five entries: the default, the "a" and "b" directories, and also the plain file and the hidden
  // directory, which are listed as profiles too. The default always comes first.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0], (ostrel::connect::ProfileEntry{"default", (home.host_dir() / "config.json").string()}));
  std::vector<std::string> names;
  for (auto& p : listed) names.push_back(p.name);
  // Directory iteration order is not fixed, so the order of "a" and "b" is taken from the listing
  // itself rather than assumed.
  std::vector<std::string> a_and_b;  // in the order the system listed them
  for (auto& n : names)
    if (n == "a" || n == "b") a_and_b.push_back(n);
  for (const char* n : {"a", "b", "notes.txt", ".hidden"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;

  // Duplicate ids are kept. "notes.txt" and ".hidden" hold no config.json, so they add no id.
  EXPECT_EQ(devices(), (std::vector<std::string>{"d0", "x", "x"}));
  // The later of the two in listing order holds "x".
  EXPECT_EQ(enrolled(), (std::map<std::string, std::string>{{"d0", "default"}, {"x", a_and_b.back()}}));
}

// With no files at all every reader answers empty; writing the default config alone is enough for
// it to count.
TEST(Profiles, WithoutAProfilesDirectoryOnlyTheDefaultCounts) {
  TempHome home;
  EXPECT_TRUE(devices().empty());
  EXPECT_TRUE(enrolled().empty());
  EXPECT_EQ(device(), std::nullopt);
  home.profile("default", R"({"device_id":"d1"})");
  EXPECT_EQ(devices(), std::vector<std::string>{"d1"});
  EXPECT_EQ(enrolled(), (std::map<std::string, std::string>{{"d1", "default"}}));
}

// this_device reads only the default profile; ids in other profiles still appear in devices().
TEST(Profiles, ThisDeviceIsTheDefaultProfilesAlone) {
  TempHome home;
  home.profile("work", R"({"device_id":"d2"})");
  EXPECT_EQ(device(), std::nullopt);
  EXPECT_EQ(devices(), std::vector<std::string>{"d2"});
  home.profile("default", R"({"device_id":"d1"})");
  EXPECT_EQ(device(), "d1");
}

// The most memory this process has held at once so far, in bytes.
long peak_memory() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is scaled by 1024 here, which treats it as kibibytes.
  return usage.ru_maxrss * 1024L;
}

// A file that says it holds 4 GiB without taking room on disk: a reader that
// takes it whole before looking at its size needs that much memory.
constexpr off_t kHugeSize = off_t{4} << 30;
void write_huge(const fs::path& path) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  // Extending an empty file this way makes it sparse: it reports 4 GiB while holding no data
  // blocks.
  EXPECT_EQ(::ftruncate(fd, kHugeSize), 0) << path;
  ::close(fd);
}

TEST(HostFiles, AnOversizedFileIsUnreadableAndLeftAsItIs) {
  TempHome home;
  home.profile("work", R"({"device_id":"d2"})");
  write_huge(home.host_dir() / "config.json");
  write_huge(home.host_dir() / "profiles" / "big" / "config.json");
  write_huge(home.host_dir() / "machine.json");
  // Taken after setup; peak_memory is a high-water mark, so the later difference measures only
  // what the reads below added.
  const long before = peak_memory();

  // A profile file over the limit has no device id, as an unreadable one.
  EXPECT_EQ(device(), std::nullopt);
  // The oversized default and the oversized "big" profile each give no id, while the small "work"
  // profile still does.
  EXPECT_EQ(devices(), std::vector<std::string>{"d2"});
  EXPECT_EQ(enrolled(), (std::map<std::string, std::string>{{"d2", "work"}}));
  // The machine file over the limit fails every call with a clear text and is
  // not overwritten.
  for (std::optional<bool> enabled : {std::optional<bool>{}, std::optional<bool>{false}}) {
    // Both the read-only call and the write fail, so a write never replaces a file it could not
    // read.
    auto answer = prevent(enabled);
    ASSERT_FALSE(answer.ok()) << enabled.has_value();
    EXPECT_EQ(answer.error().message, "machine.json holds more than 65536 bytes") << enabled.has_value();
  }

  // Unchanged sizes show that no call truncated or rewrote any of the three files.
  for (const char* file : {"config.json", "profiles/big/config.json", "machine.json"}) {
    std::error_code ec;
    EXPECT_EQ(fs::file_size(home.host_dir() / file, ec), static_cast<std::uintmax_t>(kHugeSize)) << file;
  }
  // Each read stopped at the limit instead of taking the file whole.
  EXPECT_LT(peak_memory() - before, 64L << 20);
}

TEST(HostFiles, AFileUpToItsLimitIsReadAndOneByteMoreIsNot) {
  using ostrel::connect::kMachineFileLimit;
  using ostrel::connect::kProfileFileLimit;
  // Spaces after the JSON are trailing whitespace a parser accepts. For example, the 18-character
  // profile text grows to exactly kProfileFileLimit bytes.
  auto padded = [](std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
  };
  TempHome home;
  home.profile("default", padded(R"({"device_id":"d1"})", kProfileFileLimit));
  write_text(home.host_dir() / "machine.json", padded(R"({"prevent_sleep":false})", kMachineFileLimit));
  EXPECT_EQ(device(), "d1");
  auto answer = prevent(std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_FALSE(answer.value());

  // One byte over each limit: the profile gives no id, and the machine file is rejected with a
  // message naming 65536.
  home.profile("default", padded(R"({"device_id":"d1"})", kProfileFileLimit + 1));
  write_text(home.host_dir() / "machine.json", padded(R"({"prevent_sleep":false})", kMachineFileLimit + 1));
  EXPECT_EQ(device(), std::nullopt);
  answer = prevent(true);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "machine.json holds more than 65536 bytes");
  // The rejected write left the oversized file at its length.
  EXPECT_EQ(fs::file_size(home.host_dir() / "machine.json"), kMachineFileLimit + 1);
}

TEST(PreventSleep, ReadingAndWritingTheMachineFile) {
  // A marker that no case uses as file content; it means the file is not written at all.
  const std::string kNone = "\x01";  // no file at all
  struct Case {
    std::string file;
    std::optional<bool> enabled;
    std::optional<bool> answer;      // none: rejected
    std::string file_after;          // kNone: still absent
  };
  // A missing file reads as true and creates nothing, and a write creates it with compact JSON. A
  // null preference also reads as true. Non-boolean values, empty text, an empty array, a
  // duplicated key and a bare number are all rejected, and the file is left untouched.
  const Case cases[] = {
      {kNone, std::nullopt, true, kNone},
      {kNone, false, false, R"({"prevent_sleep":false})"},
      {kNone, true, true, R"({"prevent_sleep":true})"},
      {R"({"prevent_sleep": null, "other": 1})", std::nullopt, true, R"({"prevent_sleep": null, "other": 1})"},
      {R"({"prevent_sleep":false})", std::nullopt, false, R"({"prevent_sleep":false})"},
      {R"([false])", std::nullopt, false, R"([false])"},
      {R"({"prevent_sleep":false})", true, true, R"({"prevent_sleep":true})"},
      // Unreadable as a preference: every call fails and the file stays.
      {R"({"prevent_sleep": "yes"})", std::nullopt, std::nullopt, R"({"prevent_sleep": "yes"})"},
      {R"({"prevent_sleep": "yes"})", true, std::nullopt, R"({"prevent_sleep": "yes"})"},
      {"", false, std::nullopt, ""},
      {"[]", std::nullopt, std::nullopt, "[]"},
      {R"({"prevent_sleep":true,"prevent_sleep":false})", std::nullopt, std::nullopt,
       R"({"prevent_sleep":true,"prevent_sleep":false})"},
      {"7", std::nullopt, std::nullopt, "7"},
  };
  for (const auto& c : cases) {
    TempHome home;
    const auto file = home.host_dir() / "machine.json";
    if (c.file != kNone) write_text(file, c.file);
    auto answer = prevent(c.enabled);
    if (c.answer) {
      ASSERT_TRUE(answer.ok()) << c.file << ": " << answer.error().message;
      EXPECT_EQ(answer.value(), *c.answer) << c.file;
    } else {
      ASSERT_FALSE(answer.ok()) << c.file;
      EXPECT_NE(answer.error().message, "") << c.file;
    }
    // For a missing file even the host directory must stay absent, so reading creates no
    // directories.
    if (c.file_after == kNone) {
      EXPECT_FALSE(fs::exists(home.host_dir())) << c.file;
    } else {
      EXPECT_EQ(read_text(file), c.file_after) << c.file;
    }
  }
}

// Reading a directory fails with the system's error text, not with a default value.
TEST(PreventSleep, AFileThatCannotBeReadRejectsEveryCall) {
  // Only a missing file reads as not set; "machine.json" as a directory is
  // neither read as true nor replaced by a write.
  for (std::optional<bool> enabled : {std::optional<bool>{}, std::optional<bool>{false}}) {
    TempHome home;
    fs::create_directories(home.host_dir() / "machine.json");
    auto answer = prevent(enabled);
    ASSERT_FALSE(answer.ok()) << enabled.has_value();
    EXPECT_EQ(answer.error().message, "Is a directory");
    EXPECT_TRUE(fs::is_directory(home.host_dir() / "machine.json"));
  }
}

TEST(PreventSleep, ErrorTextsNameWhereTheReaderStopped) {
  TempHome home;
  write_text(home.host_dir() / "machine.json", "{\n  \"prevent_sleep\": \"yes\"\n}");
  auto answer = prevent(std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().message.find("line 2"), std::string::npos) << answer.error().message;
}

TEST(PreventSleep, AWrittenValueIsReadBack) {
  TempHome home;
  ASSERT_TRUE(prevent(false).ok());
  auto later = prevent(std::nullopt);
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(later.value());
  // Written whole: nothing is left beside it.
  std::vector<std::string> left;
  // Only machine.json is left in the host directory, with no temporary file beside it.
  for (auto& e : fs::directory_iterator(home.host_dir())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"machine.json"});
}

// A write replaces the file's contents but keeps its permission bits, and when machine.json is a
// symlink, it keeps the link and writes through to the target.
TEST(PreventSleep, AWriteKeepsTheFilesModeAndTheLinkToIt) {
  struct Case {
    std::string what;
    fs::perms mode;
    bool linked;          // "machine.json" is a link to a file elsewhere
    bool relative_link;   // ... given by a relative path
  };
  const Case cases[] = {
      {"owner only", fs::perms(0600), false, false},
      {"readable by all", fs::perms(0644), false, false},
      {"absolute link", fs::perms(0640), true, false},
      {"relative link", fs::perms(0600), true, true},
  };
  for (const auto& c : cases) {
    TempHome home;
    const auto file = home.host_dir() / "machine.json";
    const auto target = c.linked ? home.path() / "dotfiles" / "machine.json" : file;
    write_text(target, R"({"prevent_sleep":true})", c.mode);
    if (c.linked) {
      fs::create_directories(home.host_dir());
      // Resolved from the host directory: "Library/Application Support/ostrel" is three levels
      // below home, so "../../../dotfiles/machine.json" lands on home/dotfiles/machine.json.
      fs::create_symlink(c.relative_link ? fs::path("../../../dotfiles/machine.json") : target, file);
    }
    auto answer = prevent(false);
    ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.error().message;
    EXPECT_EQ(read_text(target), R"({"prevent_sleep":false})") << c.what;
    // Masking with perms::all leaves only the permission bits to compare against the case's mode.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, c.mode) << c.what;
    EXPECT_EQ(fs::is_symlink(file), c.linked) << c.what;
  }
}

}  // namespace

// The environment is registered before RUN_ALL_TESTS, so its SetUp sets the children's PATH before
// any test starts a program.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new connect_test::ChildPathEnvironment);
  return RUN_ALL_TESTS();
}
