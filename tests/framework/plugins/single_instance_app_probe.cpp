// A whole app with the single-instance plugin, for the tests across processes:
// "app-probe <socket> [launch args...]" (the socket is the first launch
// argument, so that a restart starts the probe on the same socket). The first
// instance prints "setup" from its setup hook, then one JSON line per further
// launch. It reads commands from its standard input, one per line: "quit" (the
// user quits), "exit" (the app exits), "restart"; it exits when its standard
// input closes. A further instance never reaches its setup hook; it prints
// "waiting" when it begins to wait for an instance on its way out.
//
// The environment can hold the probe at one step of its way out:
// PROBE_HOLD names the step ("exit-requested", "ending", "exit" or
// "last-step", the last after a restart has started the new process), and
// PROBE_GATE a FIFO. At that step the probe prints "held <step>" and waits
// until a byte arrives through the FIFO. PROBE_PREVENT=1 prevents the quit at
// "exit-requested" once the hold is over. PROBE_ENDING_WAIT_MS sets how long a
// further instance waits for an instance on its way out. A restarted probe
// does not inherit these.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "framework/headless/runtime.hpp"
#include "framework/plugins/single_instance_plugin.hpp"

namespace {

std::mutex out;

void say(const std::string& line) {
  std::lock_guard lock(out);
  std::cout << line << std::endl;
}

std::string take_env(const char* name) {
  const char* value = std::getenv(name);
  std::string text = value ? value : "";
  ::unsetenv(name);
  return text;
}

bool read_line(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

class NoAssets : public fw::Assets {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> iter() const override { return {}; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

// Holds the probe at the step named by PROBE_HOLD. Registered after the
// single-instance plugin, so that plugin has seen each event first.
class Holder : public fw::Plugin {
 public:
  Holder(std::string step, std::string gate, bool prevent)
      : step_(std::move(step)), gate_(std::move(gate)), prevent_(prevent) {}

  std::string name() const override { return "probe-holder"; }

  void on_run_event(const fw::App&, const fw::RunEvent& event) override {
    if (auto requested = event.as<fw::RunEvent::ExitRequested>()) {
      hold("exit-requested");
      if (prevent_) requested->api.prevent_exit();
    } else if (event.as<fw::RunEvent::Exit>()) {
      hold("exit");
    }
  }
  void on_ending(const fw::App&) override { hold("ending"); }

  // Once: a quit that was prevented may be followed by an exit.
  void hold(const std::string& step) {
    if (step != step_ || held_.exchange(true)) return;
    say("held " + step);
    int fd = ::open(gate_.c_str(), O_RDONLY | O_CLOEXEC);
    char c;
    if (fd >= 0) {
      while (::read(fd, &c, 1) < 0) {
      }
      ::close(fd);
    }
  }

 private:
  std::string step_, gate_;
  bool prevent_;
  std::atomic<bool> held_{false};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string hold_at = take_env("PROBE_HOLD");
  const std::string gate = take_env("PROBE_GATE");
  const bool prevent = take_env("PROBE_PREVENT") == "1";
  const std::string ending_wait = take_env("PROBE_ENDING_WAIT_MS");

  fw::headless::Options options;
  options.automation_from_env = false;
  fw::plugins::SingleInstancePlugin::Options si;
  si.socket_path = argv[1];
  if (!ending_wait.empty()) si.claim.ending_wait = std::chrono::milliseconds(std::stol(ending_wait));
  si.claim.waiting_for_end = [] { say("waiting"); };
  auto plugin = std::make_shared<fw::plugins::SingleInstancePlugin>(
      [](const fw::App& app, std::vector<std::string> args, std::string cwd) {
        say(nlohmann::json{{"app", app.config().identifier}, {"args", args}, {"cwd", cwd}}.dump());
      },
      si);
  auto holder = std::make_shared<Holder>(hold_at, gate, prevent);
  fw::Builder b;
  b.runtime(fw::headless::make_runtime(options));
  b.plugin(plugin);
  b.plugin(holder);
  b.launch_args(std::vector<std::string>(argv + 1, argv + argc));
  b.exit_hook([holder] { holder->hold("last-step"); });
  b.setup([](fw::App& app) -> fw::Result<void> {
    say("setup");
    // Read without stdio: the ending process flushes every stdio stream, and
    // a reader blocked on standard input would hold that stream's lock.
    std::thread([app] {
      std::string line;
      while (read_line(line)) {
        if (line == "quit") {
          (void)app.run_on_main_thread(
              [app] { app.runtime().simulate(fw::SystemInput{fw::SystemInput::Quit{}}, [](auto) {}); });
        } else if (line == "exit") {
          app.exit(0);
        } else if (line == "restart") {
          app.restart();
        }
      }
      app.exit(0);
    }).detach();
    return {};
  });
  fw::Context ctx;
  ctx.config.product_name = "Probe";
  ctx.config.identifier = "com.example.probe";
  ctx.assets = std::make_unique<NoAssets>();
  auto app = b.build(std::move(ctx));
  if (!app) return 1;
  app->run();
}
