#include "framework/acl/authority.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "framework/acl/pattern.hpp"

namespace fw::acl {
namespace {

std::string in_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

bool lists(const std::vector<std::string>& commands, std::string_view command) {
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

void add_unique(std::vector<nlohmann::json>& into, const std::vector<nlohmann::json>& values) {
  for (const auto& v : values) {
    if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
  }
}

std::string describe(const Origin& origin) {
  return origin.kind == Origin::Kind::Local ? std::string("the local page")
                                            : "URL " + origin.url;
}

bool scope_entry_matches(const nlohmann::json& entry, std::string_view url) {
  if (!entry.is_object()) return false;
  auto it = entry.find("url");
  if (it == entry.end() || !it->is_string()) return false;
  return glob_matches(it->get_ref<const std::string&>(), url);
}

}  // namespace

bool url_allowed_by_scope(const CommandScope& scope, std::string_view url) {
  auto matches = [url](const nlohmann::json& entry) { return scope_entry_matches(entry, url); };
  return std::any_of(scope.allow.begin(), scope.allow.end(), matches) &&
         std::none_of(scope.deny.begin(), scope.deny.end(), matches);
}

Authority::Authority(AuthoritySeed seed)
    : catalogue_(std::move(seed.catalogue)), app_manifest_present_(seed.app_manifest_present) {
  for (const auto& [key, manifest] : catalogue_) {
    auto [slot, fresh] = index_.try_emplace(key);
    if (!fresh) throw std::invalid_argument("manifest " + in_quotes(key) + " appears twice");
    ManifestIndex& entry = slot->second;
    auto claim = [&](const std::string& name) {
      if (entry.permissions.contains(name) || entry.sets.contains(name)) {
        throw std::invalid_argument("manifest " + in_quotes(key) + " names " + in_quotes(name) +
                                    " twice");
      }
    };
    for (const auto& [id, permission] : manifest.permissions) {
      claim(id);
      entry.permissions.emplace(id, &permission);
    }
    for (const auto& [id, set] : manifest.permission_sets) {
      claim(id);
      entry.sets.emplace(id, &set);
    }
    if (manifest.default_permission) {
      claim("default");
      entry.sets.emplace("default", &*manifest.default_permission);
    }
  }
  for (auto& capability : seed.capabilities) {
    if (auto error = add_capability(std::move(capability))) throw std::invalid_argument(*error);
  }
}

std::optional<std::string> Authority::resolve(const Capability& capability,
                                              std::vector<Grant>& grants) const {
  // Sets on the path from the capability down to the identifier being expanded,
  // as "<key>:<set>", to name the route in errors and to catch cycles.
  std::vector<std::string> chain;

  // Returns the reason `id` does not resolve, or nothing.
  auto expand = [&](auto& self, std::string_view id,
                    std::string_view relative_to) -> std::optional<std::string> {
    const std::size_t colon = id.rfind(':');
    const std::string_view key = colon == std::string_view::npos ? relative_to : id.substr(0, colon);
    const std::string_view name = colon == std::string_view::npos ? id : id.substr(colon + 1);
    if (key.empty() || name.empty()) return "malformed identifier " + in_quotes(id);

    auto manifest = index_.find(key);
    if (manifest == index_.end()) {
      return "identifier " + in_quotes(id) + " names the unknown manifest " + in_quotes(key);
    }
    if (auto p = manifest->second.permissions.find(name); p != manifest->second.permissions.end()) {
      const Permission* permission = p->second;
      if (std::none_of(grants.begin(), grants.end(),
                       [&](const Grant& g) { return g.permission == permission; })) {
        grants.push_back(Grant{&manifest->first, permission});
      }
      return std::nullopt;
    }
    auto s = manifest->second.sets.find(name);
    if (s == manifest->second.sets.end()) {
      return "identifier " + in_quotes(id) + " resolves nowhere: manifest " + in_quotes(key) +
             " has no permission or set " + in_quotes(name);
    }
    std::string qualified = std::string(key) + ":" + std::string(name);
    if (auto seen = std::find(chain.begin(), chain.end(), qualified); seen != chain.end()) {
      std::string cycle;
      for (auto it = seen; it != chain.end(); ++it) cycle += in_quotes(*it) + " -> ";
      chain.clear();  // the cycle already shows the route
      return "permission sets form a cycle: " + cycle + in_quotes(qualified);
    }
    chain.push_back(std::move(qualified));
    for (const auto& member : s->second->permissions) {
      if (auto error = self(self, member, manifest->first)) return error;
    }
    chain.pop_back();
    return std::nullopt;
  };

  for (const auto& id : capability.permissions) {
    chain.clear();
    if (auto error = expand(expand, id, kAppManifestKey)) {
      std::string route;
      for (const auto& set : chain) route += (route.empty() ? " (inside " : " -> ") + in_quotes(set);
      if (!route.empty()) route += ")";
      return "capability " + in_quotes(capability.identifier) + " refused: " + *error + route;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Authority::add_capability(Capability capability) {
  if (capability.identifier.empty()) return std::string("capability refused: empty identifier");
  // The catalogue never changes, so resolving needs no lock.
  std::vector<Grant> grants;
  if (auto error = resolve(capability, grants)) return error;

  std::unique_lock lock(mutex_);
  for (const auto& existing : capabilities_) {
    if (existing.capability.identifier == capability.identifier) {
      return "capability " + in_quotes(capability.identifier) + " refused: the identifier is taken";
    }
  }
  capabilities_.push_back(Resolved{std::move(capability), std::move(grants)});
  return std::nullopt;
}

bool Authority::matches(const Capability& capability, std::string_view window_label,
                        const Origin& origin) const {
  if (!lists(capability.windows, window_label)) return false;
  if (origin.kind == Origin::Kind::Local) return capability.local;
  return std::any_of(capability.remote_urls.begin(), capability.remote_urls.end(),
                     [&](const std::string& pattern) {
                       return url_pattern_matches(pattern, origin.url);
                     });
}

Access Authority::resolve_access(std::string_view command, std::string_view window_label,
                                 const Origin& origin) const {
  const std::size_t bar = command.find('|');
  const bool app_command = bar == std::string_view::npos;
  if (app_command && !app_manifest_present_) return Access{true, {}, {}};

  const std::string_view key = app_command ? std::string_view(kAppManifestKey) : command.substr(0, bar);
  const std::string_view name = app_command ? command : command.substr(bar + 1);
  auto refuse = [&](std::string_view why) {
    return Access{false,
                  "command " + in_quotes(command) + " not allowed on window " + in_quotes(window_label) +
                      " from " + describe(origin) + ": " + std::string(why),
                  {}};
  };
  if (key.empty() || name.empty() || name.find('|') != std::string_view::npos) {
    return refuse("malformed command name");
  }

  bool any_match = false;
  bool allowed = false;
  bool denied = false;
  CommandScope scope;
  std::shared_lock lock(mutex_);
  for (const auto& resolved : capabilities_) {
    if (!matches(resolved.capability, window_label, origin)) continue;
    any_match = true;
    for (const auto& grant : resolved.grants) {
      if (*grant.manifest_key != key) continue;
      const Permission& p = *grant.permission;
      allowed = allowed || lists(p.commands_allow, name);
      denied = denied || lists(p.commands_deny, name);
      if (p.scope_allow) add_unique(scope.allow, *p.scope_allow);
      if (p.scope_deny) add_unique(scope.deny, *p.scope_deny);
    }
  }
  if (!any_match) return refuse("no capability applies to this window and origin");
  if (denied) return refuse("a permission denies it");
  if (!allowed) return refuse("no permission grants it");
  return Access{true, {}, std::move(scope)};
}

std::vector<Capability> Authority::capabilities() const {
  std::shared_lock lock(mutex_);
  std::vector<Capability> out;
  out.reserve(capabilities_.size());
  for (const auto& resolved : capabilities_) out.push_back(resolved.capability);
  return out;
}

}  // namespace fw::acl
