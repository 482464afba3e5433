/*
 * Keeps the plugin's parsed scheme configuration under `mutex_` and records incoming links in a
 * `CurrentLinks` object, which has its own lock. `setup` parses the entry, stores it, then filters
 * the launch arguments through it. Later openings arrive as run events or direct `open_links`
 * calls; each one replaces the current links and emits the app-wide event. Page commands either
 * read the current links or register, unregister or query a scheme handler built from the app's
 * identifier, product name and executable path.
 */
#include "framework/plugins/deep_link_plugin.hpp"

#include "framework/js/page_scripts.hpp"
#include "framework/plugins/autostart.hpp"

namespace fw::plugins {

Result<void> DeepLinkPlugin::setup(App& app, const nlohmann::json* config) {
  auto parsed = deep_link::parse_config(config);
  // A malformed entry returns before `config_` is touched, so it keeps its earlier value.
  if (!parsed) return parsed.error();
  {
    // The braces release this lock before `links_in` below takes `mutex_` again; `std::mutex` is
    // not recursive, so relocking in the same scope would deadlock.
    std::lock_guard lock(mutex_);
    config_ = std::move(*parsed);
  }
  auto links = links_in(app.launch_args());
  // With no matching arguments the current links stay unset, so `get_current` answers null rather
  // than an empty array.
  if (!links.empty()) links_.set(std::move(links));
  return {};
}

deep_link::Config DeepLinkPlugin::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::vector<std::string> DeepLinkPlugin::links_in(const std::vector<std::string>& args) const {
  std::lock_guard lock(mutex_);
  return deep_link::links_in_args(config_, args);
}

void DeepLinkPlugin::on_run_event(const App& app, const RunEvent& event) {
  if (const auto* opened = event.as<RunEvent::Opened>()) open_links(app, opened->urls);
}

void DeepLinkPlugin::open_links(const App& app, std::vector<std::string> urls) {
  // The payload is built from `urls` before they are moved into `links_`.
  nlohmann::json payload = deep_link::new_url_payload(urls);
  links_.set(std::move(urls));
  (void)app.emit(deep_link::kNewUrlEvent, payload);
}

deep_link::Handler DeepLinkPlugin::handler(const App& app) const {
  auto exe = autostart::current_executable();
  // A missing executable becomes an empty string; `register` and `unregister` reject that below,
  // while `is_registered` still runs with it.
  return deep_link::Handler{app.config().identifier, app.config().product_name, exe ? *exe : std::string()};
}

bool DeepLinkPlugin::on_invoke(Invoke& invoke, std::string_view command) {
  if (command == "get_current") {
    invoke.resolver.resolve(links_.to_json());
    return true;
  }
  if (command != "register" && command != "unregister" && command != "is_registered") return false;

  // A missing or non-string "protocol" rejects the call, yet still returns true because the
  // command was recognised.
  auto scheme = invoke.arg<std::string>("protocol");
  if (!scheme) {
    invoke.resolver.reject(scheme.error().message);
    return true;
  }
  auto h = handler(invoke.app());
  if (command == "is_registered") {
    auto r = deep_link::is_registered(h, *scheme);
    if (r) {
      invoke.resolver.resolve(*r);
    } else {
      invoke.resolver.reject(r.error().message);
    }
    return true;
  }
  if (h.executable.empty()) {
    invoke.resolver.reject("cannot find the app's executable");
    return true;
  }
  auto r = command == "register" ? deep_link::register_scheme(h, *scheme) : deep_link::unregister_scheme(h, *scheme);
  if (r) {
    invoke.resolver.resolve(nullptr);
  } else {
    invoke.resolver.reject(r.error().message);
  }
  return true;
}

std::string_view DeepLinkPlugin::page_script() { return fw::page_scripts::deep_link; }

}  // namespace fw::plugins
