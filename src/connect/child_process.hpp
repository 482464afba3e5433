// Running outside programs: the host program, /bin/sh scripts and what they
// start. Two ways of running a child, both asynchronous on the app's runtime:
// `run_shell_script` for short scripts whose output is collected whole, and
// `run_streaming` for long runs whose output is watched line by line, whose
// percent figures are reported as they come, and which `cancel_running` can end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/async/runtime.hpp"
#include "framework/core/result.hpp"
#include "src/connect/running.hpp"

namespace ostrel::connect {

// A note for every coroutine of the machine connection: an awaited operation
// is first named (`auto install_run = run_streaming(...)`, then
// `co_await std::move(install_run)`), never made inside the co_await
// expression, because g++ 12 destroys the temporaries of a co_await expression
// twice (by-value arguments such as a Command, a string or a callback among
// them). Awaiting a call whose arguments are plain numbers, as with a sleep,
// needs no name.

// A prepared child: program path, arguments and the PATH it runs with (every
// other environment variable is inherited from the app). No working directory.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::string path;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
};

// A failure of a run: a text (an operating-system error, or what the child
// wrote), possibly empty.
template <class T>
using RunResult = fw::Result<T>;

// The value of HOME, or the empty text when it is unset or not valid UTF-8
// (paths built from it are then relative).
std::string home_dir();

// The host program, ".local/bin/ostrelhost" under the home directory, with the
// children's PATH and no arguments yet.
Command host_command();

// host_command() followed by "--profile" and the profile's name ("default"
// when none is given).
Command host_command_for_profile(const std::optional<std::string>& profile);

// Runs `/bin/sh -s` with the script as one brace group on its standard input.
// Success: standard output then standard error, decoded as UTF-8 with
// replacement, untrimmed. Failure (any status other than a normal exit with
// code 0): the same text trimmed of white space; or the operating-system
// error's text when the shell cannot be started, fed or waited for.
boost::asio::awaitable<RunResult<std::string>> run_shell_script(std::string script);

using PercentHandler = std::function<void(std::uint8_t)>;
using LineHandler = std::function<void(std::string_view)>;

// Runs `command` as the leader of a process group of its own, with standard
// input from the null device, and records its process id in `running` while it
// runs. Each standard-output line goes to `on_line`; each percent figure found in
// a standard-error chunk goes to `on_percent`. Fails with the empty text when
// `running` was cancelled, whatever the exit status; otherwise with the last
// three lines of the output (standard output, then standard error) when the
// child did not exit with code 0.
boost::asio::awaitable<RunResult<void>> run_streaming(Command command, Running& running, PercentHandler on_percent,
                                                      LineHandler on_line);

// The most of each output stream of a child that a run keeps: its last 1 MiB.
// The texts a run answers are taken from the end of what the child wrote
// (trimmed standard error, the last three lines, a few lines in practice), so a
// child that floods a stream costs the app this much memory, not the flood.
inline constexpr std::size_t kOutputKept = std::size_t{1} << 20;

// What a short run left: its raw wait status and the end of both outputs (at
// most kOutputKept bytes of each).
struct Collected {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `command` with standard input from the null device and collects both
// outputs to their ends (no process group of its own, nothing recorded, no
// cancel). Fails only when the child cannot be started or waited for.
boost::asio::awaitable<RunResult<Collected>> run_collected(Command command);

// Runs blocking work on the pool of the runtime whose worker calls it (the
// process-wide runtime elsewhere), so that the work has ended before that
// runtime goes away.
template <class F>
auto run_blocking_here(F fn) {
  if (auto* runtime = fw::async::Runtime::current()) return runtime->run_blocking(std::move(fn));
  return fw::async::run_blocking(std::move(fn));
}

}  // namespace ostrel::connect
