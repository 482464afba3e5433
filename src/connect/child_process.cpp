#include "src/connect/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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

// The app ignores SIGPIPE, so that writing to a child that has gone away is an
// error value rather than the end of the app; children get the default back.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

fw::Result<Child> start_child(const Command& command, bool pipe_stdin, bool own_process_group) {
  ignore_sigpipe_once();
  std::optional<Pipe> in;
  if (pipe_stdin) {
    auto p = make_pipe();
    if (!p) return p.error();
    in.emplace(std::move(*p));
  }
  auto out = make_pipe();
  if (!out) return out.error();
  auto err = make_pipe();
  if (!err) return err.error();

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

// Waits until the child has exited without reaping it, so that its process id
// (and with it its process group id) cannot be taken by another process yet.
asio::awaitable<int> wait_exited(pid_t pid) {
  auto waiting = fw::async::run_blocking([pid] {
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

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) { return util::to_valid_utf8(bytes); }

bool is_valid_utf8(std::string_view bytes) { return util::to_valid_utf8(bytes) == bytes; }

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
  if (util::to_valid_utf8(text) != text) return {};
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
  auto started = start_child(sh, true, false);
  if (!started) co_return started.error();
  Child child = std::move(*started);
  auto executor = co_await asio::this_coro::executor;
  stream_descriptor in(executor, child.in.release());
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
  if (write_error) {
    pid_t pid = child.pid;
    auto reaping = fw::async::spawn_blocking([pid] { (void)reap(pid); });
    (void)reaping;
    co_return fw::make_error(write_error.message());
  }
  auto status = reap(child.pid);
  if (!status) co_return status.error();

  std::string text = decode_utf8_lossy(out_bytes) + decode_utf8_lossy(err_bytes);
  if (*status == 0) co_return text;
  co_return fw::make_error(trim_white_space(text));
}

asio::awaitable<RunResult<void>> run_streaming(Command command, Running& running, PercentHandler on_percent,
                                               LineHandler on_line) {
  auto started = start_child(command, false, true);
  if (!started) co_return started.error();
  Child child = std::move(*started);
  {
    std::lock_guard lock(running.pid_lock);
    running.pid = static_cast<std::uint32_t>(child.pid);
  }
  auto executor = co_await asio::this_coro::executor;
  stream_descriptor out(executor, child.out.release());
  stream_descriptor err(executor, child.err.release());

  std::string output_log;
  std::string error_bytes;

  // Standard output line by line. A line that is not valid UTF-8 is decoded
  // with replacement and reading goes on: the pipe is drained to its end, so a
  // child that keeps writing can never block on a full pipe.
  auto read_lines = [&]() -> asio::awaitable<void> {
    std::array<char, 8192> buffer;
    std::string pending;
    auto deliver = [&](std::string_view raw) {
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      std::string line = decode_utf8_lossy(raw);
      on_line(line);
      output_log += line;
      output_log += '\n';
    };
    for (;;) {
      auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer), kNoThrow);
      if (ec || n == 0) break;
      std::string_view chunk(buffer.data(), n);
      for (auto nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
        if (pending.empty()) {
          deliver(chunk.substr(0, nl));
        } else {
          pending.append(chunk.substr(0, nl));
          deliver(pending);
          pending.clear();
        }
        chunk.remove_prefix(nl + 1);
      }
      pending.append(chunk);
    }
    if (!pending.empty()) deliver(pending);
  };
  // Standard error in chunks of at most 4096 bytes, each searched for a figure.
  auto read_chunks = [&]() -> asio::awaitable<void> {
    std::array<char, 4096> buffer;
    for (;;) {
      auto [ec, n] = co_await err.async_read_some(asio::buffer(buffer), kNoThrow);
      if (ec || n == 0) break;
      std::string_view chunk(buffer.data(), n);
      if (auto percent = parse_percent(decode_utf8_lossy(chunk))) on_percent(*percent);
      error_bytes.append(chunk);
    }
  };
  auto lines = read_lines();
  auto chunks = read_chunks();
  auto both = std::move(lines) && std::move(chunks);
  co_await std::move(both);

  if (int e = co_await wait_exited(child.pid); e != 0) co_return fw::make_error(os_error_text(e));
  // The id is cleared while the exited child still holds it, so a cancel from
  // now on can never signal a process group that is no longer this run's.
  {
    std::lock_guard lock(running.pid_lock);
    running.pid.reset();
  }
  auto status = reap(child.pid);
  if (!status) co_return status.error();

  if (running.cancelled.load(std::memory_order_relaxed)) co_return fw::make_error("");
  if (*status == 0) co_return RunResult<void>{};

  std::string errors = decode_utf8_lossy(error_bytes);
  for (auto& c : errors)
    if (c == '\r') c = '\n';
  std::string all = trim_white_space(output_log + errors);
  std::string text;
  for (const auto& line : last_lines(all, 3)) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  co_return fw::make_error(std::move(text));
}

asio::awaitable<RunResult<Collected>> run_collected(Command command) {
  auto started = start_child(command, false, false);
  if (!started) co_return started.error();
  Child child = std::move(*started);
  auto executor = co_await asio::this_coro::executor;
  stream_descriptor out(executor, child.out.release());
  stream_descriptor err(executor, child.err.release());
  Collected collected;
  auto reading_out = read_to_end(out, collected.out);
  auto reading_err = read_to_end(err, collected.err);
  auto both = std::move(reading_out) && std::move(reading_err);
  co_await std::move(both);
  if (int e = co_await wait_exited(child.pid); e != 0) co_return fw::make_error(os_error_text(e));
  auto status = reap(child.pid);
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
