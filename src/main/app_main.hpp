// The app's main function: the framework's builder with the app's plugins,
// managed states and hooks, the app context built on a thread of its own, and
// the event loop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/app.hpp"
#include "framework/core/runtime.hpp"

namespace ostrel {

// Configures, builds and runs the app on `runtime`; never returns.
[[noreturn]] void app_main(std::shared_ptr<fw::Runtime> runtime);

// A later launch of the app: only brings the running one forward.
void on_second_instance(const fw::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The run hook: a dock-icon click (Reopen) shows the main window.
void on_run_event(const fw::App& app, const fw::RunEvent& event);

// Single instance (calling `on_second_instance`), deep links, system opener and
// open at login with the one launch argument "--at-login", in this order.
std::vector<std::shared_ptr<fw::Plugin>> plugins_before_updater();
// Window state: size, position, maximized, decorations and full screen; never
// visibility.
std::shared_ptr<fw::Plugin> window_state_plugin();

// Registers the six managed states with their initial values, in order.
void manage_states(fw::Builder& builder);

// The stack of the thread that builds the app context.
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// How a run of `work` on a thread of its own ended.
enum class ThreadOutcome { Finished, Panicked, NotStarted };
struct ThreadRun {
  ThreadOutcome outcome = ThreadOutcome::NotStarted;
  std::string error;  // the system's error when the thread could not be created
};

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for
// it. A throw inside `work` counts as a panic of that thread.
ThreadRun run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

}  // namespace ostrel
