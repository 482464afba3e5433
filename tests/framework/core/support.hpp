// Shared pieces of the framework tests: a small permission catalogue of the
// tests' own, an in-memory asset table, a context, and readers for the scripts
// the framework evaluates in a page.
#pragma once

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/core/app.hpp"
#include "framework/headless/runtime.hpp"

namespace fwtest {

using nlohmann::json;

// Assets served from an in-memory map of path to text. get copies the text out as bytes, or
// answers nullopt for an unknown path; iter lists paths in the map's sorted order; no CSP hashes
// are given.
class MapAssets : public fw::Assets {
 public:
  explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  std::vector<std::string> iter() const override {
    std::vector<std::string> out;
    for (auto& [k, v] : files_) out.push_back(k);
    return out;
  }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> files_;
};

// A permission allowing exactly one command. Underscores become hyphens only in the identifier:
// allow("window_only") is named allow-window-only yet still names the command window_only.
inline fw::acl::Permission allow(std::string command) {
  fw::acl::Permission p;
  p.identifier = "allow-" + command;
  std::replace(p.identifier.begin(), p.identifier.end(), '_', '-');
  p.commands_allow = {std::move(command)};
  return p;
}

// The deny counterpart of allow, named deny-<command> and listing the command among those denied.
inline fw::acl::Permission deny(std::string command) {
  fw::acl::Permission p;
  p.identifier = "deny-" + command;
  std::replace(p.identifier.begin(), p.identifier.end(), '_', '-');
  p.commands_deny = {std::move(command)};
  return p;
}

// Two permissions per command, sorted by identifier: commands {ping, echo} give allow-echo,
// allow-ping, deny-echo, deny-ping. A default set, when given, becomes a set named default listing
// those identifiers.
inline fw::acl::PermissionManifest manifest(std::vector<std::string> commands,
                                            std::optional<std::vector<std::string>> default_set = {}) {
  fw::acl::PermissionManifest m;
  for (auto& c : commands) {
    for (auto p : {allow(c), deny(c)}) m.permissions.emplace_back(p.identifier, p);
  }
  std::sort(m.permissions.begin(), m.permissions.end(),
            [](auto& a, auto& b) { return a.first < b.first; });
  if (default_set) m.default_permission = fw::acl::PermissionSet{"default", "", *default_set};
  return m;
}

// App commands, the framework's event and window commands, and one plugin "demo".
inline fw::acl::Catalogue test_catalogue() {
  fw::acl::Catalogue c;
  // App commands sit under the app manifest key, so capabilities name them bare, as allow-ping.
  c.emplace_back(fw::acl::kAppManifestKey,
                 manifest({"ping", "echo", "stream", "keep", "decline", "window_only", "panic_now"}));
  // Its default set lists all four allows, so core:event:default grants listen, unlisten, emit and
  // emit_to.
  c.emplace_back("core:event", manifest({"listen", "unlisten", "emit", "emit_to"},
                                        std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit",
                                                                 "allow-emit-to"}));
  // The default grants only internal_toggle_maximize; start_dragging needs its own permission.
  c.emplace_back("core:window", manifest({"start_dragging", "internal_toggle_maximize"},
                                         std::vector<std::string>{"allow-internal-toggle-maximize"}));
  // No default set, so each demo command must be granted by name.
  c.emplace_back("demo", manifest({"hello", "other"}));
  return c;
}

// By default the capability covers window main, local pages, and no remote URLs.
inline fw::acl::Capability capability(std::string id, std::vector<std::string> permissions,
                                      std::vector<std::string> windows = {"main"}, bool local = true,
                                      std::vector<std::string> remote_urls = {}) {
  fw::acl::Capability cap;
  cap.identifier = std::move(id);
  cap.local = local;
  cap.windows = std::move(windows);
  cap.remote_urls = std::move(remote_urls);
  cap.permissions = std::move(permissions);
  return cap;
}

// Everything a page of window "main" may call in these tests.
inline fw::acl::Capability everything() {
  return capability("everything", {"allow-ping", "allow-echo", "allow-stream", "allow-keep", "allow-decline",
                                   "allow-window-only", "allow-panic-now", "core:event:default",
                                   "core:window:allow-start-dragging", "core:window:default",
                                   "demo:allow-hello", "demo:allow-other"},
                    {"main", "other"}, true, {"https://site.example/*"});
}

inline const char kIndexHtml[] = "<!doctype html><title>Demo</title>";

// A context with product name Demo, two assets, two page scripts, and an authority using
// test_catalogue with the app manifest marked present.
inline fw::Context test_context() {
  fw::Context ctx;
  ctx.config.product_name = "Demo";
  ctx.config.version = "1.2.3";
  ctx.config.identifier = "com.example.demo";
  ctx.assets = std::make_unique<MapAssets>(std::map<std::string, std::string>{
      {"/index.html", kIndexHtml}, {"/app.js", "console.log(1)"}});
  ctx.authority.catalogue = test_catalogue();
  ctx.authority.app_manifest_present = true;
  static const char* const kScripts[] = {"/* page api */", "/* plugin */"};
  ctx.page_scripts = {kScripts[0], kScripts[1]};
  return ctx;
}

// automation_from_env is off, so the runtime is set only by these options.
inline std::shared_ptr<fw::headless::HeadlessRuntime> quiet_runtime(double scale = 1.0) {
  fw::headless::Options options;
  options.scale_factor = scale;
  options.automation_from_env = false;
  return fw::headless::make_runtime(options);
}

// One reply the framework evaluated in a page: which callback, and the value.
struct PageReply {
  std::uint64_t callback;
  json value;
};

// Keeps only scripts that are entirely a __reply(id, value) call and parses them. The greedy (.*)
// runs to the last ), keeping a value with parentheses whole; a script with a raw newline cannot
// match, since . stops there.
inline std::vector<PageReply> page_replies(const std::vector<std::string>& scripts) {
  static const std::regex re(R"(^window\.__NATIVE__\.__reply\((\d+), (.*)\)$)");
  std::vector<PageReply> out;
  std::smatch m;
  for (auto& s : scripts)
    if (std::regex_match(s, m, re)) out.push_back({std::stoull(m[1]), json::parse(m[2].str())});
  return out;
}

struct PageChannelMessage {
  std::uint64_t channel;
  std::uint64_t index;
  json message;
};

inline std::vector<PageChannelMessage> page_channel_messages(const std::vector<std::string>& scripts) {
  // Same scheme as page_replies, with three groups: channel id, index, then the message.
  static const std::regex re(R"(^window\.__NATIVE__\.__channel\((\d+), (\d+), (.*)\)$)");
  std::vector<PageChannelMessage> out;
  std::smatch m;
  for (auto& s : scripts)
    if (std::regex_match(s, m, re))
      out.push_back({std::stoull(m[1]), std::stoull(m[2]), json::parse(m[3].str())});
  return out;
}

// The text a page posts for one invoke.
inline std::string page_call(const std::string& cmd, std::uint64_t callback, std::uint64_t error,
                             const json& args = json::object()) {
  // page_call("echo", 11, 12) gives {"args":{},"callback":11,"cmd":"echo","error":12}, since
  // nlohmann::json sorts object keys.
  return json{{"cmd", cmd}, {"callback", callback}, {"error", error}, {"args", args}}.dump();
}

}  // namespace fwtest
