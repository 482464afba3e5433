// A whole app with the single-instance plugin, for the tests across processes:
// "app-probe <socket> [launch args...]". The first instance prints "setup" from
// its setup hook, then one JSON line per further launch, and ends when its
// standard input closes. A further instance never reaches its setup hook.
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <thread>

#include "framework/headless/runtime.hpp"
#include "framework/plugins/single_instance_plugin.hpp"

namespace {

class NoAssets : public fw::Assets {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> iter() const override { return {}; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  static std::mutex out;
  fw::headless::Options options;
  options.automation_from_env = false;
  fw::plugins::SingleInstancePlugin::Options si;
  si.socket_path = argv[1];
  auto plugin = std::make_shared<fw::plugins::SingleInstancePlugin>(
      [](const fw::App& app, std::vector<std::string> args, std::string cwd) {
        std::lock_guard lock(out);
        std::cout << nlohmann::json{{"app", app.config().identifier}, {"args", args}, {"cwd", cwd}}.dump()
                  << std::endl;
      },
      si);
  fw::Builder b;
  b.runtime(fw::headless::make_runtime(options));
  b.plugin(plugin);
  b.launch_args(std::vector<std::string>(argv + 2, argv + argc));
  b.setup([](fw::App& app) -> fw::Result<void> {
    {
      std::lock_guard lock(out);
      std::cout << "setup" << std::endl;
    }
    std::thread([app] {
      char c;
      while (::read(STDIN_FILENO, &c, 1) > 0) {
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
  return app->run_return();
}
