// Timing of the event loop on macsim's real clock (not a test):
//  1. one-at-a-time latency from `EventLoopProxy::send_event` on a worker
//     thread to the `UserEvent` reaching the callback on the main thread;
//  2. throughput of a burst of sends drained by the loop;
//  3. the cost of idling under `Wait`: the run loop's wake-ups while nothing
//     happens (timer wake-ups must be zero).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "macsim/driver.hpp"
#include "zorv/event_loop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zorv::ControlFlow;
using zorv::Event;
using zorv::EventLoopWindowTarget;

constexpr int kRoundTrips = 20000;
constexpr int kBurst = 200000;
constexpr std::int64_t kStartIdle = -2;
constexpr std::int64_t kEndIdle = -1;
constexpr std::int64_t kBurstItem = -3;
constexpr std::int64_t kBurstEnd = -4;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main() {
  zorv::EventLoop<std::int64_t> loop;
  auto proxy = loop.create_proxy();

  std::vector<double> latencies_us;
  latencies_us.reserve(kRoundTrips);
  std::atomic<int> delivered{0};
  std::atomic<bool> idle_started{false};
  std::int64_t burst_start = 0;
  int burst_received = 0;

  std::thread worker([&delivered, &idle_started, p = proxy] {
    for (int i = 0; i < kRoundTrips; ++i) {
      p.send_event(now_ns());
      while (delivered.load(std::memory_order_acquire) <= i) std::this_thread::yield();
    }
    for (int i = 0; i < kBurst; ++i) p.send_event(kBurstItem);
    p.send_event(kBurstEnd);
    p.send_event(kStartIdle);
    while (!idle_started.load(std::memory_order_acquire)) std::this_thread::yield();
    // The loop sleeps under Wait for half a second of real time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    p.send_event(kEndIdle);
  });

  loop.run([&](Event<std::int64_t> event, const EventLoopWindowTarget<std::int64_t>&, ControlFlow& flow) {
    if (std::holds_alternative<Event<std::int64_t>::NewEvents>(event.value)) return;
    flow = ControlFlow::Wait{};
    auto* user = std::get_if<Event<std::int64_t>::UserEvent>(&event.value);
    if (user == nullptr) return;
    const std::int64_t value = user->event;
    if (value >= 0) {
      latencies_us.push_back(static_cast<double>(now_ns() - value) / 1000.0);
      delivered.fetch_add(1, std::memory_order_release);
    } else if (value == kBurstItem) {
      if (burst_received++ == 0) burst_start = now_ns();
    } else if (value == kBurstEnd) {
      const double seconds = static_cast<double>(now_ns() - burst_start) / 1e9;
      std::printf("burst: %d user events drained in %.3f s (%.0f events/s)\n", burst_received, seconds,
                  burst_received / seconds);
    } else if (value == kStartIdle) {
      double sum = 0;
      for (double v : latencies_us) sum += v;
      std::printf("send -> UserEvent latency over %zu round trips: mean %.2f us, p50 %.2f us, p99 %.2f us, max %.2f us\n",
                  latencies_us.size(), sum / static_cast<double>(latencies_us.size()), percentile(latencies_us, 0.5),
                  percentile(latencies_us, 0.99), percentile(latencies_us, 1.0));
      macsim::driver::reset_stats();
      idle_started.store(true, std::memory_order_release);
    } else if (value == kEndIdle) {
      const auto stats = macsim::driver::stats();
      std::printf("idle 0.5 s under Wait: turns %ld, sleeps %ld, timer wake-ups %ld, other wake-ups %ld, timer fires %ld\n",
                  stats.turns, stats.sleeps, stats.timer_wakeups, stats.other_wakeups, stats.timer_fires);
      worker.join();
      flow = ControlFlow::ExitWithCode{stats.timer_wakeups == 0 ? 0 : 1};
    }
  });
}
