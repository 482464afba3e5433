// The single-instance plugin: the first launch of the app listens on the
// user's socket; a further launch hands its command line and working directory
// over and ends with status 0 before the app shows anything. A further launch
// that the running instance does not take ends with status 1 and one line on
// standard error, also before anything of the app is set up.
//
// Off macOS, a link of the app's schemes opens the app by launching it with the
// link as an argument; when the app already runs, such links among a further
// launch's arguments go to the deep-link plugin as if the system had opened
// the running app with them (on macOS the system does that itself).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/app.hpp"
#include "framework/plugins/single_instance.hpp"

namespace fw::plugins {

class SingleInstancePlugin : public fw::Plugin {
 public:
  // Runs in the first instance for every further launch, with that launch's
  // command line (program first) and working directory, in the order the
  // launches arrived. Launches that arrive before the app's setup has finished
  // are held and delivered on the main thread once it has (the app has no
  // window yet, and its links would reach no listener); later ones on a worker
  // of the async runtime.
  using Callback = std::function<void(const App& app, std::vector<std::string> args, std::string cwd)>;

  struct Options {
    // Where to listen; none: socket_path() of the app's bundle identifier.
    std::optional<std::string> socket_path;
    // What a further launch does once its launch is handed over; none: flush
    // the standard streams and end the process with status 0.
    std::function<void()> on_handed_over;
    // The runtime that listens; none: the process-wide one.
    fw::async::Runtime* runtime = nullptr;
    // The waits of a further launch, and what it does when it begins to wait
    // for an instance on its way out.
    single_instance::ClaimOptions claim;
  };

  explicit SingleInstancePlugin(Callback callback);
  SingleInstancePlugin(Callback callback, Options options);
  ~SingleInstancePlugin() override;

  std::string name() const override { return "single-instance"; }
  // Claims the instance when claim() was not called before.
  Result<void> setup(App& app, const nlohmann::json* config) override;
  // While a quit is being decided, launches are held unanswered; once the app
  // is bound to end none is taken any more, and their launchers start as the
  // app when this process has gone.
  void on_run_event(const App& app, const RunEvent& event) override;
  void on_exit_prevented(const App& app) override;
  void on_ending(const App& app) override;

  // Claims the single instance now: the app's main calls it once the app is
  // built and before its loop runs, so that a further launch ends before the
  // loop sets up anything (an automation socket included). A further launch
  // ends here: handed over, or not taken. Once per plugin; later calls and the
  // setup's do nothing.
  void claim(const App& app);

  // Whether this process listens (false before setup, in a further instance,
  // and when the socket could not be claimed).
  bool listening() const { return listener_ != nullptr; }

 private:
  class Gate;

  Callback callback_;
  Options options_;
  bool claimed_ = false;
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<single_instance::Listener> listener_;
};

}  // namespace fw::plugins
