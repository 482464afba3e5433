// A small app around the plugins for their adapter tests: a context whose
// catalogue holds the plugins' manifests, a page in window "main" that calls
// commands, and readers of the replies the framework hands back to the page.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/core/app.hpp"
#include "framework/headless/runtime.hpp"

namespace fw::plugins::testing {

using json = nlohmann::json;

class MapAssets : public fw::Assets {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    std::string page = "<!doctype html><title>plugins</title>";
    return std::vector<std::uint8_t>(page.begin(), page.end());
  }
  std::vector<std::string> iter() const override { return {"/index.html"}; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

inline fw::acl::PermissionManifest manifest_of(std::vector<std::string> commands,
                                               std::vector<fw::acl::Permission> extra = {}) {
  fw::acl::PermissionManifest m;
  for (auto& c : commands) {
    std::string id = c;
    std::replace(id.begin(), id.end(), '_', '-');
    fw::acl::Permission allow, deny;
    allow.identifier = "allow-" + id;
    allow.commands_allow = {c};
    deny.identifier = "deny-" + id;
    deny.commands_deny = {c};
    extra.push_back(allow);
    extra.push_back(deny);
  }
  std::sort(extra.begin(), extra.end(), [](auto& a, auto& b) { return a.identifier < b.identifier; });
  for (auto& p : extra) m.permissions.emplace_back(p.identifier, p);
  return m;
}

inline fw::Context plugin_context() {
  fw::Context ctx;
  ctx.config.product_name = "Ostrel";
  ctx.config.version = "0.1.173";
  ctx.config.identifier = "com.example.plugins";
  ctx.assets = std::make_unique<MapAssets>();
  fw::acl::Permission default_urls;
  default_urls.identifier = "allow-default-urls";
  default_urls.scope_allow = std::vector<json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}},
                                               {{"url", "http://*"}}, {{"url", "https://*"}}};
  auto& c = ctx.authority.catalogue;
  c.emplace_back("autostart", manifest_of({"enable", "disable", "is_enabled"}));
  c.emplace_back("deep-link", manifest_of({"get_current", "register", "unregister", "is_registered"}));
  c.emplace_back("opener", manifest_of({"open_url", "open_path", "reveal_item_in_dir"}, {default_urls}));
  c.emplace_back("window-state", manifest_of({"filename", "restore_state", "save_window_state"}));
  return ctx;
}

inline fw::acl::Capability grant(std::vector<std::string> permissions) {
  fw::acl::Capability cap;
  cap.identifier = "test";
  cap.local = true;
  cap.windows = {"main"};
  cap.permissions = std::move(permissions);
  return cap;
}

inline std::string page_call(const std::string& cmd, std::uint64_t id, const json& args = json::object()) {
  // Resolve and reject ids: `id` and `id + 1`.
  return json{{"cmd", cmd}, {"callback", id}, {"error", id + 1}, {"args", args}}.dump();
}

struct PageReply {
  std::uint64_t id;
  json value;
};

inline std::map<std::uint64_t, json> page_replies(const std::vector<std::string>& scripts) {
  static const std::regex re(R"(^window\.__NATIVE__\.__reply\((\d+), (.*)\)$)");
  std::map<std::uint64_t, json> out;
  std::smatch m;
  for (auto& s : scripts)
    if (std::regex_match(s, m, re)) out[std::stoull(m[1])] = json::parse(m[2].str());
  return out;
}

// What a test app is made of.
struct AppRecipe {
  std::vector<std::shared_ptr<fw::Plugin>> plugins = {};
  std::vector<std::string> permissions = {};  // granted to the page of window "main"
  std::function<void(fw::Context&)> configure = nullptr;
  std::vector<std::string> launch_args = {};
  std::function<void(fw::WebviewWindowBuilder&)> window = nullptr;
  bool hide_on_close = false;  // close requests are prevented, as the app does
  // Runs first in the app's setup, after every plugin's own setup.
  std::function<void(fw::App&)> during_setup = nullptr;
};

// An app on the headless runtime with the recipe's plugins and, in setup, the
// capability and the window "main" on the local page. Work queued with `post`
// runs on the main thread once setup is done; `finish` ends the loop.
struct PluginApp {
  std::shared_ptr<fw::headless::HeadlessRuntime> runtime;
  std::optional<fw::App> app;

  explicit PluginApp(AppRecipe recipe) {
    fw::headless::Options options;
    options.automation_from_env = false;
    runtime = fw::headless::make_runtime(options);
    fw::Builder b;
    b.runtime(runtime);
    for (auto& p : recipe.plugins) b.plugin(p);
    b.launch_args(recipe.launch_args);
    if (recipe.hide_on_close) {
      b.on_window_event([](const fw::Window& w, const fw::WindowEvent& e) {
        if (auto* close = e.as<fw::WindowEvent::CloseRequested>()) {
          close->api.prevent_close();
          (void)w.hide();
        }
      });
    }
    b.setup([permissions = recipe.permissions, window = recipe.window,
             during = recipe.during_setup](fw::App& a) -> fw::Result<void> {
      if (during) during(a);
      if (auto r = a.add_capability(grant(permissions)); !r) return r;
      fw::WebviewWindowBuilder builder(a, "main", fw::WebviewUrl::app("index.html"));
      if (window) window(builder);
      auto w = builder.build();
      if (!w) return w.error();
      return {};
    });
    fw::Context ctx = plugin_context();
    if (recipe.configure) recipe.configure(ctx);
    auto built = b.build(std::move(ctx));
    if (!built) throw std::runtime_error(built.error().message);
    app.emplace(std::move(built).value());
  }

  void post(std::function<void()> f) { runtime->post(std::move(f)); }
  void call(const std::string& cmd, std::uint64_t id, const json& args = json::object()) {
    post([this, cmd, id, args] { (void)runtime->post_ipc("main", page_call(cmd, id, args)); });
  }
  std::map<std::uint64_t, json> replies() { return page_replies(runtime->window("main")->webview.evaluated); }
  int finish(fw::RunHook hook = {}) {
    post([this] { app->exit(0); });
    return app->run_return(std::move(hook));
  }
};

}  // namespace fw::plugins::testing
