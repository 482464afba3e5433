// Timings: an invoke's round trip through the automation socket, and a proxy
// send's delivery on the headless runtime's loop. Not a test; run by hand:
//   fw_automation_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "tests/framework/automation/client.hpp"
#include "tests/framework/core/support.hpp"

namespace {

using nlohmann::json;

// A headless app whose loop runs on its own thread for the benchmark's lifetime.
struct RunningApp {
  // A per-process temporary directory that holds the socket "s"; removed in the destructor.
  std::filesystem::path dir;
  std::shared_ptr<fw::headless::HeadlessRuntime> runtime;
  std::optional<fw::App> app;
  std::thread loop;

  RunningApp() {
    dir = std::filesystem::temp_directory_path() / ("fw-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    fw::headless::Options options;
    options.automation_path = dir / "s";
    // With the environment ignored, the socket path comes only from the options.
    options.automation_from_env = false;
    runtime = fw::headless::make_runtime(options);
    // m, cv and ready are locals captured by reference in setup, which runs on the loop thread
    // while the constructor waits on them below.
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    fw::Builder b;
    b.runtime(runtime)
        .on_page_command([](fw::Invoke& inv) {
          inv.resolver.resolve("pong");
          return true;
        })
        .setup([&](fw::App& a) -> fw::Result<void> {
          if (auto r = a.add_capability(fwtest::everything()); !r) return r;
          {
            std::lock_guard lock(m);
            ready = true;
          }
          cv.notify_all();
          return {};
        });
    app.emplace(std::move(b.build(fwtest::test_context())).value());
    // run_return keeps the loop on this thread until exit is called in the destructor.
    loop = std::thread([this] { app->run_return(); });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
  }
  ~RunningApp() {
    // exit(0) makes run_return end, so the join returns; the directory is removed after that.
    app->exit(0);
    loop.join();
    std::filesystem::remove_all(dir);
  }
};

void BM_InvokeRoundTripThroughSocket(benchmark::State& state) {
  RunningApp running;
  fwtest::LineClient client((running.dir / "s").string());
  std::uint64_t id = 0;
  for (auto _ : state) {
    // The id grows each iteration so call picks out the answer to this request.
    auto answer = client.call({{"id", ++id}, {"op", "invoke"}, {"window", "main"},
                               {"url", "local://localhost/index.html"}, {"cmd", "ping"}});
    if (!answer || (*answer)["ok"] != "pong") state.SkipWithError("no answer");
  }
}
// Real time is measured because the work happens on other threads, not on the benchmark's own.
BENCHMARK(BM_InvokeRoundTripThroughSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProxySendDelivery(benchmark::State& state) {
  RunningApp running;
  auto proxy = running.runtime->proxy();
  std::atomic<std::uint64_t> delivered{0};
  std::uint64_t sent = 0;
  for (auto _ : state) {
    ++sent;
    (void)proxy->send_event(fw::UserEvent{[&delivered] { delivered.fetch_add(1, std::memory_order_release); }});
    while (delivered.load(std::memory_order_acquire) != sent) {
    }
  }
}
BENCHMARK(BM_ProxySendDelivery)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
