// One instance per user: the socket's place, hand-over inside one process and
// across real processes, and recovery from a crashed instance.
#include "framework/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/framework/plugins/test_support.hpp"

extern char** environ;

namespace fw::plugins::single_instance {
namespace {

using fw::plugins::testing::ScopedEnv;
using fw::plugins::testing::TempDir;
using fw::plugins::testing::write_text;
using namespace std::chrono_literals;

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
  EXPECT_FALSE(further->first());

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
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::is_socket(path));

  auto claimed = claim(path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(claimed.ok()) << claimed.error().message;
  EXPECT_TRUE(claimed->first());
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
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    char buf[8];
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "closed without an answer: " << junk;
    ::close(fd);
  }
  // Still serving.
  auto further = claim(path, Launch{{"x"}, "/tmp"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(further.ok());
  EXPECT_FALSE(further->first());
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), (Launch{{"x"}, "/tmp"}));
}

TEST_F(SingleInstanceTest, AListenerThatEndsLeavesALaterInstancesSocketAlone) {
  auto old = claim(path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(old.ok() && old->first());
  // Its socket file is removed from under it, and a later instance takes the path.
  std::filesystem::remove(path);
  std::promise<Launch> received;
  auto later = claim(path, Launch{{"ostrel"}, "/"}, runtime, [&](std::vector<std::string> args, std::string cwd) {
    received.set_value(Launch{std::move(args), std::move(cwd)});
  });
  ASSERT_TRUE(later.ok() && later->first());

  old->listener.reset();
  EXPECT_TRUE(std::filesystem::exists(path)) << "not the old listener's socket any more";
  auto further = claim(path, Launch{{"x"}, "/tmp"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(further.ok());
  ASSERT_FALSE(further->first()) << "the later instance still hears further launches";
  auto got = received.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), (Launch{{"x"}, "/tmp"}));
}

TEST_F(SingleInstanceTest, ALaunchThatIsNotTakenIsAnErrorNotAHandOver) {
  // Something listens at the path and reads the launch, but does not answer
  // as a first instance does: the launch was not taken, and this process must
  // not end as if it had been.
  for (std::string answer : {std::string(), std::string("no\n"), std::string("o")}) {
    std::filesystem::remove(path);
    int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    std::thread peer([server, answer] {
      int fd = ::accept(server, nullptr, nullptr);
      char c = 0;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
      }
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
    auto further = claim(path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {});
    peer.join();
    ::close(server);
    EXPECT_FALSE(further.ok()) << "answer \"" << answer << "\"";
  }
}

TEST(SingleInstanceSilence, ASilentConnectionIsDroppedAfterTenSeconds) {
  TempDir dir;
  std::string path = dir / "app.sock";
  auto clock = std::make_shared<fw::async::ManualClock>();
  fw::async::Runtime runtime{fw::async::RuntimeOptions{.worker_threads = 2, .clock = clock}};
  auto first = claim(path, Launch{{"ostrel"}, "/"}, runtime, [](auto, auto) {});
  ASSERT_TRUE(first.ok() && first->first());

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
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
  EXPECT_FALSE(further->first());
  first->listener.reset();
}

// ---- across processes ----

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

Child start_probe(const std::vector<std::string>& args, const std::string& cwd) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  std::string probe = SINGLE_INSTANCE_PROBE;
  argv.push_back(probe.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  int err = posix_spawn(&c.pid, probe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (err != 0) throw std::runtime_error("spawn");
  c.in = in_pipe[1];
  c.out = out_pipe[0];
  return c;
}

// One line of the child's output; empty on end of output or after `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit = 30s) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return line;
    if (::read(fd, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line += c;
  }
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SingleInstanceProcesses, FurtherLaunchesHandOverAndExitZero) {
  TempDir dir, elsewhere;
  std::string path = dir / "app.sock";
  Child first = start_probe({path, "--first"}, dir.path());
  ASSERT_EQ(read_line(first.out), "listening");

  Child second = start_probe({path, "ostrel://open?path=/inbox", "two words"}, elsewhere.path());
  EXPECT_EQ(wait_exit(second.pid), 0);
  EXPECT_EQ(read_line(second.out), "") << "a further instance shows nothing";
  auto got = nlohmann::json::parse(read_line(first.out));
  EXPECT_EQ(got["cwd"], elsewhere.path());
  EXPECT_EQ(got["args"], nlohmann::json({SINGLE_INSTANCE_PROBE, path, "ostrel://open?path=/inbox", "two words"}));

  Child third = start_probe({path, "--at-login"}, "/");
  EXPECT_EQ(wait_exit(third.pid), 0);
  got = nlohmann::json::parse(read_line(first.out));
  EXPECT_EQ(got["args"].back(), "--at-login");
  EXPECT_EQ(got["cwd"], "/");

  // The first instance crashes: its socket stays behind, the next launch is first.
  ::kill(first.pid, SIGKILL);
  EXPECT_EQ(wait_exit(first.pid), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::is_socket(path));
  Child next = start_probe({path}, dir.path());
  EXPECT_EQ(read_line(next.out), "listening");
  ::close(next.in);  // ends it
  EXPECT_EQ(wait_exit(next.pid), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  for (Child* c : {&first, &second, &third, &next}) {
    ::close(c->out);
    if (c != &next) ::close(c->in);
  }
}

TEST(SingleInstanceProcesses, LaunchesAtTheSameMomentElectExactlyOneFirst) {
  TempDir dir;
  std::string path = dir / "app.sock";
  std::vector<Child> children;
  for (int i = 0; i < 6; ++i) children.push_back(start_probe({path, "n" + std::to_string(i)}, dir.path()));
  int listening = 0;
  Child* first = nullptr;
  for (auto& c : children) {
    // A further instance closes its output when it ends; the first says "listening".
    if (read_line(c.out, 30s) == "listening") {
      ++listening;
      first = &c;
    }
  }
  ASSERT_EQ(listening, 1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(read_line(first->out).empty()) << "hand-over " << i;
  for (auto& c : children) ::close(c.in);
  for (auto& c : children) {
    EXPECT_EQ(wait_exit(c.pid), 0);
    ::close(c.out);
  }
}

}  // namespace
}  // namespace fw::plugins::single_instance
