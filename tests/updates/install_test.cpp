// The install against what goes wrong around it: two installs of one app
// directory at once, links that cannot be checked, and packages that unpack
// to more than any app directory holds.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "framework/plugins/updater.hpp"
#include "tests/updates/packages.hpp"
#include "tests/updates/support.hpp"

namespace {

using namespace fw::plugins::updater;
using namespace update_test;
// Not the system call of that name.
using update_test::symlink;
using namespace std::chrono_literals;

// The program each app directory holds, named after the package it came from.
constexpr const char* kOld = "old program";

std::string package_named(const std::string& program) {
  return archive_of({dir("./"), file("./app-directory", stamp_text("0.1.174")), file("./ostrel", program, 0755),
                     dir("./lib"), file("./lib/data.txt", program + " data"), symlink("./lib/current", "data.txt")});
}

InstallOptions app_options() {
  InstallOptions options;
  options.stamp = "app-directory";
  options.required_executable = "ostrel";
  options.announced = util::parse_version("0.1.174");
  options.running = *util::parse_version("0.1.173");
  return options;
}

// Reads a file below an open directory; none when it cannot be read.
std::optional<std::string> read_at(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Does `app` name a whole app directory, of one package: a stamp and a
// program, and the program's data when it came from a package? A directory
// that moved away while it was read (the old one, being removed after a
// swap) is looked at again under the name. Answers what is wrong, or "".
std::string whole_app_at(const fs::path& app) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int dir = ::open(app.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return "no directory under the name (" + std::string(std::strerror(errno)) + ")";
    auto stamp = read_at(dir, "app-directory");
    auto program = read_at(dir, "ostrel");
    std::optional<std::string> data = std::string();
    if (program && *program != kOld) data = read_at(dir, "lib/data.txt");
    struct stat held{}, named{};
    ::fstat(dir, &held);
    ::close(dir);
    if (stamp && program && data) {
      if (*program != kOld && *data != *program + " data") return "a mixed directory: " + *program + " / " + *data;
      return "";
    }
    if (::stat(app.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      return "an incomplete directory under the name";
  }
  return "the name never held still";
}

class InstallLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = tmp_ / "Ostrel";
    write_file(app_ / "ostrel", kOld);
    fs::permissions(app_ / "ostrel", fs::perms::owner_all);
    write_file(app_ / "app-directory", stamp_text("0.1.173"));
  }
  std::set<std::string> siblings() const {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(tmp_.path())) names.insert(e.path().filename().string());
    return names;
  }
  // Records what is wrong with the app directory, from any thread.
  void check_whole(const char* where) {
    std::string wrong = whole_app_at(app_);
    if (wrong.empty()) return;
    std::lock_guard lock(mutex_);
    problems_.push_back(std::string(where) + ": " + wrong);
  }
  std::vector<std::string> problems() {
    std::lock_guard lock(mutex_);
    return problems_;
  }

  TempDir tmp_;
  fs::path app_;
  std::mutex mutex_;
  std::vector<std::string> problems_;
};

// A one-way gate between threads, with a bound so that a broken install
// fails the test rather than hanging it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

const char* step_name(InstallStep step) {
  switch (step) {
    case InstallStep::Waiting: return "waiting";
    case InstallStep::Locked: return "locked";
    case InstallStep::Staging: return "staging";
    case InstallStep::Entry: return "entry";
    case InstallStep::Unpacked: return "unpacked";
    case InstallStep::Swapped: return "swapped";
    case InstallStep::Discarding: return "discarding";
    case InstallStep::Done: return "done";
  }
  return "?";
}

TEST_F(InstallLockTest, ASecondInstallWaitsForTheFirstAtEveryStep) {
  // The first install pauses at one step; the second starts then and must
  // wait for the lock rather than touch the first one's work; both end with
  // their package installed, one after the other.
  for (InstallStep pause_at : {InstallStep::Locked, InstallStep::Staging, InstallStep::Entry, InstallStep::Unpacked,
                               InstallStep::Swapped, InstallStep::Done}) {
    SCOPED_TRACE(step_name(pause_at));
    Gate first_paused, second_waiting;
    InstallOptions first = app_options();
    bool paused = false;
    first.hook = [&](InstallStep step, const fs::path&) {
      check_whole("first");
      if (step != pause_at || paused) return;
      paused = true;
      first_paused.open();
      EXPECT_TRUE(second_waiting.wait()) << "the second install did not wait";
    };
    InstallOptions second = app_options();
    second.lock_wait = 30s;
    second.hook = [&](InstallStep step, const fs::path&) {
      check_whole("second");
      if (step == InstallStep::Waiting) second_waiting.open();
    };
    fw::Result<void> first_result, second_result;
    std::thread one([&] { first_result = install_package(package_named("first"), app_, first); });
    if (!first_paused.wait()) {
      ADD_FAILURE() << "the first install never came to that step";
      one.join();
      continue;
    }
    std::thread two([&] {
      second_result = install_package(package_named("second"), app_, second);
      second_waiting.open();  // finished without waiting: the first one goes on
    });
    one.join();
    two.join();
    EXPECT_TRUE(first_result) << first_result.error().message;
    EXPECT_TRUE(second_result) << second_result.error().message;
    EXPECT_EQ(read_file(app_ / "ostrel"), "second");
    EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"});
    EXPECT_EQ(problems(), std::vector<std::string>{});
  }
}

TEST_F(InstallLockTest, ConcurrentInstallsNeverLeaveTheNameWithoutAWholeApp) {
  // Free-running installs from two threads, with a watcher reading the app
  // directory all along. At each step an install pauses for a random number
  // of its own reads of the app directory: real work, whose cost does not
  // grow with the machine's load the way a run of yields does (each of which
  // gives up a whole time slice when other work waits), and which checks the
  // name from inside the installs as well. Half of them do not wait for the
  // lock: they may fail, for that only.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) check_whole("watcher");
  });
  for (int round = 0; round < 40; ++round) {
    fw::Result<void> results[2];
    std::thread installs[2];
    for (int i = 0; i < 2; ++i) {
      installs[i] = std::thread([&, i] {
        std::minstd_rand random(static_cast<unsigned>(round * 2 + i));
        InstallOptions options = app_options();
        options.lock_wait = (round + i) % 2 == 0 ? 30000ms : 0ms;
        options.hook = [&](InstallStep, const fs::path&) {
          for (unsigned n = random() % 8; n > 0; --n) check_whole("install");
        };
        results[i] = install_package(package_named("round " + std::to_string(round) + " install " + std::to_string(i)),
                                     app_, options);
      });
    }
    for (auto& t : installs) t.join();
    int installed = 0;
    for (auto& r : results) {
      if (r) ++installed;
      else EXPECT_NE(r.error().message.find("another install"), std::string::npos) << r.error().message;
    }
    EXPECT_GE(installed, 1) << "round " << round;
    EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"}) << "round " << round;
  }
  done.store(true);
  watcher.join();
  EXPECT_EQ(problems(), std::vector<std::string>{});
}

TEST_F(InstallLockTest, AnInstallThatCannotTakeTheLockTouchesNothing) {
  Gate paused, go_on;
  InstallOptions first = app_options();
  first.hook = [&](InstallStep step, const fs::path&) {
    if (step != InstallStep::Unpacked) return;
    paused.open();
    EXPECT_TRUE(go_on.wait());
  };
  fw::Result<void> first_result;
  std::thread one([&] { first_result = install_package(package_named("first"), app_, first); });
  // Lets the first install go on and waits for it, also when a check below fails.
  struct Release {
    Gate& gate;
    std::thread& thread;
    void now() {
      gate.open();
      if (thread.joinable()) thread.join();
    }
    ~Release() { now(); }
  } release{go_on, one};
  ASSERT_TRUE(paused.wait());
  const auto before = snapshot(app_);
  const auto beside = siblings();

  InstallOptions second = app_options();
  second.lock_wait = 0ms;
  bool went_on = false;
  second.hook = [&](InstallStep step, const fs::path&) { went_on = went_on || step != InstallStep::Waiting; };
  auto r = install_package(package_named("second"), app_, second);
  ASSERT_FALSE(r) << "installed while another install held the lock";
  EXPECT_NE(r.error().message.find("another install of " + app_.string() + " is running"), std::string::npos)
      << r.error().message;
  EXPECT_FALSE(went_on);
  EXPECT_EQ(snapshot(app_), before);
  EXPECT_EQ(siblings(), beside);

  release.now();
  EXPECT_TRUE(first_result) << first_result.error().message;
  EXPECT_EQ(read_file(app_ / "ostrel"), "first");
  EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"});
}

TEST_F(InstallLockTest, ALockOfAnInstallThatDiedIsFreeAndItsStagingIsRemoved) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string package = package_named("first");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stops half-way, holding the lock, until it is killed.
    InstallOptions options = app_options();
    options.hook = [&](InstallStep step, const fs::path&) {
      if (step != InstallStep::Unpacked) return;
      (void)::write(ready[1], "x", 1);
      for (;;) ::pause();
    };
    (void)install_package(package, app_, options);
    ::_exit(1);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool stopped = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(stopped);
  ASSERT_GT(siblings().size(), 1u);  // its staging directory, and its lock

  InstallOptions options = app_options();
  options.lock_wait = 0ms;
  auto r = install_package(package_named("second"), app_, options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(app_ / "ostrel"), "second");
  EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"});
}

TEST_F(InstallLockTest, ALockFileThatIsNotOneRefusesTheInstall) {
  // Something else under the lock's name is never followed or used.
  TempDir elsewhere;
  const auto before = snapshot(app_);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a link", [&](const fs::path& at) { fs::create_symlink(elsewhere / "target", at); }},
      {"a directory", [](const fs::path& at) { fs::create_directory(at); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    const fs::path lock = tmp_ / ".Ostrel.lock";
    c.plant(lock);
    auto r = install_package(package_named("new"), app_, app_options());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find("install lock"), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_EQ(snapshot(app_), before) << c.name;
    EXPECT_EQ(siblings(), (std::set<std::string>{"Ostrel", ".Ostrel.lock"})) << c.name;
    EXPECT_FALSE(fs::exists(elsewhere / "target")) << c.name;
    fs::remove(lock);
  }
}

// ------------------------------------------------------------ links

class InstallCheckTest : public InstallLockTest {};

TEST_F(InstallCheckTest, LinksThatCannotBeCheckedOrLeadOutsideAreRefused) {
  // Folders whose path below the root is longer than the system's limit, and
  // a link at their bottom climbing two levels above the root.
  const std::string level(200, 'd');
  const int depth = PATH_MAX / 200 + 2;
  std::vector<Entry> deep = {file("app-directory", stamp_text("0.1.174")), file("ostrel", "new", 0755)};
  std::string path, up;
  for (int i = 0; i < depth; ++i) {
    path += level + "/";
    deep.push_back(dir(path));
    up += "../";
  }
  deep.push_back(symlink(path + "esc", up + "../.."));
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* error;
  };
  const Entry stamp = file("app-directory", stamp_text("0.1.174"));
  const Entry program = file("ostrel", "new", 0755);
  // Two links whose targets, each within the limit, resolve together to a
  // path past it: the system cannot look there, so the link is not guessed at.
  std::string far, farther;
  while (far.size() < PATH_MAX - 100) far += "z/";
  while (farther.size() < PATH_MAX / 2) farther += "z/";
  const Case cases[] = {
      {"a link below a path longer than the limit", deep, "entry path longer than 1024 bytes"},
      {"a link resolving past the path limit",
       {stamp, program, symlink("l", far + "z"), symlink("m", "l/" + farther + "z")},
       "link that cannot be checked: m"},
      // Inside where it stands, outside under a second name at the root.
      {"a hard link giving an inner link a name higher up",
       {stamp, program, dir("a"), dir("a/b"), symlink("a/b/l", "../.."), hardlink("l2", "a/b/l")},
       "link leading outside it: l2 -> ../.."},
  };
  const auto before = snapshot(app_);
  for (const auto& c : cases) {
    auto r = install_package(archive_of(c.entries), app_, app_options());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_EQ(snapshot(app_), before) << c.name;
    EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"}) << c.name;
  }
}

// ------------------------------------------------------------ bounds

std::uint64_t bytes_below(const fs::path& dir, std::uint64_t& entries) {
  std::uint64_t bytes = 0;
  entries = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ++entries;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) bytes += static_cast<std::uint64_t>(it->file_size(ec));
  }
  return bytes;
}

TEST_F(InstallCheckTest, PackagesPastTheBoundsAreRefusedBeforeTheyCrossThem) {
  const Entry stamp = file("app-directory", stamp_text("0.1.174"));
  const Entry program = file("ostrel", "new", 0755);
  std::vector<Entry> one_big = {stamp, program, file("big", std::string(1 << 20, '\0'))};
  std::vector<Entry> many_small = {stamp, program};
  for (int i = 0; i < 64; ++i) many_small.push_back(file("part" + std::to_string(i), std::string(16 << 10, 'x')));
  std::vector<Entry> many_entries = {stamp, program};
  for (int i = 0; i < 2000; ++i) many_entries.push_back(file("f" + std::to_string(i), ""));
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    UnpackLimits limits;
    const char* error;
  };
  const Case cases[] = {
      {"one file larger than the bound", one_big, {64 << 10, 100}, "unpacks to more than 65536 bytes"},
      {"files adding up past the bound", many_small, {64 << 10, 100}, "unpacks to more than 65536 bytes"},
      {"more entries than the bound", many_entries, {64 << 10, 100}, "more than 100 entries"},
  };
  const auto before = snapshot(app_);
  for (const auto& c : cases) {
    InstallOptions options = app_options();
    options.limits = c.limits;
    std::uint64_t staged_bytes = 0, staged_entries = 0;
    bool discarded = false;
    options.hook = [&](InstallStep step, const fs::path& staging) {
      if (step != InstallStep::Discarding) return;
      discarded = true;
      staged_bytes = bytes_below(staging, staged_entries);
    };
    const std::string package = archive_of(c.entries);
    auto r = install_package(package, app_, options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_TRUE(discarded) << c.name;
    EXPECT_LE(staged_bytes, c.limits.bytes) << c.name;
    EXPECT_LE(staged_entries, c.limits.entries) << c.name;
    EXPECT_EQ(snapshot(app_), before) << c.name;
    EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"}) << c.name;
    // The check of the downloaded bytes reads the same package within the
    // same bounds.
    auto stamp_read = read_package_stamp(package, "app-directory", c.limits);
    ASSERT_FALSE(stamp_read) << c.name;
    EXPECT_NE(stamp_read.error().message.find(c.error), std::string::npos) << c.name << ": " << stamp_read.error().message;
    // Within the default bounds, the same package reads.
    EXPECT_TRUE(read_package_stamp(package, "app-directory")) << c.name;
  }
}

TEST_F(InstallCheckTest, AFullDiskRefusesTheInstallAndLeavesTheDirectory) {
  // A small file system of its own, in a mount namespace of a child process
  // (it needs the right to mount; the mount ends with the child).
  const fs::path disk = tmp_ / "disk";
  fs::create_directories(disk);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& text) {
      (void)::write(report[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
      say("skip: cannot mount a small file system here: " + std::string(std::strerror(errno)));
    const fs::path app = disk / "Ostrel";
    write_file(app / "ostrel", kOld);
    fs::permissions(app / "ostrel", fs::perms::owner_all);
    write_file(app / "app-directory", stamp_text("0.1.173"));
    const auto before = snapshot(app);
    auto r = install_package(archive_of({file("app-directory", stamp_text("0.1.174")), file("ostrel", "new", 0755),
                                         file("big", noise(600 << 10))}),
                             app, app_options());
    if (r) say("installed on a full disk");
    if (r.error().message.find("no room left on the disk") == std::string::npos) say("error: " + r.error().message);
    if (snapshot(app) != before) say("the app directory changed");
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(disk)) names.insert(e.path().filename().string());
    if (names != std::set<std::string>{"Ostrel"}) say("left beside the app directory: " + std::to_string(names.size()));
    say("ok");
  }
  ::close(report[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "ok");
}

// Signed with the test key and served over HTTPS: the bounds hold for the
// updater's download (the check before an update counts as downloaded) and
// for its install.
TEST_F(InstallCheckTest, TheUpdaterRefusesASignedBombAtDownloadAndAtInstall) {
  trust_test_ca();
  TempDir site;
  fs::create_directories(site / "site");
  HttpsServer server(site / "site");
  std::vector<Entry> bomb = {file("app-directory", stamp_text("0.1.174")), file("ostrel", "new", 0755)};
  for (int i = 0; i < 300; ++i) bomb.push_back(file("f" + std::to_string(i), std::string(4 << 10, 'z')));
  write_file(server.root() / "package.tar.gz", archive_of(bomb));
  const std::string signature = sign(server.root() / "package.tar.gz", test_key());
  write_file(server.root() / "latest.json", manifest("0.1.174", server.url("/package.tar.gz"), signature));

  struct Case {
    const char* name;
    UnpackLimits limits;
    const char* error;
  };
  const Case cases[] = {
      {"size", {256 << 10, 100000}, "unpacks to more than 262144 bytes"},
      {"entries", {1 << 30, 100}, "more than 100 entries"},
  };
  const auto before = snapshot(app_);
  for (const auto& c : cases) {
    Updater::Options options;
    options.app_dir = app_;
    options.executable_name = "ostrel";
    options.unpack_limits = c.limits;
    auto u = Updater::build({server.url("/latest.json"), test_key().config_form()}, *util::parse_version("0.1.173"),
                            options);
    ASSERT_TRUE(u) << u.error().message;
    auto found = u->check();
    ASSERT_TRUE(found && *found) << c.name;
    auto bytes = u->download(**found);
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos) << c.name << ": " << bytes.error().message;
    auto installed = u->install(**found, read_file(server.root() / "package.tar.gz"));
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().message.find(c.error), std::string::npos) << c.name << ": " << installed.error().message;
    EXPECT_EQ(snapshot(app_), before) << c.name;
    EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"}) << c.name;
  }
}

}  // namespace
