// Throughput of a streamed run, measured against the same bytes piped into
// `wc -l`: a child writes about 100 MB of short lines on standard output while
// percent figures arrive on standard error. Then a silent child, to show that
// waiting costs the app no wake-ups. Prints figures; asserts nothing.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/async/runtime.hpp"
#include "src/connect/child_process.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long voluntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-streaming-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  fs::path data = dir / "lines";
  std::size_t lines = 0, bytes = 0;
  {
    std::ofstream out(data, std::ios::binary);
    std::string line;
    for (; bytes < 100'000'000; ++lines) {
      line = "step " + std::to_string(lines) + " ok\n";
      out << line;
      bytes += line.size();
    }
  }
  const std::string figures = "i=0; while [ $i -le 100 ]; do printf 'fetching %d%%' $i >&2; i=$((i+1)); done";
  const std::string quoted = "'" + data.string() + "'";

  // The best of five runs of each, alternating, on a machine that may be busy.
  const int kRounds = 5;
  double wc_seconds = 1e9, streamed_seconds = 1e9;
  bool ok = true;
  std::size_t seen = 0;
  std::size_t percents = 0;
  ostrel::connect::Running running;
  ostrel::connect::Command child{"/bin/sh", {"-c", "(" + figures + ") & cat " + quoted + "; wait"}, "/usr/bin:/bin"};
  for (int round = 0; round < kRounds; ++round) {
    auto baseline_start = Clock::now();
    std::string baseline = "(" + figures + ") & cat " + quoted + " | wc -l > /dev/null; wait";
    if (std::system(("/bin/sh -c \"" + baseline + "\" 2>/dev/null").c_str()) != 0) return 1;
    wc_seconds = std::min(wc_seconds, seconds_since(baseline_start));

    seen = 0;
    percents = 0;
    auto start = Clock::now();
    ok = ok && fw::async::runtime().block_on([&]() -> asio::awaitable<bool> {
      auto op = ostrel::connect::run_streaming(
          child, running, [&](std::uint8_t) { ++percents; }, [&](std::string_view) { ++seen; });
      auto result = co_await std::move(op);
      co_return result.ok();
    });
    streamed_seconds = std::min(streamed_seconds, seconds_since(start));
  }

  std::printf("data: %zu lines, %.1f MB\n", lines, bytes / 1e6);
  std::printf("best of %d runs each\n", kRounds);
  std::printf("cat | wc -l:    %.3f s\n", wc_seconds);
  std::printf("run_streaming:  %.3f s (%s, %zu lines, %zu figures) = %.2fx\n", streamed_seconds, ok ? "ok" : "FAILED",
              seen, percents, streamed_seconds / wc_seconds);

  // Children that are silent for one and for four seconds: the app's
  // context switches should not grow with the silence.
  for (int silence : {1, 4}) {
    ostrel::connect::Command silent{"/bin/sh", {"-c", "sleep " + std::to_string(silence)}, "/usr/bin:/bin"};
    long before = voluntary_switches();
    auto silent_start = Clock::now();
    fw::async::runtime().block_on([&]() -> asio::awaitable<bool> {
      auto op = ostrel::connect::run_streaming(silent, running, [](std::uint8_t) {}, [](std::string_view) {});
      co_await std::move(op);
      co_return true;
    });
    std::printf("silent child: %.2f s, %ld voluntary context switches in the app\n", seconds_since(silent_start),
                voluntary_switches() - before);
  }
  fs::remove_all(dir);
  return ok && seen == lines ? 0 : 1;
}
