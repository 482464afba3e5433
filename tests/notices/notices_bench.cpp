// Figures for the notices connection, not a test: how many "waiting" frames per
// second go from the server's socket through TLS, the frame handler and the
// badge; and how often the process wakes while connected and idle.
//
//   build/tests/notices/notices_bench
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/notices/connection.hpp"
#include "tests/main/app_fixture.hpp"
#include "tests/support/tls_websocket_server.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using namespace std::chrono_literals;

// Context switches of every thread of this process, by thread id.
std::map<std::string, long> context_switches() {
  std::map<std::string, long> out;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) {
    std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line, name;
    long total = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(6);
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    }
    out[tid + " " + name] = total;
  }
  ::closedir(dir);
  return out;
}

class NoticesBench : public testing_app::AppFixture {};

TEST_F(NoticesBench, Figures) {
  test_support::trust_test_ca();
  start();
  test_ws::Server server;
  {
    auto& state = app().state<notices::Notices>();
    std::lock_guard guard(state.lock);
    state.settings.service_host = server.host();
  }
  notices::start_notices(app(), notices::Credential{"bench", 1});
  ASSERT_TRUE(server.wait_greeted(0).has_value());

  // Idle: connected, nothing sent. Every wake-up of any thread counts. The
  // first second only lets the connection settle.
  std::this_thread::sleep_for(1s);
  auto before = context_switches();
  const auto idle_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);  // a measurement interval, not a wait for an event
  const double idle_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();
  auto after = context_switches();
  long woken = 0;
  const std::string me = std::to_string(::gettid()) + " ";
  for (auto& [thread, count] : after) {
    if (thread.rfind(me, 0) == 0) continue;  // this measuring thread
    long delta = count - (before.count(thread) ? before[thread] : 0);
    woken += delta;
    if (delta) std::printf("  idle: thread %s woke %ld times\n", thread.c_str(), delta);
  }
  std::printf("idle while connected: %ld wake-ups of other threads in %.2f s\n", woken, idle_seconds);

  // Throughput: waiting frames back to back, until the badge shows the last.
  for (int round = 0; round < 3; ++round) {
    constexpr int kFrames = 200'000;
    std::vector<std::string> frames;
    frames.reserve(kFrames);
    const int base = round * kFrames;
    for (int i = 1; i <= kFrames; ++i)
      frames.push_back(R"({"kind":"waiting","count":)" + std::to_string(base + i) + "}");
    const std::string last = std::to_string(base + kFrames);
    const auto start_time = std::chrono::steady_clock::now();
    server.send_texts(0, frames);
    while (runtime().window("main")->badge != std::optional<std::string>(last)) std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
    std::printf("waiting frames: %d in %.3f s = %.0f frames/s\n", kFrames, seconds, kFrames / seconds);
  }
  notices::stop_notices(app());
}

}  // namespace
