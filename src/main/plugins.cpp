/*
 * Thin wrappers that look up a framework plugin on the app and forward one call to it. A plugin
 * that is not registered becomes an error result, except for the links, which then read as empty.
 */
#include "src/main/plugins.hpp"

#include "framework/plugins/autostart_plugin.hpp"
#include "framework/plugins/deep_link_plugin.hpp"
#include "framework/plugins/opener_plugin.hpp"

namespace ostrel {

fw::Result<void> open_url(const fw::App& app, const std::string& url) {
  auto plugin = app.plugin<fw::plugins::OpenerPlugin>();
  if (!plugin) return fw::make_error("the system opener plugin is not registered");
  return plugin->opener().open_url(url);
}

fw::Result<bool> login_item_enabled(const fw::App& app) {
  auto plugin = app.plugin<fw::plugins::AutostartPlugin>();
  if (!plugin) return fw::make_error("the open-at-login plugin is not registered");
  return plugin->is_enabled();
}

fw::Result<void> set_login_item(const fw::App& app, bool enabled) {
  auto plugin = app.plugin<fw::plugins::AutostartPlugin>();
  if (!plugin) return fw::make_error("the open-at-login plugin is not registered");
  return enabled ? plugin->enable() : plugin->disable();
}

std::vector<std::string> opened_with_links(const fw::App& app) {
  auto plugin = app.plugin<fw::plugins::DeepLinkPlugin>();
  if (!plugin) return {};
  // A failed read of the current links also yields an empty list, so callers cannot tell it from
  // having no links.
  return plugin->current().value_or(std::vector<std::string>{});
}

}  // namespace ostrel
