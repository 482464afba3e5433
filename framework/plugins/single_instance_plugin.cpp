#include "framework/plugins/single_instance_plugin.hpp"

#include <cstdio>
#include <cstdlib>

#include "framework/plugins/deep_link_plugin.hpp"

namespace fw::plugins {

SingleInstancePlugin::SingleInstancePlugin(Callback callback) : SingleInstancePlugin(std::move(callback), {}) {}

SingleInstancePlugin::SingleInstancePlugin(Callback callback, Options options)
    : callback_(std::move(callback)), options_(std::move(options)) {}

SingleInstancePlugin::~SingleInstancePlugin() = default;

Result<void> SingleInstancePlugin::setup(App& app, const nlohmann::json*) {
  std::string path;
  if (options_.socket_path) {
    path = *options_.socket_path;
  } else {
    auto found = single_instance::socket_path(app.config().identifier);
    if (!found) {
      // Without a usable socket the app still runs, only without the hand-over.
      std::fprintf(stderr, "single instance: %s\n", found.error().message.c_str());
      return {};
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
  auto claimed = single_instance::claim(
      path, launch, runtime, [weak_app, callback = callback_](std::vector<std::string> a, std::string cwd) {
        auto inner = weak_app.lock();
        if (!inner) return;  // the app is gone; nobody to tell
        App handle(std::move(inner));
#if !defined(__APPLE__)
        if (auto links = handle.plugin<DeepLinkPlugin>(); links && a.size() > 1) {
          auto urls = links->links_in(std::vector<std::string>(a.begin() + 1, a.end()));
          if (!urls.empty()) links->open_links(handle, std::move(urls));
        }
#endif
        if (callback) callback(handle, std::move(a), std::move(cwd));
      });
  if (!claimed) {
    std::fprintf(stderr, "single instance: %s\n", claimed.error().message.c_str());
    return {};
  }
  if (!claimed->first()) {
    if (options_.on_handed_over) {
      options_.on_handed_over();
      return {};
    }
    // Nothing of this launch is needed any more; no destructor has to run.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  listener_ = std::move(claimed->listener);
  return {};
}

}  // namespace fw::plugins
