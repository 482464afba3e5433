// One instance per user: the socket's place, hand-over inside one process and
// across real processes, and recovery from a crashed instance.
#include "framework/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/framework/plugins/instance_lock.hpp"
#include "tests/framework/plugins/test_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/unix_socket.hpp"

namespace fw::plugins::single_instance {
namespace {

using fw::plugins::testing::InstanceLock;
using fw::plugins::testing::ScopedEnv;
using test_support::ChildProcess;
using fw::plugins::testing::TempDir;
using fw::plugins::testing::write_text;
using namespace std::chrono_literals;

// The waits of a claim, and what it does when it begins to wait for an
// instance on its way out.
ClaimOptions waits(std::chrono::milliseconds wait, std::chrono::milliseconds ending_wait = kEndingWait,
                   std::function<void()> waiting_for_end = {}) {
  ClaimOptions options;
  options.wait = wait;
  options.ending_wait = ending_wait;
  options.waiting_for_end = std::move(waiting_for_end);
  return options;
}


TEST(SingleInstancePath, UnderTheRuntimeDirectoryOrAPrivateTmpDirectory) {
  TempDir run, tmp;
  {
    ScopedEnv env("XDG_RUNTIME_DIR", run.path());
    EXPECT_EQ(socket_path("com.ostrelhq.desktop", tmp.path()).value(),
              run / "com.ostrelhq.desktop.single-instance.sock");
    EXPECT_EQ(socket_path("a/b", tmp.path()).value(), run / "a_b.single-instance.sock");
  }
  std::string private_dir = tmp / ("single-instance-" + std::to_string(::getuid()));
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("relative"),
                                           std::optional<std::string>(run / "missing")}) {
    ScopedEnv env("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(socket_path("com.ostrelhq.desktop", tmp.path()).value(), private_dir + "/com.ostrelhq.desktop.sock");
  }
  struct stat st {};
  ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstancePath, RefusesAFallbackDirectoryOthersCouldUse) {
  TempDir tmp;
  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  std::string dir = tmp / ("single-instance-" + std::to_string(::getuid()));
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ::chmod(dir.c_str(), 0755);
  EXPECT_FALSE(socket_path("app", tmp.path()).ok()) << "group and others may enter";
  ::chmod(dir.c_str(), 0700);
  EXPECT_TRUE(socket_path("app", tmp.path()).ok());
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(socket_path("app", tmp.path()).ok()) << "owned by somebody else";
  }
  std::filesystem::remove_all(dir);
  write_text(dir, "not a directory");
  EXPECT_FALSE(socket_path("app", tmp.path()).ok());
}

TEST(SingleInstancePath, TheRuntimeDirectoryOnlyWhenItIsTheUsersOwnAndClosed) {
  TempDir tmp;
  const std::string private_path = tmp / ("single-instance-" + std::to_string(::getuid()) + "/app.sock");
  struct Case {
    std::string what;
    mode_t mode;
    bool other_owner;
    bool used;
  };
  const std::vector<Case> cases = {
      {"the user's own, mode 0700", 0700, false, true},
      {"shared with everybody, sticky (1777)", 01777, false, false},
      {"readable by others (0755)", 0755, false, false},
      {"open to the group (0770)", 0770, false, false},
      {"of another user", 0700, true, false},
  };
  for (const auto& c : cases) {
    if (c.other_owner && ::getuid() != 0) continue;  // only root can give a directory away
    TempDir run_root;
    std::string run = run_root / "run";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(run.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(run.c_str(), 12345, 12345), 0);
    }
    ScopedEnv env("XDG_RUNTIME_DIR", run);
    auto path = socket_path("app", tmp.path());
    ASSERT_TRUE(path.ok()) << c.what << ": " << path.error().message;
    EXPECT_EQ(*path, c.used ? run + "/app.single-instance.sock" : private_path) << c.what;
  }
}

TEST(SingleInstancePath, ATooLongRuntimePathMakesOneInstanceNotTwo) {
  TempDir tmp, deep_root;
  std::string deep = deep_root.path();
  while (deep.size() < sizeof(sockaddr_un::sun_path)) deep += "/" + std::string(20, 'd');
  std::filesystem::create_directories(deep);
  ::chmod(deep.c_str(), 0700);
  ScopedEnv env("XDG_RUNTIME_DIR", deep);
  auto path = socket_path("app", tmp.path());
  ASSERT_TRUE(path.ok()) << path.error().message;
  fw::async::Runtime runtime{fw::async::RuntimeOptions{.worker_threads = 2}};
  auto first = claim(*path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(first->first());
  auto second = claim(*path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_TRUE(second->handed_over()) << "the second launch finds the first";
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "app.sock";
  fw::async::Runtime runtime{fw::async::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(SingleInstanceTest, AFurtherClaimHandsItsLaunchToTheFirst) {
  std::promise<Launch> received;
  auto first = claim(path, Launch{{"ostrel"}, "/"}, runtime, [&](std::vector<std::string> args, std::string cwd) {
    received.set_value(Launch{std::move(args), std::move(cwd)});
  });
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(first->first());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only this user may hand launches over";

  Launch second{{"/opt/ostrel", "--at-login", "ostrel://open?path=/a b", "", "ünï\xff"}, "/home/u/some dir"};
  auto further = claim(path, second, runtime, [](auto, auto) { ADD_FAILURE() << "a further instance never listens"; });
  ASSERT_TRUE(further.ok()) << further.error().message;
  EXPECT_TRUE(further->handed_over());

  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  Launch launch = got.get();
  EXPECT_EQ(launch.cwd, second.cwd);
  ASSERT_EQ(launch.args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(launch.args.begin(), launch.args.begin() + 4),
            std::vector<std::string>(second.args.begin(), second.args.begin() + 4));
  EXPECT_EQ(launch.args[4], "ünï\xEF\xBF\xBD") << "a byte that is no UTF-8 arrives as U+FFFD";

  first->listener.reset();
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket goes with its listener";
}

TEST_F(SingleInstanceTest, AStaleSocketFromACrashedInstanceIsReplaced) {
  // What a crashed instance leaves: a socket file that nobody listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = test_support::unix_address(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::is_socket(path));

  auto claimed = claim(path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(claimed.ok()) << claimed.error().message;
  EXPECT_TRUE(claimed->first());
}

TEST_F(SingleInstanceTest, ATooLongSocketPathIsRefusedBeforeAnythingIsMade) {
  const std::string deep = dir / std::string(sizeof(sockaddr_un::sun_path), 'd');
  ASSERT_TRUE(std::filesystem::create_directory(deep));
  auto claimed = claim(deep + "/app.sock", Launch{{"ostrel"}, "/"}, runtime, {});
  ASSERT_FALSE(claimed.ok());
  EXPECT_NE(claimed.error().message.find("socket path too long"), std::string::npos) << claimed.error().message;
  EXPECT_TRUE(std::filesystem::is_empty(deep)) << "no lock file is left beside it";
}

TEST_F(SingleInstanceTest, SomethingElseAtThePathIsLeftAlone) {
  write_text(path, "precious");
  auto claimed = claim(path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {});
  ASSERT_FALSE(claimed.ok());
  EXPECT_EQ(fw::plugins::testing::slurp(path), "precious");
}

TEST_F(SingleInstanceTest, AStrangerOnTheSocketGetsNoAnswerAndChangesNothing) {
  std::promise<Launch> received;
  auto first = claim(path, Launch{{"ostrel"}, "/"}, runtime, [&](std::vector<std::string> args, std::string cwd) {
    received.set_value(Launch{std::move(args), std::move(cwd)});
  });
  ASSERT_TRUE(first.ok());
  for (std::string junk : {"not json\n", "{\"args\": [1], \"cwd\": \"/\"}\n", "{\"args\": []}\n"}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = test_support::unix_address(path);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    char buf[8];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "closed without an answer: " << junk;
    ::close(fd);
  }
  // Still serving.
  auto further = claim(path, Launch{{"x"}, "/tmp"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(further.ok());
  EXPECT_TRUE(further->handed_over());
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), (Launch{{"x"}, "/tmp"}));
}

TEST_F(SingleInstanceTest, AListenerThatEndsLeavesALaterInstancesSocketAlone) {
  auto old = claim(path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(old.ok() && old->first());
  // Its socket and instance lock are removed from under it (a cleaner of the
  // directory), and a later instance takes the path.
  std::filesystem::remove(path);
  std::filesystem::remove(instance_lock_path(path));
  std::promise<Launch> received;
  auto later = claim(path, Launch{{"ostrel"}, "/"}, runtime, [&](std::vector<std::string> args, std::string cwd) {
    received.set_value(Launch{std::move(args), std::move(cwd)});
  });
  ASSERT_TRUE(later.ok() && later->first());

  old->listener.reset();
  EXPECT_TRUE(std::filesystem::exists(path)) << "not the old listener's socket any more";
  auto further = claim(path, Launch{{"x"}, "/tmp"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(further.ok());
  ASSERT_TRUE(further->handed_over()) << "the later instance still hears further launches";
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), (Launch{{"x"}, "/tmp"}));
}

TEST_F(SingleInstanceTest, TheLockFileIsNeverFollowedThroughALink) {
  TempDir elsewhere;
  const std::string target = elsewhere / "victim";
  ASSERT_EQ(::symlink(target.c_str(), (path + ".lock").c_str()), 0);
  auto claimed = claim(path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {});
  EXPECT_FALSE(claimed.ok()) << "a link where the lock file belongs is refused";
  EXPECT_FALSE(std::filesystem::exists(target)) << "nothing is made at the link's target";
  EXPECT_FALSE(std::filesystem::exists(path)) << "and nobody listens";
}

// Something of another user listening on the socket: a child that binds the
// socket, becomes user 65534 and listens, so that the socket's peer is that
// user. It reports through `report` how many bytes it received, after answering
// as a first instance would.
TEST_F(SingleInstanceTest, ALaunchIsHandedOnlyToAListenerOfTheSameUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = test_support::unix_address(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    if (::listen(fd, 4) != 0) ::_exit(4);
    (void)::write(ready[1], "r", 1);
    int conn = ::accept(fd, nullptr, nullptr);
    long total = 0;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += n;
      if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) {
        (void)::send(conn, "ok\n", 3, MSG_NOSIGNAL);
        break;
      }
    }
    (void)::write(report[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the other user's listener is up";
  ::close(ready[0]);

  auto claimed = claim(path, Launch{{"ostrel", "ostrel://open?path=/secret"}, "/"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(claimed.ok()) << claimed.error().message;
  EXPECT_FALSE(claimed->handed_over());
  EXPECT_FALSE(claimed->first()) << "the path is held: this launch does not run as the app";
  ASSERT_TRUE(claimed->not_taken);
  EXPECT_NE(claimed->not_taken->find("another user"), std::string::npos) << *claimed->not_taken;
  long received = -1;
  EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "not a byte of the launch reached the other user";
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(SingleInstanceTest, ALaunchIsAnsweredAsSoonAsItHasArrivedBeforeTheAppActsOnIt) {
  // The app takes its time over a launch (10 000 links to route); the
  // launching process does not wait for that, nor does the next launch, and
  // the app still hears of them in the order they came.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex m;
  std::vector<std::size_t> heard;  // the number of arguments of each launch
  std::promise<void> all_heard;
  auto first = claim(path, Launch{{"ostrel"}, "/"}, runtime, [&](std::vector<std::string> args, std::string) {
    released.wait();
    std::lock_guard lock(m);
    heard.push_back(args.size());
    if (heard.size() == 2) all_heard.set_value();
  });
  ASSERT_TRUE(first.ok() && first->first());
  std::vector<std::string> links{"ostrel"};
  for (int i = 0; i < 10000; ++i) links.push_back("ostrel://open?path=/p" + std::to_string(i));
  auto further = claim(path, Launch{links, "/"}, runtime, {}, waits(5s));
  auto next = claim(path, Launch{{"ostrel", "next"}, "/"}, runtime, {}, waits(5s));
  release.set_value();
  ASSERT_TRUE(further.ok()) << further.error().message;
  EXPECT_TRUE(further->handed_over()) << further->not_taken.value_or("");
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_TRUE(next->handed_over()) << next->not_taken.value_or("");
  ASSERT_EQ(all_heard.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(m);
  EXPECT_EQ(heard, (std::vector<std::size_t>{10001u, 2u}));
}

TEST_F(SingleInstanceTest, ALaunchOverTheLimitIsNotTakenAndNotSent) {
  std::promise<std::vector<std::string>> heard;
  auto first = claim(path, Launch{{"ostrel"}, "/"}, runtime,
                     [&](std::vector<std::string> args, std::string) { heard.set_value(std::move(args)); });
  ASSERT_TRUE(first.ok() && first->first());
  // Eleven arguments of 100 000 bytes: over the limit, as large arguments are.
  std::vector<std::string> args{"ostrel"};
  for (int i = 0; i < 11; ++i) args.push_back(std::string(100000, 'a'));
  auto big = claim(path, Launch{args, "/"}, runtime, {});
  ASSERT_TRUE(big.ok()) << big.error().message;
  EXPECT_FALSE(big->handed_over());
  EXPECT_FALSE(big->first());
  ASSERT_TRUE(big->not_taken);
  EXPECT_NE(big->not_taken->find("too large"), std::string::npos) << *big->not_taken;
  // The next launch is the next one the first instance hears of.
  auto next = claim(path, Launch{{"ostrel", "small"}, "/"}, runtime, {});
  ASSERT_TRUE(next.ok() && next->handed_over());
  auto got = heard.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<std::string>{"ostrel", "small"}));
}

TEST_F(SingleInstanceTest, ALaunchThatIsNotTakenIsNotAHandOver) {
  // Something listens at the path and reads the launch, but does not answer
  // as a first instance does, or not within the launcher's wait: the launch
  // was not taken, and this process must not end as if it had been. A running
  // instance holds the instance lock; a listener that is not one of ours does
  // not, and is not taken over for it.
  struct Case {
    std::string answer;
    bool hold;     // keeps the connection open after answering
    bool running;  // holds the instance lock, as a running instance does
  };
  for (const Case& c : {Case{"", false, true}, Case{"no\n", false, true}, Case{"o", false, true},
                        Case{"", true, true}, Case{"o", true, true}, Case{"", false, false}}) {
    SCOPED_TRACE("answer \"" + c.answer + "\", held " + std::to_string(c.hold) + ", running " +
                 std::to_string(c.running));
    std::filesystem::remove(path);
    std::optional<InstanceLock> running;
    if (c.running) running.emplace(path);
    int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = test_support::unix_address(path);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    std::promise<void> done;
    std::thread peer([server, c, released = done.get_future()]() mutable {
      int fd = ::accept(server, nullptr, nullptr);
      char ch = 0;
      while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') {
      }
      (void)::send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      if (c.hold) released.wait();
      ::close(fd);
    });
    auto further = claim(path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {}, waits(200ms, 200ms));
    done.set_value();
    peer.join();
    ::close(server);
    ASSERT_TRUE(further.ok()) << further.error().message;
    EXPECT_FALSE(further->handed_over());
    EXPECT_FALSE(further->first());
    EXPECT_TRUE(further->not_taken);
  }
}

// The ways a first instance goes: it stops taking launches (the app decides
// to end), then its process ends (here: its listener goes). A launch that
// meets it on the way waits for it and then starts as the app.
TEST_F(SingleInstanceTest, ALaunchWaitsForAnInstanceOnItsWayOutAndStartsAsTheApp) {
  struct Case {
    std::string what;
    bool held_first;  // the launch may arrive while the app decides, and is dropped when it ends
  };
  for (const Case& c : {Case{"stopped before the launch", false}, Case{"held, then stopped", true}}) {
    SCOPED_TRACE(c.what);
    std::atomic<int> old_heard{0};
    auto old = claim(path, Launch{{"ostrel"}, "/"}, runtime, [&](auto, auto) { ++old_heard; });
    ASSERT_TRUE(old.ok() && old->first());
    if (c.held_first) {
      old->listener->hold();
    } else {
      old->listener->close();
    }
    std::promise<void> waiting;
    auto launch = std::async(std::launch::async, [&] {
      return claim(path, Launch{{"ostrel", "next"}, "/"}, runtime, [](auto, auto) {},
                   waits(kLaunchWait, 60s, [&] { waiting.set_value(); }));
    });
    old->listener->close();  // the app is bound to end
    ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready) << "the launch waits for the old one";
    EXPECT_EQ(launch.wait_for(0s), std::future_status::timeout) << "and does not start beside it";
    old->listener.reset();  // the old process ends
    auto next = launch.get();
    ASSERT_TRUE(next.ok()) << next.error().message;
    EXPECT_TRUE(next->first()) << next->not_taken.value_or("");
    EXPECT_EQ(old_heard.load(), 0);
    // And it is the app: it takes the next launch.
    auto further = claim(path, Launch{{"x"}, "/"}, runtime, {});
    ASSERT_TRUE(further.ok());
    EXPECT_TRUE(further->handed_over());
    next->listener.reset();
  }
}

TEST_F(SingleInstanceTest, AnInstanceThatDoesNotEndIsNeitherJoinedNorReplaced) {
  std::atomic<int> old_heard{0};
  auto old = claim(path, Launch{{"ostrel"}, "/"}, runtime, [&](auto, auto) { ++old_heard; });
  ASSERT_TRUE(old.ok() && old->first());
  old->listener->close();
  EXPECT_FALSE(std::filesystem::exists(path)) << "it no longer listens";
  auto launch = claim(path, Launch{{"ostrel"}, "/"}, runtime, {}, waits(kLaunchWait, 200ms));
  ASSERT_TRUE(launch.ok()) << launch.error().message;
  EXPECT_FALSE(launch->first());
  EXPECT_FALSE(launch->handed_over());
  ASSERT_TRUE(launch->not_taken);
  EXPECT_EQ(*launch->not_taken, "an instance of the app no longer takes launches and has not ended after 0.2 s");
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing listens beside the old one";
  old->listener.reset();
  EXPECT_EQ(old_heard.load(), 0);
}

TEST_F(SingleInstanceTest, LaunchesHeldWhileTheAppDecidesAreTakenWhenItGoesOn) {
  std::mutex m;
  std::vector<std::vector<std::string>> heard;
  std::promise<void> both;
  auto first = claim(path, Launch{{"ostrel"}, "/"}, runtime, [&](std::vector<std::string> args, std::string) {
    std::lock_guard lock(m);
    heard.push_back(args);
    if (heard.size() == 2) both.set_value();
  });
  ASSERT_TRUE(first.ok() && first->first());
  first->listener->hold();
  // Held, it is not answered: its launcher gives up when its wait is over.
  auto held = claim(path, Launch{{"ostrel", "held"}, "/"}, runtime, {}, waits(1s, 1s));
  ASSERT_TRUE(held.ok()) << held.error().message;
  ASSERT_TRUE(held->not_taken);
  EXPECT_EQ(*held->not_taken, "the running instance did not answer the launch in time");
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(heard.empty()) << "nothing is delivered while held";
  }
  // The app goes on: what was held is delivered, and launches are taken again.
  first->listener->release();
  auto next = claim(path, Launch{{"ostrel", "next"}, "/"}, runtime, {});
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->handed_over()) << next->not_taken.value_or("");
  ASSERT_EQ(both.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(m);
  // Sorted: a machine busy enough may read the held launch only after the
  // release, when it is taken as any other.
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"ostrel", "held"}, {"ostrel", "next"}}));
}

TEST(SingleInstanceSilence, ASilentConnectionIsDroppedAfterTenSeconds) {
  TempDir dir;
  std::string path = dir / "app.sock";
  auto clock = std::make_shared<fw::async::ManualClock>();
  fw::async::Runtime runtime{fw::async::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  auto first = claim(path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(first.ok() && first->first());

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = test_support::unix_address(path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the first instance waits for the line";
  clock->advance(9s);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "still open before the limit";
  clock->advance(1s);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "closed once the limit has passed";
  ::close(fd);

  // The first instance still takes launches.
  auto further = claim(path, Launch{{"x"}, "/"}, runtime, {});
  ASSERT_TRUE(further.ok());
  EXPECT_TRUE(further->handed_over());
  first->listener.reset();
}

TEST(SingleInstanceSilence, SilentConnectionsAreBoundedInNumber) {
  TempDir dir;
  std::string path = dir / "app.sock";
  auto clock = std::make_shared<fw::async::ManualClock>();
  fw::async::Runtime runtime{fw::async::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  auto first = claim(path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(first.ok() && first->first());

  auto connect_silently = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = test_support::unix_address(path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // Connections are taken in the order they came: the first ones are served
  // (and wait for their line), those beyond the limit are closed at once.
  std::vector<int> served, beyond;
  for (std::size_t i = 0; i < kMaxConnections; ++i) served.push_back(connect_silently());
  for (int i = 0; i < 4; ++i) beyond.push_back(connect_silently());
  for (int fd : beyond) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "closed without waiting for the silence limit";
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  }
  for (int fd : served) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "still waiting for its line";
  }
  ASSERT_TRUE(clock->wait_for_sleepers(kMaxConnections));

  // Once the silent ones have had their time, launches are taken again.
  clock->advance(kLaunchWait);
  for (int fd : served) {
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  }
  auto further = claim(path, Launch{{"x"}, "/"}, runtime, {});
  ASSERT_TRUE(further.ok());
  EXPECT_TRUE(further->handed_over());
  for (int fd : served) ::close(fd);
  for (int fd : beyond) ::close(fd);
  first->listener.reset();
}

// ---- across processes ----

// The probe program: "probe <socket> [args...]" (single_instance_probe.cpp).
std::unique_ptr<ChildProcess> start_probe(const std::vector<std::string>& args, const std::string& cwd) {
  return std::make_unique<ChildProcess>(SINGLE_INSTANCE_PROBE, args, ChildProcess::Options{.cwd = cwd, .environment = std::nullopt});
}

TEST(SingleInstanceProcesses, FurtherLaunchesHandOverAndExitZero) {
  TempDir dir, elsewhere;
  std::string path = dir / "app.sock";
  auto first = start_probe({path, "--first"}, dir.path());
  ASSERT_EQ(first->read_line(), "listening");

  auto second = start_probe({path, "ostrel://open?path=/inbox", "two words"}, elsewhere.path());
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_EQ(second->read_line(), "") << "a further instance shows nothing";
  auto got = nlohmann::json::parse(first->read_line());
  EXPECT_EQ(got["cwd"], elsewhere.path());
  EXPECT_EQ(got["args"], nlohmann::json({SINGLE_INSTANCE_PROBE, path, "ostrel://open?path=/inbox", "two words"}));

  auto third = start_probe({path, "--at-login"}, "/");
  EXPECT_EQ(third->wait_exit(), 0);
  got = nlohmann::json::parse(first->read_line());
  EXPECT_EQ(got["args"].back(), "--at-login");
  EXPECT_EQ(got["cwd"], "/");

  // The first instance crashes: its socket stays behind, the next launch is first.
  ::kill(first->pid(), SIGKILL);
  EXPECT_EQ(first->wait_exit(), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::is_socket(path));
  auto next = start_probe({path}, dir.path());
  EXPECT_EQ(next->read_line(), "listening");
  next->close_input();  // ends it
  EXPECT_EQ(next->wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SingleInstanceProcesses, LaunchesAtTheSameMomentElectExactlyOneFirst) {
  TempDir dir;
  std::string path = dir / "app.sock";
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < 6; ++i) children.push_back(start_probe({path, "n" + std::to_string(i)}, dir.path()));
  int listening = 0;
  ChildProcess* first = nullptr;
  for (auto& c : children) {
    // A further instance closes its output when it ends; the first says "listening".
    if (c->read_line() == "listening") {
      ++listening;
      first = c.get();
    }
  }
  ASSERT_EQ(listening, 1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(first->read_line().empty()) << "hand-over " << i;
  for (auto& c : children) c->close_input();
  for (auto& c : children) EXPECT_EQ(c->wait_exit(), 0);
}

}  // namespace
}  // namespace fw::plugins::single_instance
