// The app as a process: the termination signals end it the way Quit does, and
// a broken pipe on its standard error does not end it, while the children it
// starts get every signal at its default.
#include "src/main/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include "app_fixture.hpp"
#include "framework/async/runtime.hpp"
#include "framework/plugins/opener.hpp"
#include "src/connect/child_process.hpp"

namespace {

using testing_app::AppFixture;
using testing_app::read_file;

// Records the exit events of the run, in order, and tells when the loop ended.
class ExitRecorder : public fw::Plugin {
 public:
  std::string name() const override { return "exit-recorder"; }
  void on_run_event(const fw::App&, const fw::RunEvent& event) override {
    std::lock_guard lock(mutex_);
    if (event.as<fw::RunEvent::ExitRequested>()) seen_.push_back("exit requested");
    if (const auto* exit = event.as<fw::RunEvent::Exit>()) {
      seen_.push_back("exit " + std::to_string(exit->code));
      ended_.set_value();
    }
  }
  std::future<void> ended() { return ended_.get_future(); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::promise<void> ended_;
};

class TerminationSignal : public AppFixture {
 protected:
  void ends_the_loop_as_quit_does(int signal) {
    auto recorder = std::make_shared<ExitRecorder>();
    plugins_ = {ostrel::window_state_plugin(), recorder};
    auto ended = recorder->ended();
    start();
    ostrel::quit_on_termination_signals(app());
    const auto state_file = data_dir() / ".window-state.json";
    ASSERT_FALSE(std::filesystem::exists(state_file));

    ASSERT_EQ(::kill(::getpid(), signal), 0);
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(recorder->seen(), (std::vector<std::string>{"exit requested", "exit 0"}));
    const auto saved = nlohmann::json::parse(read_file(state_file), nullptr, false);
    EXPECT_TRUE(saved.is_object() && saved.contains("main")) << saved.dump();

    // A second signal is not waited for: should the loop hang, it ends the
    // process at once.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
};

TEST_F(TerminationSignal, TermEndsTheLoopAsQuitDoesWithTheWindowStateSaved) { ends_the_loop_as_quit_does(SIGTERM); }
TEST_F(TerminationSignal, IntEndsTheLoopAsQuitDoesWithTheWindowStateSaved) { ends_the_loop_as_quit_does(SIGINT); }

// What /proc says of a process's signals: the masks of blocked and ignored ones.
struct SignalMasks {
  std::string blocked, ignored;
};

SignalMasks masks_in(const std::string& status) {
  SignalMasks out;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SigBlk:", 0) == 0) out.blocked = line.substr(line.find_first_not_of(" \t", 7));
    if (line.rfind("SigIgn:", 0) == 0) out.ignored = line.substr(line.find_first_not_of(" \t", 7));
  }
  return out;
}

// Whether the hexadecimal mask has the bit of `signal`.
bool has_signal(const std::string& mask, int signal) {
  if (mask.empty()) return true;  // unreadable: counts against the child
  const unsigned long long bits = std::stoull(mask, nullptr, 16);
  return (bits >> (signal - 1)) & 1;
}

class BrokenPipes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before_), 0);
    dir_ = std::filesystem::temp_directory_path() / ("ostrel-signals-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ::sigaction(SIGPIPE, &before_, nullptr);
    std::filesystem::remove_all(dir_);
  }

  // What a child started by the system opener's launcher writes to a FIFO: its
  // own /proc status. The FIFO gates the read; the poll's limit only guards
  // against a child that never comes.
  std::string status_of_detached_child() {
    const auto fifo = dir_ / "status";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto started = fw::plugins::opener::spawn_detached({"/bin/sh", "-c", "exec cat /proc/self/status > '" + fifo.string() + "'"});
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 && (p.revents & POLLHUP)) break;
    }
    ::close(fd);
    return out;
  }

  struct sigaction before_ {};
  std::filesystem::path dir_;
};

TEST_F(BrokenPipes, AWriteWithoutAReaderFailsInsteadOfEndingTheProcess) {
  ostrel::ignore_broken_pipes();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "ostrel: a line\n", 15), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST_F(BrokenPipes, ChildrenStartWithEverySignalAtItsDefaultAndNoneBlocked) {
  ostrel::ignore_broken_pipes();
  // Blocked here, as a thread of the app may have it: no child inherits that.
  sigset_t term, previous;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previous), 0);

  // The host program's and the scripts' children.
  const std::string script_status = fw::async::runtime().block_on([]() -> boost::asio::awaitable<std::string> {
    auto script = ostrel::connect::run_shell_script("cat /proc/self/status");
    auto ran = co_await std::move(script);
    co_return ran ? *ran : "the script failed: " + ran.error().message;
  });
  // The system opener's.
  const std::string detached = status_of_detached_child();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  for (const auto& [who, status] : {std::pair<std::string, std::string>{"script", script_status}, {"opener", detached}}) {
    const auto masks = masks_in(status);
    EXPECT_FALSE(has_signal(masks.ignored, SIGPIPE)) << who << ": " << masks.ignored;
    EXPECT_EQ(masks.blocked, "0000000000000000") << who;
  }
}

}  // namespace
