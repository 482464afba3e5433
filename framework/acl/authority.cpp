/*
 * Holds the permission catalogue and the capabilities resolved against it, and decides whether a
 * window and origin may call a command. The constructor indexes every manifest and every
 * permission or set name by pointers into its own copy of the catalogue, rejects duplicates, then
 * adds the seed capabilities. add_capability flattens a capability's identifiers, through sets of
 * any depth, into a list of grants before storing it under an exclusive lock. resolve_access takes
 * a shared lock, gathers allow and deny flags and scope entries from every capability that
 * matches, and lets a deny win over an allow.
 */
#include "framework/acl/authority.hpp"

#include <algorithm>
#include <functional>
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

// Values are compared as JSON, and the first occurrence keeps its place, so a scope does not grow
// when several grants repeat the same entry.
void add_unique(std::vector<nlohmann::json>& into, const std::vector<nlohmann::json>& values) {
  for (const auto& v : values) {
    if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
  }
}

std::string describe(const Origin& origin) {
  return origin.kind == Origin::Kind::Local ? std::string("the local page")
                                            : "URL " + origin.url;
}

// An entry that is not an object, or lacks a string "url" field, never matches. It counts as
// neither an allow nor a deny.
bool scope_entry_matches(const nlohmann::json& entry, std::string_view url) {
  if (!entry.is_object()) return false;
  auto it = entry.find("url");
  if (it == entry.end() || !it->is_string()) return false;
  return glob_matches(it->get_ref<const std::string&>(), url);
}

}  // namespace

// An empty allow list rejects every URL. A deny match overrides any allow match.
bool url_allowed_by_scope(const CommandScope& scope, std::string_view url) {
  auto matches = [url](const nlohmann::json& entry) { return scope_entry_matches(entry, url); };
  return std::any_of(scope.allow.begin(), scope.allow.end(), matches) &&
         std::none_of(scope.deny.begin(), scope.deny.end(), matches);
}

// The indexes hold addresses of catalogue_'s strings and permissions, so catalogue_ must not
// change after construction or those pointers would dangle.
Authority::Authority(AuthoritySeed seed)
    : catalogue_(std::move(seed.catalogue)), app_manifest_present_(seed.app_manifest_present) {
  // The index views the catalogue's strings: no name is copied.
  std::size_t count = 0;
  for (const auto& [key, manifest] : catalogue_) {
    // The total count of permissions, sets and default sets lets names_ reserve its space once.
    count += manifest.permissions.size() + manifest.permission_sets.size() + (manifest.default_permission ? 1 : 0);
  }
  manifests_.reserve(catalogue_.size());
  names_.reserve(count);
  for (const auto& [key, manifest] : catalogue_) {
    // The map stores the address of the catalogue's own key string. Later lookups use that pointer
    // as the manifest's identity.
    if (!manifests_.try_emplace(key, &key).second)
      throw std::invalid_argument("manifest " + in_quotes(key) + " appears twice");
    auto claim = [&](std::string_view name, const Permission* permission, const PermissionSet* set) {
      // A name must be unique within its manifest, but two manifests may reuse it. A set named
      // "default" collides with a manifest's default_permission, which is claimed under that same
      // name.
      if (!names_.try_emplace(NameKey{&key, name}, Named{name, permission, set}).second)
        throw std::invalid_argument("manifest " + in_quotes(key) + " names " + in_quotes(name) + " twice");
    };
    for (const auto& [id, permission] : manifest.permissions) claim(id, &permission, nullptr);
    for (const auto& [id, set] : manifest.permission_sets) claim(id, nullptr, &set);
    if (manifest.default_permission) claim("default", nullptr, &*manifest.default_permission);
  }
  for (auto& capability : seed.capabilities) {
    // The first capability that fails to resolve throws, so no Authority is built from a seed with
    // a bad capability.
    if (auto error = add_capability(std::move(capability))) throw std::invalid_argument(*error);
  }
}

std::size_t Authority::NameKeyHash::operator()(const NameKey& k) const {
  // NameKey hashes and compares the manifest by pointer. That works because each manifest has
  // exactly one key string in catalogue_.
  return std::hash<std::string_view>{}(k.name) ^ std::hash<const std::string*>{}(k.key);
}

const std::string* Authority::find_manifest(std::string_view key) const {
  auto found = manifests_.find(key);
  return found == manifests_.end() ? nullptr : found->second;
}

const Authority::Named* Authority::find_named(const std::string* key, std::string_view name) const {
  auto found = names_.find(NameKey{key, name});
  return found == names_.end() ? nullptr : &found->second;
}

std::optional<std::string> Authority::resolve(const Capability& capability,
                                              std::vector<Grant>& grants) const {
  // Sets on the path from the capability down to the identifier being expanded,
  // to name the route in errors (as "<key>:<set>") and to catch cycles.
  struct Link {
    const std::string* key;
    const Named* set;
    std::string qualified() const { return *key + ":" + std::string(set->name); }
  };
  std::vector<Link> chain;
  // The permissions granted so far, by address: each is granted once.
  std::vector<const Permission*> granted;
  // granted stays sorted by address under std::less, which gives pointers a total order, so
  // lookups can use binary search. It starts from the grants the caller already holds.
  granted.reserve(grants.size() + 64);
  const std::less<const Permission*> before;
  for (const auto& g : grants) {
    granted.insert(std::upper_bound(granted.begin(), granted.end(), g.permission, before), g.permission);
  }

  // Returns the reason `id` does not resolve, or nothing.
  auto expand = [&](auto& self, std::string_view id,
                    std::string_view relative_to) -> std::optional<std::string> {
    // The split is at the last colon. "core:window:default" gives key "core:window" and name
    // "default". "allow-set-badge" has no colon, so its key is relative_to: the app manifest at
    // top level, or the enclosing set's manifest for a set member.
    const std::size_t colon = id.rfind(':');
    const std::string_view key = colon == std::string_view::npos ? relative_to : id.substr(0, colon);
    const std::string_view name = colon == std::string_view::npos ? id : id.substr(colon + 1);
    // "core:" gives an empty name and ":x" gives an empty key. Both are reported as malformed.
    if (key.empty() || name.empty()) return "malformed identifier " + in_quotes(id);

    const std::string* manifest = find_manifest(key);
    if (manifest == nullptr) {
      return "identifier " + in_quotes(id) + " names the unknown manifest " + in_quotes(key);
    }
    const Named* named = find_named(manifest, name);
    if (named == nullptr) {
      return "identifier " + in_quotes(id) + " resolves nowhere: manifest " + in_quotes(key) +
             " has no permission or set " + in_quotes(name);
    }
    // A permission reached twice, directly or through several sets, is recorded once.
    if (const Permission* permission = named->permission) {
      auto at = std::lower_bound(granted.begin(), granted.end(), permission, before);
      if (at == granted.end() || *at != permission) {
        granted.insert(at, permission);
        grants.push_back(Grant{manifest, permission});
      }
      return std::nullopt;
    }
    const Link link{manifest, named};
    // A set that is already on the current path means a cycle. For example, A containing B
    // containing A yields "m:A" -> "m:B" -> "m:A".
    if (auto seen = std::find_if(chain.begin(), chain.end(), [&](const Link& l) { return l.set == link.set; });
        seen != chain.end()) {
      std::string cycle;
      for (auto it = seen; it != chain.end(); ++it) cycle += in_quotes(it->qualified()) + " -> ";
      // The chain is cleared so the caller adds no second route after the cycle text.
      chain.clear();  // the cycle already shows the route
      return "permission sets form a cycle: " + cycle + in_quotes(link.qualified());
    }
    chain.push_back(link);
    for (const auto& member : named->set->permissions) {
      // An error returns without popping, so the chain still shows the path down to the failing
      // identifier.
      if (auto error = self(self, member, *manifest)) return error;
    }
    // Popping on success means a set reached along two separate branches is not taken for a cycle.
    chain.pop_back();
    return std::nullopt;
  };

  for (const auto& id : capability.permissions) {
    chain.clear();
    // The chain is cleared for each top-level identifier, so a route left over from an earlier
    // identifier never leaks into this one.
    if (auto error = expand(expand, id, kAppManifestKey)) {
      std::string route;
      // Example route: (inside "core:default" -> "core:window:default").
      for (const auto& set : chain) route += (route.empty() ? " (inside " : " -> ") + in_quotes(set.qualified());
      if (!route.empty()) route += ")";
      // The first failure refuses the whole capability. The caller throws away the grants
      // collected so far.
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
  // The identifier check and the insert happen under one exclusive lock, so when two capabilities
  // with the same identifier are added at once, only the first is accepted.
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
  // The window label must be listed exactly. There is no wildcard matching here.
  if (!lists(capability.windows, window_label)) return false;
  // A local origin depends only on the capability's local flag. A remote one must match one of its
  // URL patterns.
  if (origin.kind == Origin::Kind::Local) return capability.local;
  return std::any_of(capability.remote_urls.begin(), capability.remote_urls.end(),
                     [&](const std::string& pattern) {
                       return url_pattern_matches(pattern, origin.url);
                     });
}

Access Authority::resolve_access(std::string_view command, std::string_view window_label,
                                 const Origin& origin) const {
  // A name with a bar has the form "key|name", for example "core:window|set_title", which gives
  // key "core:window" and name "set_title". A name without a bar is an app command.
  const std::size_t bar = command.find('|');
  const bool app_command = bar == std::string_view::npos;
  // When the app has no manifest of its own, app commands are allowed with no scope at all.
  if (app_command && !app_manifest_present_) return Access{true, {}, {}};

  const std::string_view key = app_command ? std::string_view(kAppManifestKey) : command.substr(0, bar);
  const std::string_view name = app_command ? command : command.substr(bar + 1);
  auto refuse = [&](std::string_view why) {
    return Access{false,
                  "command " + in_quotes(command) + " not allowed on window " + in_quotes(window_label) +
                      " from " + describe(origin) + ": " + std::string(why),
                  {}};
  };
  // A second bar, as in "a|b|c", leaves a bar in the name and is refused.
  if (key.empty() || name.empty() || name.find('|') != std::string_view::npos) {
    return refuse("malformed command name");
  }

  bool any_match = false;
  bool allowed = false;
  bool denied = false;
  CommandScope scope;
  // Checks share the lock and can run together. add_capability's exclusive lock keeps them out
  // while a capability is being stored.
  std::shared_lock lock(mutex_);
  for (const auto& resolved : capabilities_) {
    if (!matches(resolved.capability, window_label, origin)) continue;
    any_match = true;
    for (const auto& grant : resolved.grants) {
      // The key text is compared, so only grants from the command's own manifest count.
      if (*grant.manifest_key != key) continue;
      const Permission& p = *grant.permission;
      // Flags accumulate across every matching capability. Scope entries are gathered from every
      // grant of this manifest, whether or not that grant names the command.
      allowed = allowed || lists(p.commands_allow, name);
      denied = denied || lists(p.commands_deny, name);
      if (p.scope_allow) add_unique(scope.allow, *p.scope_allow);
      if (p.scope_deny) add_unique(scope.deny, *p.scope_deny);
    }
  }
  if (!any_match) return refuse("no capability applies to this window and origin");
  // A deny is checked before an allow, so it wins even when another capability grants the command.
  if (denied) return refuse("a permission denies it");
  if (!allowed) return refuse("no permission grants it");
  return Access{true, {}, std::move(scope)};
}

// Returns copies of the stored capabilities without their resolved grants, taken under the shared
// lock.
std::vector<Capability> Authority::capabilities() const {
  std::shared_lock lock(mutex_);
  std::vector<Capability> out;
  out.reserve(capabilities_.size());
  for (const auto& resolved : capabilities_) out.push_back(resolved.capability);
  return out;
}

}  // namespace fw::acl
