// The permission authority: holds the manifests and the capabilities, and decides
// for every call from a page whether it goes through, and with which scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl/types.hpp"

namespace fw::acl {

// Where the calling page comes from: the app's own local page (scheme "local"),
// or a remote page with its serialized URL.
struct Origin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // serialized page URL; empty for Local

  static Origin local() { return Origin{Kind::Local, {}}; }
  static Origin remote(std::string url) { return Origin{Kind::Remote, std::move(url)}; }
};

// The scope values a call carries: gathered from every permission of the matching
// capabilities that lives in the command's manifest and has a scope.
struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Outcome of the admission of one call.
struct Access {
  bool allowed = false;
  std::string error;   // why the call was refused; empty when allowed
  CommandScope scope;  // empty when refused

  explicit operator bool() const { return allowed; }
};

// Whether `url` may be handed on under an opener-style scope whose entries are
// objects {"url": glob}: it must match an allowed entry and no denied one.
// Entries that are not such objects are ignored.
bool url_allowed_by_scope(const CommandScope& scope, std::string_view url);

class Authority {
 public:
  // Takes the catalogue and the capabilities resolved at build time. Throws
  // std::invalid_argument when the catalogue is malformed (a manifest key or a
  // permission or set name given twice) or a seed capability does not resolve:
  // both are fixed when the app is built, so either is a programming error.
  explicit Authority(AuthoritySeed seed);

  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // Adds a capability after every permission and set identifier it names has been
  // resolved. Returns nothing on success, or the reason it was refused: an identifier
  // that resolves nowhere (named in the text), a cycle among sets, or an identifier
  // that is already taken. A refused capability leaves the authority unchanged.
  [[nodiscard]] std::optional<std::string> add_capability(Capability capability);

  // Decides a call of `command` ("set_theme" for the app's own commands,
  // "<manifest key>|<command>" for the framework's and plugins') from a page of
  // window `window_label` with origin `origin`.
  Access resolve_access(std::string_view command, std::string_view window_label,
                        const Origin& origin) const;

  // The capabilities in the order they were added.
  std::vector<Capability> capabilities() const;

  const Catalogue& catalogue() const { return catalogue_; }
  bool app_manifest_present() const { return app_manifest_present_; }

 private:
  // A name of a manifest: a permission or a set ("default" included). Names
  // view the catalogue's own strings; the manifest is the index's key.
  struct Named {
    std::string_view name;
    const Permission* permission;  // or
    const PermissionSet* set;
  };
  struct Grant {
    const std::string* manifest_key;
    const Permission* permission;
  };
  struct Resolved {
    Capability capability;
    std::vector<Grant> grants;  // each permission once, in resolution order
  };

  std::optional<std::string> resolve(const Capability& capability,
                                     std::vector<Grant>& grants) const;
  bool matches(const Capability& capability, std::string_view window_label,
               const Origin& origin) const;

  // The catalogue's own key string equal to `key`, or null; the permission or
  // set `name` of the manifest under that key string, or null.
  const std::string* find_manifest(std::string_view key) const;
  const Named* find_named(const std::string* key, std::string_view name) const;

  // Fixed at construction; the index points into it.
  const Catalogue catalogue_;
  const bool app_manifest_present_;
  // The index: each manifest's key string by its text, and each name of a
  // manifest under that key string.
  struct NameKey {
    const std::string* key;
    std::string_view name;
    bool operator==(const NameKey&) const = default;
  };
  struct NameKeyHash {
    std::size_t operator()(const NameKey& k) const;
  };
  std::unordered_map<std::string_view, const std::string*> manifests_;
  std::unordered_map<NameKey, Named, NameKeyHash> names_;

  mutable std::shared_mutex mutex_;
  std::vector<Resolved> capabilities_;  // guarded by mutex_
};

}  // namespace fw::acl
