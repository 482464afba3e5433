#include "src/connect/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/core/child_descriptors.hpp"

extern char** environ;

namespace ostrel::connect {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Pipe {
  OwnedFd read, write;
};

fw::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fw::make_error(os_error_text(errno));
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// The app's environment with PATH replaced.
std::vector<std::string> child_environment(const std::string& path) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("PATH=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("PATH=" + path);
  return env;
}

// A child's standard input that the app writes to is one end of a socket
// pair rather than a pipe: a send to a child that has gone away is then an
// error value (the send asks for no SIGPIPE), never a signal that would end
// the app.
fw::Result<Pipe> make_input_channel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fw::make_error(os_error_text(errno));
  ::shutdown(fds[0], SHUT_WR);  // the child's end only reads
  ::shutdown(fds[1], SHUT_RD);  // the app's end only writes
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A program is given C strings, which end at the first NUL: a text holding one
// would reach the child cut short, as another program, argument or PATH than
// the one built here, so it is refused before anything starts.
fw::Result<void> refuse_nul(const Command& command) {
  if (holds_nul(command.program))
    return fw::make_error("the program path holds a NUL character, which a program cannot be started with");
  for (const auto& a : command.args)
    if (holds_nul(a)) return fw::make_error("an argument holds a NUL character, which a program's arguments cannot carry");
  if (holds_nul(command.path))
    return fw::make_error("the environment holds a NUL character, which a program's environment cannot carry");
  return {};
}

}  // namespace

fw::Result<Child> start_child(const Command& command, bool pipe_stdin, bool own_process_group) {
  if (auto sound = refuse_nul(command); !sound) return sound.error();
  std::optional<Pipe> in;
  if (pipe_stdin) {
    auto p = make_input_channel();
    if (!p) return p.error();
    in.emplace(std::move(*p));
  }
  auto out = make_pipe();
  if (!out) return out.error();
  auto err = make_pipe();
  if (!err) return err.error();
  // The app reads without blocking: what a pipe holds is taken at once, and
  // only an empty pipe waits for the reactor.
  for (int fd : {out->read.get(), err->read.get()}) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return fw::make_error(os_error_text(errno));
  }

  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = child_environment(command.path);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) return fw::make_error(os_error_text(e));
  if (int e = ::posix_spawnattr_init(&attr); e != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return fw::make_error(os_error_text(e));
  }
  int error = 0;
  auto step = [&](int e) {
    if (error == 0) error = e;
  };
  if (in) {
    step(::posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0));
  } else {
    step(::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
  }
  step(::posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1));
  step(::posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2));
  step(fw::close_other_descriptors(&actions));
  if (own_process_group) step(::posix_spawnattr_setpgroup(&attr, 0));
  step(fw::start_with_default_signals(&attr, own_process_group ? POSIX_SPAWN_SETPGROUP : 0));
  pid_t pid = 0;
  if (error == 0) error = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (error != 0) return fw::make_error(os_error_text(error));

  Child child;
  child.pid = pid;
  if (in) child.in = std::move(in->write);
  child.out = std::move(out->read);
  child.err = std::move(err->read);
  return child;
}

namespace {

// Reaps a child that has exited: answers its raw wait status.
fw::Result<int> reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fw::make_error(os_error_text(errno));
  return status;
}

// Whether the child has exited, left unreaped: 0 once it has, EAGAIN while it
// runs (asked without blocking), or the error number.
int exited_yet(pid_t pid, bool block) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  return info.si_pid == 0 ? EAGAIN : 0;
}

// Waits until the child has exited, without reaping it, so that its process id
// (and with it its process group id) cannot be taken by another process yet.
// Where the system gives a descriptor of the process, which becomes readable
// when it ends, the wait holds no worker; where it does not (no such call, or
// the call refused), a thread of the blocking pool waits instead. Answers 0 or
// the error number.
asio::awaitable<int> wait_exited(pid_t pid) {
#ifdef SYS_pidfd_open
  int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process >= 0) {
    stream_descriptor watch(co_await asio::this_coro::executor, process);
    for (;;) {
      auto [waited] = co_await watch.async_wait(stream_descriptor::wait_read, kNoThrow);
      if (waited) co_return EINTR;
      // The reactor can hand a wait a readiness that was not the exit (a
      // descriptor's pending events outliving it into a new registration);
      // a reap after such a wake-up would block the worker. Only the kernel's
      // word that the child has exited ends the wait.
      int exited = exited_yet(pid, false);
      if (exited != EAGAIN) co_return exited;
    }
  }
#endif
  auto waiting = run_blocking_here([pid] { return exited_yet(pid, true); });
  auto joined = co_await std::move(waiting);
  if (!joined) co_return EINTR;
  co_return joined.value();
}

}  // namespace

ChildReaper::~ChildReaper() {
  if (pid_ <= 0) return;
  asio::co_spawn(
      executor_,
      [pid = pid_]() -> asio::awaitable<void> {
        if (co_await wait_exited(pid) == 0) (void)reap(pid);
      },
      asio::detached);
}

asio::awaitable<fw::Result<int>> ChildReaper::wait(std::function<void()> exited) {
  if (int e = co_await wait_exited(pid_); e != 0) co_return fw::make_error(os_error_text(e));
  if (exited) exited();
  co_return reap(std::exchange(pid_, 0));
}

asio::awaitable<std::size_t> read_chunk(stream_descriptor& pipe, asio::mutable_buffer buffer, unsigned& streak) {
  for (;;) {
    if (++streak % 16 == 0) {
      auto executor = co_await asio::this_coro::executor;
      auto yielded = asio::post(executor, kNoThrow);
      co_await std::move(yielded);
    }
    ssize_t n = ::read(pipe.native_handle(), buffer.data(), buffer.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return 0;
    streak = 0;
    auto [waited] = co_await pipe.async_wait(stream_descriptor::wait_read, kNoThrow);
    if (waited) co_return 0;
  }
}

void append_tail(std::string& out, std::string_view data, std::size_t keep) {
  if (data.size() >= keep) {
    out.assign(data.substr(data.size() - keep));
    return;
  }
  out.append(data);
  if (out.size() > 2 * keep) trim_to_tail(out, keep);
}

void trim_to_tail(std::string& out, std::size_t keep) {
  if (out.size() > keep) out.erase(0, out.size() - keep);
}

asio::awaitable<void> read_to_end(stream_descriptor& pipe, std::string& out, std::size_t keep) {
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kNoThrow);
    if (ec || n == 0) break;
    append_tail(out, std::string_view(buffer.data(), n), keep);
  }
  trim_to_tail(out, keep);
}

std::string os_error_text(int error) { return std::system_category().message(error); }

}  // namespace ostrel::connect
