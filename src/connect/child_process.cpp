#include "src/connect/child_process.hpp"

#include <fcntl.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "context/build_constants.hpp"
#include "src/connect/spawn.hpp"
#include "src/connect/text.hpp"

namespace ostrel::connect {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// How much of a child's standard output one read takes.
constexpr std::size_t kOutputChunk = 1 << 16;

// The first line feed in [at, end), which holds one. Program output is mostly
// short lines, where a library search's set-up per call costs more than the
// search: eight bytes are looked at a time instead.
const char* find_line_feed(const char* at, const char* end) {
  static_assert(std::endian::native == std::endian::little, "the first byte in memory is the lowest of the word");
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  constexpr std::uint64_t kFeeds = kOnes * '\n';
  for (; end - at >= 8; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    word ^= kFeeds;  // a line feed becomes a zero byte
    if (std::uint64_t zero = (word - kOnes) & ~word & kHighs) return at + std::countr_zero(zero) / 8;
  }
  while (*at != '\n') ++at;
  return at;
}

// Calls `fn` with each line of `text`, whose lines each end with a line feed;
// a carriage return before the line feed is not part of the line.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  for (const char *at = text.data(), *end = at + text.size(); at < end;) {
    const char* nl = find_line_feed(at, end);
    std::string_view line(at, static_cast<std::size_t>(nl - at));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    at = nl + 1;
  }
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
    // Of a run of lines with nothing but white space, no more than the last two
    // can be among the last three lines of a text that ends otherwise (or is
    // trimmed): a third is kept and earlier ones go, so that a child printing
    // endless blank lines costs nothing.
    if (blank && lines_.size() >= 3 && lines_.back().blank && lines_[lines_.size() - 2].blank &&
        lines_[lines_.size() - 3].blank) {
      lines_.erase(lines_.end() - 3);
    }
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
    for_each_line(text, [this](std::string_view line) { add(line); });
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
    std::string trimmed = dropped_ ? trim_trailing_white_space(all) : trim_white_space(all);
    std::string text;
    auto lines = last_lines(trimmed, 3);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += '\n';
      text += lines[i];
    }
    return text;
  }

 private:
  struct Line {
    std::string text;
    bool blank;
  };
  std::deque<Line> lines_;
  int filled_ = 0;  // lines in `lines_` with more than white space
  bool dropped_ = false;  // whether a line with more than white space was dropped
};
}  // namespace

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
  auto reading_out = read_to_end(out, out_bytes, kOutputKept);
  auto reading_err = read_to_end(err, err_bytes, kOutputKept);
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

  // Standard output line by line. A line that is not valid UTF-8, or one longer
  // than kOutputKept, ends the watching: neither it nor any later line reaches
  // the handler or the log.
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
    for_each_line(text, on_line);
    output_log.add_lines(text);
  };
  auto read_lines = [&]() -> asio::awaitable<void> {
    std::vector<char> buffer(kOutputChunk);
    std::string pending;  // the start of a line that a chunk cut
    // A line longer than a run keeps of a stream ends the watching as an
    // undecodable one does: neither it nor any later line is handled.
    auto stop_at_long_line = [&] {
      watching = false;
      pending.clear();
      pending.shrink_to_fit();
    };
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
        if (pending.size() > kOutputKept) stop_at_long_line();
        continue;
      }
      if (!pending.empty()) {
        auto first = chunk.find('\n');
        if (pending.size() + first > kOutputKept) {
          stop_at_long_line();
          continue;
        }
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
      append_tail(error_bytes, chunk, kOutputKept);
    }
    trim_to_tail(error_bytes, kOutputKept);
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
  auto reading_out = read_to_end(out, collected.out, kOutputKept);
  auto reading_err = read_to_end(err, collected.err, kOutputKept);
  auto both = std::move(reading_out) && std::move(reading_err);
  co_await std::move(both);
  auto exited = reaper.wait();
  auto status = co_await std::move(exited);
  if (!status) co_return status.error();
  collected.status = *status;
  co_return collected;
}
}  // namespace ostrel::connect
