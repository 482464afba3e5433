#include "framework/plugins/single_instance_plugin.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "framework/plugins/deep_link_plugin.hpp"

namespace fw::plugins {

// Holds further launches until it is opened, then lets them through one at a
// time in the order they came. Whoever finds nobody delivering becomes the
// deliverer and empties the queue, so a launch never overtakes an earlier one.
class SingleInstancePlugin::Gate {
 public:
  using Deliver = std::function<void(single_instance::Launch)>;
  explicit Gate(Deliver deliver) : deliver_(std::move(deliver)) {}

  void arrive(single_instance::Launch launch) {
    {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(launch));
      if (!open_ || delivering_) return;
      delivering_ = true;
    }
    deliver_all();
  }

  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      if (delivering_ || held_.empty()) return;
      delivering_ = true;
    }
    deliver_all();
  }

 private:
  void deliver_all() {
    for (;;) {
      single_instance::Launch next;
      {
        std::lock_guard lock(mutex_);
        if (held_.empty()) {
          delivering_ = false;
          return;
        }
        next = std::move(held_.front());
        held_.pop_front();
      }
      try {
        deliver_(std::move(next));
      } catch (...) {
        // A delivery that ends this thread hands the role on to the next
        // arrival rather than leave every later launch held.
        std::lock_guard lock(mutex_);
        delivering_ = false;
        throw;
      }
    }
  }

  Deliver deliver_;
  std::mutex mutex_;
  bool open_ = false;
  bool delivering_ = false;
  std::deque<single_instance::Launch> held_;
};

SingleInstancePlugin::SingleInstancePlugin(Callback callback) : SingleInstancePlugin(std::move(callback), {}) {}

SingleInstancePlugin::SingleInstancePlugin(Callback callback, Options options)
    : callback_(std::move(callback)), options_(std::move(options)) {}

SingleInstancePlugin::~SingleInstancePlugin() = default;

Result<void> SingleInstancePlugin::setup(App& app, const nlohmann::json*) {
  claim(app);
  return {};
}

void SingleInstancePlugin::on_run_event(const App&, const RunEvent& event) {
  // This plugin comes first, so launches are held before anything of the
  // request runs, a save of window state included.
  if (listener_ && event.as<RunEvent::ExitRequested>()) listener_->hold();
}

void SingleInstancePlugin::on_exit_prevented(const App&) {
  if (listener_) listener_->release();
}

void SingleInstancePlugin::on_ending(const App&) {
  if (listener_) listener_->close();
}

void SingleInstancePlugin::claim(const App& app) {
  if (claimed_) return;
  claimed_ = true;
  std::string path;
  if (options_.socket_path) {
    path = *options_.socket_path;
  } else {
    auto found = single_instance::socket_path(app.config().identifier);
    if (!found) {
      // Without a usable socket the app still runs, only without the hand-over.
      std::fprintf(stderr, "single instance: %s\n", found.error().message.c_str());
      return;
    }
    path = *found;
  }

  single_instance::Launch launch = single_instance::current_launch();
  // The program as this process was started, then the arguments the app sees.
  std::vector<std::string> args;
  if (!launch.args.empty()) args.push_back(launch.args.front());
  const auto& rest = app.launch_args();
  args.insert(args.end(), rest.begin(), rest.end());
  launch.args = std::move(args);

  fw::async::Runtime& runtime = options_.runtime ? *options_.runtime : fw::async::runtime();
  // Weak: the app owns this plugin, which owns the listener and so this callback.
  std::weak_ptr<detail::AppInner> weak_app = app.inner();
  gate_ = std::make_shared<Gate>([weak_app, callback = callback_](single_instance::Launch further) {
    auto inner = weak_app.lock();
    if (!inner) return;  // the app is gone; nobody to tell
    App handle(std::move(inner));
    auto& a = further.args;
#if !defined(__APPLE__)
    if (auto links = handle.plugin<DeepLinkPlugin>(); links && a.size() > 1) {
      auto urls = links->links_in(std::vector<std::string>(a.begin() + 1, a.end()));
      if (!urls.empty()) links->open_links(handle, std::move(urls));
    }
#endif
    if (callback) callback(handle, std::move(a), std::move(further.cwd));
  });
  // Launches are served from the moment this process listens, which is before
  // the other plugins and the app are set up: until then they wait.
  app.when_setup_done([gate = gate_] { gate->open(); });
  auto claimed = single_instance::claim(path, launch, runtime,
                                        [gate = gate_](std::vector<std::string> a, std::string cwd) {
                                          gate->arrive(single_instance::Launch{std::move(a), std::move(cwd)});
                                        },
                                        options_.claim);
  if (!claimed) {
    std::fprintf(stderr, "single instance: %s\n", claimed.error().message.c_str());
    return;
  }
  if (claimed->not_taken) {
    // Another instance runs: this one must not run beside it on the same data,
    // and nothing of it has been set up that would have to be undone.
    std::fprintf(stderr, "single instance: another instance is running and this launch was not handed over: %s\n",
                 claimed->not_taken->c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (!claimed->first()) {
    if (options_.on_handed_over) {
      options_.on_handed_over();
      return;
    }
    // Nothing of this launch is needed any more; no destructor has to run.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  listener_ = std::move(claimed->listener);
}

}  // namespace fw::plugins
