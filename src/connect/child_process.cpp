#include "src/connect/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "context/build_constants.hpp"
#include "framework/async/runtime.hpp"
#include "framework/core/child_descriptors.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace ostrel::connect {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// How much of a child's standard output one read takes.
constexpr std::size_t kOutputChunk = 1 << 16;

std::string os_error_text(int error) { return std::system_category().message(error); }

// Closes a descriptor when it goes out of scope, unless released.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  OwnedFd read, write;
};

fw::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fw::make_error(os_error_text(errno));
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// A started child and the app's ends of its pipes.
struct Child {
  pid_t pid = 0;
  OwnedFd in, out, err;
};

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

fw::Result<Child> start_child(const Command& command, bool pipe_stdin, bool own_process_group) {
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
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    step(::posix_spawnattr_setpgroup(&attr, 0));
  }
  step(::posix_spawnattr_setsigdefault(&attr, &defaults));
  step(::posix_spawnattr_setsigmask(&attr, &none));
  step(::posix_spawnattr_setflags(&attr, flags));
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

// Waits until the child has exited, without reaping it, so that its process id
// (and with it its process group id) cannot be taken by another process yet.
// The wait holds no worker: a descriptor of the process becomes readable when
// it ends. Only when no such descriptor can be had does a thread of the
// blocking pool wait instead. Answers 0 or the error number.
asio::awaitable<int> wait_exited(pid_t pid) {
  int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process >= 0) {
    stream_descriptor watch(co_await asio::this_coro::executor, process);
    auto [waited] = co_await watch.async_wait(stream_descriptor::wait_read, kNoThrow);
    co_return waited ? EINTR : 0;
  }
  auto waiting = run_blocking_here([pid] {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
  });
  auto joined = co_await std::move(waiting);
  if (!joined) co_return EINTR;
  co_return joined.value();
}

// Owns a started child until it is reaped; every way of running a child waits
// for it here. A run that ends on another path (a failed write of a script, an
// aborted task) leaves the child to be reaped in the background whenever it exits.
class ChildReaper {
 public:
  ChildReaper(asio::any_io_executor executor, pid_t pid) : executor_(std::move(executor)), pid_(pid) {}
  ~ChildReaper() {
    if (pid_ <= 0) return;
    asio::co_spawn(
        executor_,
        [pid = pid_]() -> asio::awaitable<void> {
          if (co_await wait_exited(pid) == 0) (void)reap(pid);
        },
        asio::detached);
  }
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Waits for the exit; `exited` runs while the child is still unreaped, then
  // it is reaped. Answers its raw wait status.
  asio::awaitable<fw::Result<int>> wait(std::function<void()> exited = {}) {
    if (int e = co_await wait_exited(pid_); e != 0) co_return fw::make_error(os_error_text(e));
    if (exited) exited();
    co_return reap(std::exchange(pid_, 0));
  }

 private:
  asio::any_io_executor executor_;
  pid_t pid_;
};

// One read of at most the buffer's size from a pipe: what the pipe holds is
// taken at once, without a round trip through the reactor, and only an empty
// pipe waits for readiness. Every few reads in a row the task lets its other
// reader run, so a child that writes one stream without pause cannot hold the
// other back. Answers 0 at the end of the stream or on an error.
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

// Reads a pipe to its end into `out`.
asio::awaitable<void> read_to_end(stream_descriptor& pipe, std::string& out) {
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kNoThrow);
    if (ec || n == 0) break;
    out.append(buffer.data(), n);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `text[at]` of valid UTF-8, and its length.
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t& length) {
  auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) {
    length = 1;
    return b;
  }
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t c = b & (0x3F >> extra);
  length = 1;
  for (int i = 0; i < extra && at + length < text.size(); ++i, ++length)
    c = (c << 6) | (static_cast<unsigned char>(text[at + length]) & 0x3F);
  return c;
}

// Whether `text` (valid UTF-8) holds nothing but white space.
bool is_blank(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += n) {
    if (!white_space_at(text, at, &n)) return false;
  }
  return true;
}

// What a failure text can be taken from of the standard-output log. The
// failure text is the last three lines of the log and standard error, trimmed
// as a whole, so no line before the third-last line that holds more than white
// space can ever reach it: the log keeps the lines from there on only, and a
// long run holds a few lines rather than all it printed.
class OutputTail {
 public:
  void add(std::string_view line) {
    bool blank = is_blank(line);
    lines_.push_back({std::string(line), blank});
    if (!blank) ++filled_;
    while (filled_ > 3 || (!lines_.empty() && lines_.front().blank && filled_ == 3)) {
      if (!lines_.front().blank) {
        --filled_;
        dropped_ = true;
      }
      lines_.pop_front();
    }
  }

  // The same for every line of `text`, whose lines each end with a line feed:
  // only the lines from the third-last with more than white space on are
  // looked at one by one, so a long stretch of output costs one scan back.
  void add_lines(std::string_view text) {
    std::size_t start = text.size();
    int found = 0;
    while (start > 0 && found < 3) {
      std::size_t line_end = start - 1;  // its line feed
      std::size_t before = line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
      std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
      if (!is_blank(text.substr(begin, line_end - begin))) ++found;
      start = begin;
    }
    if (found == 3) {
      // Everything before goes: lines with more than white space were dropped
      // when the log or that part of `text` held any.
      if (filled_ > 0 || !is_blank(text.substr(0, start))) dropped_ = true;
      lines_.clear();
      filled_ = 0;
      text.remove_prefix(start);
    }
    for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n')) {
      std::string_view line = text.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      add(line);
      text.remove_prefix(nl + 1);
    }
  }

  // The failure text with standard error (carriage returns already made line feeds).
  std::string failure_text(const std::string& errors) const {
    std::string all;
    for (const auto& l : lines_) {
      all += l.text;
      all += '\n';
    }
    all += errors;
    // Only the whole output's start is trimmed: once a line with more than
    // white space was dropped, the first kept line stood in the middle and
    // keeps its leading white space. Blank lines dropped before it change nothing.
    std::string trimmed = dropped_ ? trim_trailing(all) : trim_white_space(all);
    std::string text;
    auto lines = last_lines(trimmed, 3);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += '\n';
      text += lines[i];
    }
    return text;
  }

 private:
  static std::string trim_trailing(std::string_view text) {
    std::size_t end = 0, n = 0;
    for (std::size_t at = 0; at < text.size(); at += n) {
      if (!white_space_at(text, at, &n)) end = at + n;
    }
    return std::string(text.substr(0, end));
  }

  struct Line {
    std::string text;
    bool blank;
  };
  std::deque<Line> lines_;
  int filled_ = 0;  // lines in `lines_` with more than white space
  bool dropped_ = false;  // whether a line with more than white space was dropped
};

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII, eight bytes at a time: the common case of program output.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + extra >= n) return false;  // cut short
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k <= extra; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += extra + 1;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return util::to_valid_utf8(bytes);
}

bool white_space_at(std::string_view text, std::size_t at, std::size_t* length) {
  std::size_t n = 0;
  char32_t c = code_point_at(text, at, n);
  if (length) *length = n;
  return is_white_space(c);
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t n = 0;
  while (begin < text.size() && white_space_at(text, begin, &n)) begin += n;
  std::size_t end = begin;
  // Walk forward, remembering where the last non-space character ended.
  for (std::size_t at = begin; at < text.size(); at += n) {
    if (!white_space_at(text, at, &n)) end = at + n;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return {};
  std::string_view text(home);
  if (!is_valid_utf8(text)) return {};
  return std::string(text);
}

Command host_command() {
  Command c;
  c.program = (std::filesystem::path(home_dir()) / ".local/bin/ostrelhost").string();
  c.path = std::string(context::child_path());
  return c;
}

Command host_command_for_profile(const std::optional<std::string>& profile) {
  Command c = host_command();
  c.arg("--profile").arg(profile.value_or("default"));
  return c;
}

asio::awaitable<RunResult<std::string>> run_shell_script(std::string script) {
  Command sh{"/bin/sh", {"-s"}, std::string(context::child_path())};
  auto executor = co_await asio::this_coro::executor;
  auto started = start_child(sh, true, false);
  if (!started) co_return started.error();
  Child child = std::move(*started);
  ChildReaper reaper(executor, child.pid);
  asio::local::stream_protocol::socket in(executor);
  boost::system::error_code assigned;
  in.assign(asio::local::stream_protocol(), child.in.get(), assigned);
  // The shell then sees the end of its input at once and runs nothing.
  if (assigned) co_return fw::make_error(assigned.message());
  (void)child.in.release();
  stream_descriptor out(executor, child.out.release());
  stream_descriptor err(executor, child.err.release());

  // The script goes in while its output comes out, so that a script that
  // fills a pipe before reading all of its input cannot stall the run.
  std::string input = "{\n" + script + "\n}\n";
  boost::system::error_code write_error;
  auto feed = [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(in, asio::buffer(input), kNoThrow);
    (void)n;
    boost::system::error_code ignored;
    in.shutdown(asio::local::stream_protocol::socket::shutdown_send, ignored);
    in.close(ignored);
    if (ec) {
      write_error = ec;
      // The run ends here; the child is left to run on its own.
      out.cancel(ignored);
      err.cancel(ignored);
    }
  };
  std::string out_bytes, err_bytes;
  auto feeding = feed();
  auto reading_out = read_to_end(out, out_bytes);
  auto reading_err = read_to_end(err, err_bytes);
  auto all = std::move(feeding) && std::move(reading_out) && std::move(reading_err);
  co_await std::move(all);
  if (write_error) co_return fw::make_error(write_error.message());
  auto exited = reaper.wait();
  auto status = co_await std::move(exited);
  if (!status) co_return status.error();

  std::string text = decode_utf8_lossy(out_bytes) + decode_utf8_lossy(err_bytes);
  if (*status == 0) co_return text;
  co_return fw::make_error(trim_white_space(text));
}

asio::awaitable<RunResult<void>> run_streaming(Command command, Running& running, PercentHandler on_percent,
                                               LineHandler on_line) {
  auto executor = co_await asio::this_coro::executor;
  auto started = start_child(command, false, true);
  if (!started) co_return started.error();
  Child child = std::move(*started);
  ChildReaper reaper(executor, child.pid);
  {
    std::lock_guard lock(running.pid_lock);
    running.pid = static_cast<std::uint32_t>(child.pid);
  }
  stream_descriptor out(executor, child.out.release());
  stream_descriptor err(executor, child.err.release());

  // A larger pipe lets a fast writer run ahead of the reader instead of
  // waking it for every few kilobytes; a failure keeps the default size.
  (void)::fcntl(out.native_handle(), F_SETPIPE_SZ, 1 << 20);
  OutputTail output_log;
  std::string error_bytes;

  // Standard output line by line. A line that is not valid UTF-8 ends the
  // watching: neither it nor any later line reaches the handler or the log.
  // The pipe is still drained to its end, so a child that keeps writing can
  // never block on a full pipe. The output is read in large chunks and handled
  // a stretch of whole lines at a time: one search for each line end, one
  // validation of the whole stretch, and the watcher gets views into the chunk.
  bool watching = true;
  auto deliver_lines = [&](std::string_view text) {  // whole lines, each ending with "\n"
    if (!is_valid_utf8(text)) {
      // A line feed never occurs inside a character: the lines before the
      // first undecodable one are sound.
      std::size_t sound = 0;
      for (auto nl = text.find('\n'); is_valid_utf8(text.substr(sound, nl - sound)); nl = text.find('\n', sound))
        sound = nl + 1;
      text = text.substr(0, sound);
      watching = false;
    }
    for (std::string_view rest = text; !rest.empty();) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(line);
      rest.remove_prefix(nl + 1);
    }
    output_log.add_lines(text);
  };
  auto read_lines = [&]() -> asio::awaitable<void> {
    std::vector<char> buffer(kOutputChunk);
    std::string pending;  // the start of a line that a chunk cut
    unsigned streak = 0;
    for (;;) {
      auto reading = read_chunk(out, asio::buffer(buffer), streak);
      std::size_t n = co_await std::move(reading);
      if (n == 0) break;
      if (!watching) continue;
      std::string_view chunk(buffer.data(), n);
      auto last = chunk.rfind('\n');
      if (last == std::string_view::npos) {
        pending.append(chunk);
        continue;
      }
      if (!pending.empty()) {
        auto first = chunk.find('\n');
        pending.append(chunk.substr(0, first + 1));
        deliver_lines(pending);
        pending.clear();
        chunk.remove_prefix(first + 1);
        last -= first + 1;
      }
      if (watching) deliver_lines(chunk.substr(0, last + 1));
      if (watching) pending.assign(chunk.substr(last + 1));
    }
    if (watching && !pending.empty()) {
      pending.push_back('\n');
      deliver_lines(pending);
    }
  };
  // Standard error in chunks of at most 4096 bytes, each searched for a figure.
  auto read_chunks = [&]() -> asio::awaitable<void> {
    std::array<char, 4096> buffer;
    unsigned streak = 0;
    for (;;) {
      auto reading = read_chunk(err, asio::buffer(buffer), streak);
      std::size_t n = co_await std::move(reading);
      if (n == 0) break;
      std::string_view chunk(buffer.data(), n);
      // Replacing undecodable bytes can neither make nor unmake a digit, a dot
      // or a "%", so the figure is read from the raw bytes.
      if (auto percent = parse_percent(chunk)) on_percent(*percent);
      error_bytes.append(chunk);
    }
  };
  auto lines = read_lines();
  auto chunks = read_chunks();
  auto both = std::move(lines) && std::move(chunks);
  co_await std::move(both);

  // The id is cleared while the exited child still holds it, so a cancel from
  // now on can never signal a process group that is no longer this run's.
  auto exited = reaper.wait([&running] {
    std::lock_guard lock(running.pid_lock);
    running.pid.reset();
  });
  auto status = co_await std::move(exited);
  if (!status) co_return status.error();

  if (running.cancelled.load(std::memory_order_relaxed)) co_return fw::make_error("");
  if (*status == 0) co_return RunResult<void>{};

  std::string errors = decode_utf8_lossy(error_bytes);
  for (auto& c : errors)
    if (c == '\r') c = '\n';
  co_return fw::make_error(output_log.failure_text(errors));
}

asio::awaitable<RunResult<Collected>> run_collected(Command command) {
  auto executor = co_await asio::this_coro::executor;
  auto started = start_child(command, false, false);
  if (!started) co_return started.error();
  Child child = std::move(*started);
  ChildReaper reaper(executor, child.pid);
  stream_descriptor out(executor, child.out.release());
  stream_descriptor err(executor, child.err.release());
  Collected collected;
  auto reading_out = read_to_end(out, collected.out);
  auto reading_err = read_to_end(err, collected.err);
  auto both = std::move(reading_out) && std::move(reading_err);
  co_await std::move(both);
  auto exited = reaper.wait();
  auto status = co_await std::move(exited);
  if (!status) co_return status.error();
  collected.status = *status;
  co_return collected;
}

std::optional<std::uint8_t> parse_percent(std::string_view chunk) {
  auto sign = chunk.find('%');
  if (sign == std::string_view::npos) return std::nullopt;
  std::size_t start = sign;
  while (start > 0 && ((chunk[start - 1] >= '0' && chunk[start - 1] <= '9') || chunk[start - 1] == '.')) --start;
  std::string_view run = chunk.substr(start, sign - start);
  // A decimal number: digits with at most one dot, and at least one digit.
  std::size_t dots = 0, digits = 0;
  for (char c : run) (c == '.' ? dots : digits) += 1;
  if (digits == 0 || dots > 1) return std::nullopt;
  float value = 0;
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  if (!(value >= 0.0f && value <= 100.0f)) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::vector<std::string> last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
}

}  // namespace ostrel::connect
