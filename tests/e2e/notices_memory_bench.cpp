// Figures, not a test: the memory of the test app once started and once its
// notices connection is up. Each run is a fresh app in a fresh home, driven as
// the notices end-to-end test drives it: the TLS WebSocket test server on
// loopback trusted through the test CA, the site origin given by
// OSTREL_TEST_SITE_ORIGIN, and the sign-in through the automation socket's
// invoke of `listen_for_notices`.
//
// Two points of each run, each after the app has settled for a moment:
//   started    the main window is ready;
//   connected  signed in, the connection greeted, one "waiting" message
//              received and shown as the badge.
// At each: resident memory and, of it, the private dirty pages (what this
// process alone costs the machine), from /proc/PID/smaps_rollup. The median
// and the maximum over the runs are printed. With --smaps, where the private
// dirty pages lie at each point: a median per kind of mapping from
// /proc/PID/smaps (the app's own image, each library, the main heap, glibc's
// arenas of other threads, thread stacks, other anonymous memory).
//
// The test CA alone is a store of one certificate, where the shipped app loads
// the system's roots; --system-roots trusts the system's bundle with the test
// CA added to it, so that the figures include what those roots cost.
//
// Builds side by side: each --variant LABEL BINARY is measured, round by round
// in turn with the others, instead of this build's test app; an --env
// NAME=VALUE after it adds to that variant's environment (before any variant:
// to every run), for trying a setting such as GLIBC_TUNABLES beside a run
// without it.
//
//   build/tests/e2e/notices_memory_bench [runs] [--smaps] [--settle-ms N] [--system-roots]
//       [--env NAME=VALUE]... [--variant LABEL BINARY [--env NAME=VALUE]...]...
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/app_process.hpp"
#include "tests/support/json_checks.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tls_websocket_server.hpp"

namespace {

using e2e::AppProcess;
using e2e::eventually;

// One app to measure: a binary and what its environment adds.
struct Variant {
  std::string label;
  std::string binary;
  std::vector<std::string> environment;
};

struct Options {
  int runs = 10;
  bool smaps = false;
  int settle_ms = 1000;
  bool system_roots = false;
  std::vector<std::string> environment;  // for every variant
  std::vector<Variant> variants;         // none: the test app of this build
};
Options options;

struct Memory {
  long rss_kib = 0;
  long private_dirty_kib = 0;
  std::map<std::string, long> private_dirty_by_kind;  // with --smaps
};

long field_kib(const std::string& line) { return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10); }

Memory rollup(pid_t pid) {
  Memory out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) out.rss_kib = field_kib(line);
    if (line.rfind("Private_Dirty:", 0) == 0) out.private_dirty_kib = field_kib(line);
  }
  return out;
}

// One mapping of /proc/PID/smaps.
struct Mapping {
  unsigned long start = 0, end = 0;
  std::string perms, path;
  long private_dirty_kib = 0;
};

std::vector<Mapping> mappings(pid_t pid) {
  std::vector<Mapping> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Private_Dirty:", 0) == 0) {
      if (!out.empty()) out.back().private_dirty_kib = field_kib(line);
      continue;
    }
    // A header: "start-end perms offset dev inode [path]"; field lines have a
    // name ending in ':' first.
    std::istringstream header(line);
    std::string range, perms, offset, dev, inode;
    if (!(header >> range >> perms >> offset >> dev >> inode) || range.back() == ':') continue;
    Mapping m;
    m.start = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
    m.end = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
    m.perms = perms;
    std::getline(header >> std::ws, m.path);
    out.push_back(std::move(m));
  }
  return out;
}

// The kind of each mapping, by what glibc and the kernel make: a thread's
// stack has an inaccessible guard page right below it; a malloc arena of a
// thread other than the main one starts on a 64 MiB boundary with its
// reserved, inaccessible rest right above it.
std::map<std::string, long> private_dirty_by_kind(pid_t pid) {
  constexpr unsigned long kArenaAlignment = 64ul << 20;
  auto maps = mappings(pid);
  std::map<std::string, long> out;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    std::string kind;
    if (!m.path.empty()) {
      kind = m.path.front() == '/' ? m.path.substr(m.path.rfind('/') + 1) : m.path;
    } else {
      const bool guard_below = i > 0 && maps[i - 1].end == m.start && maps[i - 1].perms.rfind("---", 0) == 0 &&
                               maps[i - 1].path.empty();
      const bool reserve_above = i + 1 < maps.size() && maps[i + 1].start == m.end &&
                                 maps[i + 1].perms.rfind("---", 0) == 0 && maps[i + 1].path.empty();
      if (m.perms.rfind("---", 0) == 0) kind = "(inaccessible)";
      else if (m.start % kArenaAlignment == 0 && (reserve_above || m.end - m.start == kArenaAlignment))
        kind = "(malloc arenas of threads)";
      else if (guard_below) kind = "(thread stacks)";
      else kind = "(other anonymous)";
    }
    out[kind] += m.private_dirty_kib;
  }
  return out;
}

Memory measure(pid_t pid) {
  Memory out = rollup(pid);
  if (options.smaps) out.private_dirty_by_kind = private_dirty_by_kind(pid);
  return out;
}

long median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report(const char* point, const std::vector<Memory>& runs) {
  std::vector<long> rss, dirty;
  for (auto& r : runs) {
    rss.push_back(r.rss_kib);
    dirty.push_back(r.private_dirty_kib);
  }
  std::printf("%-10s rss median %6ld KiB max %6ld KiB; private dirty median %5ld KiB max %5ld KiB (runs: ", point,
              median(rss), *std::max_element(rss.begin(), rss.end()), median(dirty),
              *std::max_element(dirty.begin(), dirty.end()));
  for (std::size_t i = 0; i < dirty.size(); ++i) std::printf("%s%ld", i ? " " : "", dirty[i]);
  std::printf(")\n");
  if (!options.smaps) return;
  std::map<std::string, std::vector<long>> by_kind;
  for (auto& r : runs)
    for (auto& [kind, kib] : r.private_dirty_by_kind) by_kind[kind];
  for (auto& r : runs)
    for (auto& [kind, values] : by_kind) {
      auto found = r.private_dirty_by_kind.find(kind);
      values.push_back(found == r.private_dirty_by_kind.end() ? 0 : found->second);
    }
  std::vector<std::pair<long, std::string>> rows;
  for (auto& [kind, values] : by_kind) {
    long m = median(values);
    if (m > 0) rows.emplace_back(m, kind);
  }
  std::sort(rows.rbegin(), rows.rend());
  for (auto& [kib, kind] : rows) std::printf("    %6ld KiB  %s\n", kib, kind.c_str());
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(options.settle_ms)); }

TEST(NoticesMemoryBench, Figures) {
  test_ws::Server server;
  std::vector<std::string> common{"OSTREL_TEST_SITE_ORIGIN=https://" + server.host()};
  for (const auto& trust : test_support::trust_environment()) common.push_back(trust);
  if (options.system_roots) {
    const auto bundle = test_support::certificates().ca.parent_path() / "system-and-test.pem";
    e2e::write_file(bundle, e2e::read_file("/etc/ssl/certs/ca-certificates.crt") +
                                e2e::read_file(test_support::certificates().ca));
    common.push_back("SSL_CERT_FILE=" + bundle.string());
    common.push_back("CURL_CA_BUNDLE=" + bundle.string());
  }
  for (const auto& extra : options.environment) common.push_back(extra);
  if (options.variants.empty()) options.variants.push_back({"ostrel-test", OSTREL_TEST_BINARY, {}});

  // A binary written moments ago (just linked, or copied for a comparison)
  // still has dirty pages in the page cache, and smaps counts them as this
  // process's private dirty pages until they are written back: write them now.
  for (const auto& variant : options.variants) {
    const int fd = ::open(variant.binary.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(fd >= 0 && ::fsync(fd) == 0) << variant.binary;
    ::close(fd);
  }

  const std::size_t n = options.variants.size();
  std::vector<std::vector<Memory>> started(n), connected(n);
  std::size_t greeted = 0;  // upgraded connections so far, over all runs
  for (int run = 0; run < options.runs; ++run) {
    // Round by round, every variant once, so that a machine whose state drifts
    // moves them all alike.
    for (std::size_t v = 0; v < n; ++v) {
      const Variant& variant = options.variants[v];
      e2e::Launch launch{variant.binary, common};
      for (const auto& extra : variant.environment) launch.environment.push_back(extra);
      e2e::Home home;
      AppProcess app(home, {}, "bench", launch);
      app.connect();
      const pid_t pid = app.pid();
      settle();
      started[v].push_back(measure(pid));

      ASSERT_TRUE(test_support::answered_null(app.invoke("listen_for_notices", {{"token", "tok-bench"}, {"account", 42}})));
      ASSERT_TRUE(server.wait_greeted(greeted).has_value()) << app.stderr_text();
      server.send_text(greeted, R"({"kind":"waiting","count":3})");
      ++greeted;
      ASSERT_TRUE(eventually([&] { return app.window()["badge"] == "3"; })) << app.window().dump();
      settle();
      connected[v].push_back(measure(pid));

      app.ok({{"op", "exit"}, {"code", 0}});
      ASSERT_EQ(app.wait_exit(), 0);
    }
  }
  std::printf("%d runs, each point after %d ms of settling; trusting %s\n", options.runs, options.settle_ms,
              options.system_roots ? "the system's roots and the test CA" : "the test CA");
  for (const auto& extra : options.environment) std::printf("with %s\n", extra.c_str());
  for (std::size_t v = 0; v < n; ++v) {
    const Variant& variant = options.variants[v];
    std::printf("%s: %s", variant.label.c_str(), variant.binary.c_str());
    for (const auto& extra : variant.environment) std::printf(" %s", extra.c_str());
    std::printf("\n");
    report("started", started[v]);
    report("connected", connected[v]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smaps") options.smaps = true;
    else if (arg == "--settle-ms" && i + 1 < argc) options.settle_ms = std::atoi(argv[++i]);
    else if (arg == "--system-roots") options.system_roots = true;
    else if (arg == "--variant" && i + 2 < argc) {
      options.variants.push_back({argv[i + 1], argv[i + 2], {}});
      i += 2;
    } else if (arg == "--env" && i + 1 < argc)
      (options.variants.empty() ? options.environment : options.variants.back().environment).push_back(argv[++i]);
    else options.runs = std::max(1, std::atoi(argv[i]));
  }
  return RUN_ALL_TESTS();
}
