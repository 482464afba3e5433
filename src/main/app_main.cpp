#include "src/main/app_main.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "context/app_context.hpp"
#include "framework/plugins/autostart_plugin.hpp"
#include "framework/plugins/deep_link_plugin.hpp"
#include "framework/plugins/opener_plugin.hpp"
#include "framework/plugins/single_instance_plugin.hpp"
#include "framework/plugins/updater_plugin.hpp"
#include "framework/plugins/window_state_plugin.hpp"
#include "src/connect/running.hpp"
#include "src/executor/status.hpp"
#include "src/main/commands.hpp"
#include "src/main/main_window.hpp"
#include "src/main/plugins.hpp"
#include "src/main/resident.hpp"
#include "src/main/setup.hpp"
#include "src/main/signals.hpp"
#include "src/notices/state.hpp"
#include "src/updates/status.hpp"

namespace ostrel {

namespace {

// A stop of the main thread before the event loop runs: the message on
// standard error, exit status 101.
[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(fw::kPanicExitCode);
}

struct ThreadWork {
  const std::function<void()>* work = nullptr;
  bool panicked = false;
};

void* thread_main(void* arg) {
  auto* run = static_cast<ThreadWork*>(arg);
  try {
    (*run->work)();
  } catch (...) {
    run->panicked = true;
  }
  return nullptr;
}

}  // namespace

ThreadRun run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return {ThreadOutcome::NotStarted, std::strerror(rc)};
  ThreadWork run{&work, false};
  pthread_t thread{};
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &run);
  pthread_attr_destroy(&attr);
  if (rc != 0) return {ThreadOutcome::NotStarted, std::strerror(rc)};
  pthread_join(thread, nullptr);
  return {run.panicked ? ThreadOutcome::Panicked : ThreadOutcome::Finished, {}};
}

std::vector<std::shared_ptr<fw::Plugin>> plugins_before_updater() {
  fw::plugins::AutostartPlugin::Options login_item;
  login_item.launcher = fw::plugins::autostart::Launcher::LaunchAgent;
  login_item.args = {std::string(kAtLogin)};
  return {
      std::make_shared<fw::plugins::SingleInstancePlugin>(
          [](const fw::App& app, std::vector<std::string> args, std::string cwd) {
            on_second_instance(app, args, cwd);
          }),
      std::make_shared<fw::plugins::DeepLinkPlugin>(),
      std::make_shared<fw::plugins::OpenerPlugin>(),
      std::make_shared<fw::plugins::AutostartPlugin>(std::move(login_item)),
  };
}

std::shared_ptr<fw::Plugin> window_state_plugin() {
  fw::plugins::WindowStatePlugin::Options options;
  // Visibility is the app's own: setup creates the window hidden and the page
  // load or the user shows it.
  options.flags = fw::plugins::window_state::kAll & ~fw::plugins::window_state::kVisible;
  return std::make_shared<fw::plugins::WindowStatePlugin>(std::move(options));
}

void on_second_instance(const fw::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  (void)args;  // a second launch's arguments, "--at-login" included, change nothing here
  (void)cwd;
  resident::show_main_window(app);
}

void on_run_event(const fw::App& app, const fw::RunEvent& event) {
  if (event.as<fw::RunEvent::Reopen>()) resident::show_main_window(app);
}

void manage_states(fw::Builder& builder) {
  builder.manage<connect::Running>();
  builder.manage<connect::ClaudeLogin>();
  builder.manage<resident::StartHidden>();
  builder.manage<notices::Notices>();
  builder.manage<updates::Updates>();
  builder.manage<executor::Executor>();
}

void app_main(std::shared_ptr<fw::Runtime> runtime) {
  fw::Builder builder;
  builder.runtime(std::move(runtime));

  for (auto& plugin : plugins_before_updater()) builder.plugin(plugin);
  // The self-updater comes fifth.
  builder.plugin(std::make_shared<fw::plugins::UpdaterPlugin>());
  builder.plugin(window_state_plugin());

  manage_states(builder);

  builder.on_page_command([](fw::Invoke& invoke) { return dispatch_command(invoke); });
  builder.on_menu_event([](const fw::App& app, const std::string& id) { handle_menu_event(app, id); });
  builder.on_window_event(resident::hide_on_close);
  builder.setup([](fw::App& app) { return setup(app); });

  // The context is built on a thread with a large stack; the asset table is
  // made here and moved onto that thread.
  context::AssetTable assets;
  std::optional<context::AppContext> built;
  auto run = run_on_thread_with_stack(kContextStackSize, [&built, &assets] {
    built.emplace(context::build_app_context(std::move(assets)));
  });
  if (run.outcome == ThreadOutcome::NotStarted) stop("unable to create thread with 8MiB stack: " + run.error);
  if (run.outcome == ThreadOutcome::Panicked || !built) stop("the generated context panicked during creation");

  auto app = builder.build(std::move(*built));
  if (!app) stop("error while building Ostrel: " + app.error().message);
  // A further launch ends here, handed over or not, before the loop starts
  // anything of the app's (its automation socket, the plugins, setup).
  if (auto single = app->plugin<fw::plugins::SingleInstancePlugin>()) single->claim(*app);
  quit_on_termination_signals(*app);
  app->run(on_run_event);
}

}  // namespace ostrel
