// A minimal app for the single-instance tests: "probe <socket> [args...]".
// The first instance prints "listening", then one JSON line per further launch
// ({"args": [...], "cwd": "..."}), and ends when its standard input closes.
// A further instance hands its launch over and ends with status 0, or with
// status 1 when the first instance does not take it.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "framework/async/runtime.hpp"
#include "framework/plugins/single_instance.hpp"

int main(int argc, char** argv) {
  using namespace fw::plugins::single_instance;
  if (argc < 2) {
    std::fprintf(stderr, "usage: probe <socket> [args...]\n");
    return 2;
  }
  fw::async::Runtime runtime(fw::async::RuntimeOptions{.worker_threads = 2});
  std::mutex out;
  // Held until "listening" is out, so that no hand-over line comes before it.
  std::unique_lock first_line(out);
  auto claimed = claim(argv[1], current_launch(), runtime, [&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(out);
    std::cout << nlohmann::json{{"args", args}, {"cwd", cwd}}.dump() << std::endl;
  });
  if (!claimed) {
    std::fprintf(stderr, "probe: %s\n", claimed.error().message.c_str());
    return 1;
  }
  if (claimed->not_taken) {
    std::fprintf(stderr, "probe: %s\n", claimed->not_taken->c_str());
    return 1;
  }
  if (!claimed->first()) return 0;
  std::cout << "listening" << std::endl;
  first_line.unlock();
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  claimed->listener.reset();
  return 0;
}
