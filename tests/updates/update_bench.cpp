// Benchmark (not a test): download, verify and stage a package of about 50 MB
// through the self-updater, against `curl -o`, `minisign -V` and `tar xzf` of
// the same files from the same local HTTPS server. Each side runs in a child
// process of its own, so that its peak memory is its own.
//
// usage: update_bench [megabytes]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <random>

#include "framework/plugins/updater.hpp"
#include "tests/updates/support.hpp"

namespace {

using namespace update_test;
namespace updater = fw::plugins::updater;
using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;
  long peak_kib = 0;  // the largest resident set of the child and its own children
};

// Runs `work` in a child process; its wall time and peak memory.
Figures measure(const std::function<int()>& work) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(work());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.peak_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "a benchmark run failed\n");
  return f;
}

// The largest resident set among the children that `command` starts.
Figures measure_command(const std::string& command) {
  return measure([&] {
    int rc = std::system(command.c_str());
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    std::printf("    (largest tool: peak %ld KiB)\n", children.ru_maxrss);
    std::fflush(stdout);
    return rc == 0 ? 0 : 1;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
  trust_test_ca();
  TempDir dir;
  fs::create_directories(dir / "site");
  HttpsServer server(dir / "site");

  // An app directory whose package is about the size asked for: a program and
  // a data file of random bytes, which gzip cannot shrink.
  fs::path content = dir / "content";
  write_file(content / "ostrel", "program");
  write_file(content / "app-directory", "stamp");
  fs::permissions(content / "ostrel", fs::perms::owner_all);
  {
    std::string data(megabytes << 20, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      std::uint64_t v = random();
      std::memcpy(&data[i], &v, 8);
    }
    write_file(content / "data.bin", data);
  }
  const fs::path package = server.root() / "package.tar.gz";
  make_package(content, package);
  const std::string signature = sign(package, test_key());
  write_file(server.root() / "package.tar.gz.minisig", signature);
  std::printf("package: %.1f MB\n", static_cast<double>(fs::file_size(package)) / 1e6);
  std::fflush(stdout);

  const std::string url = server.url("/package.tar.gz");
  Figures ours = measure([&] {
    updater::Updater::Options options;
    options.app_dir = dir / "app" / "Ostrel";
    options.executable_name = "ostrel";
    write_file(options.app_dir / "app-directory", "stamp");
    auto u = updater::Updater::build({server.url("/latest.json"), test_key().config_form()},
                                     *util::parse_version("0.1.173"), options);
    if (!u) return 1;
    updater::Update update{"0.1.174", "0.1.173", {"0.1.174", "", "", url, signature}};
    auto bytes = u->download(update);
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().message.c_str());
      return 1;
    }
    auto installed = u->install(update, *bytes);
    if (!installed) {
      std::fprintf(stderr, "%s\n", installed.error().message.c_str());
      return 1;
    }
    return 0;
  });

  const std::string out = (dir / "tools").string();
  fs::create_directories(dir / "tools" / "staged");
  Figures tools = measure_command(
      "curl -s --fail -o " + quote(out + "/package.tar.gz") + " --cacert " + quote(test_support::certificates().ca) + " " + url +
      " && minisign -q -V -p " + quote(test_key().pub) + " -m " + quote(out + "/package.tar.gz") + " -x " +
      quote((server.root() / "package.tar.gz.minisig").string()) + " && tar xzf " + quote(out + "/package.tar.gz") +
      " -C " + quote(out + "/staged"));

  std::printf("updater (download + verify + stage): %.2f s, peak %ld KiB\n", ours.seconds, ours.peak_kib);
  std::printf("curl -o + minisign -V + tar xzf:      %.2f s, peak %ld KiB (largest single tool)\n", tools.seconds,
              tools.peak_kib);
  std::printf("time ratio: %.2f\n", ours.seconds / tools.seconds);
  return 0;
}
