/*
 * Reads the updater's configuration, fetches and checks the release manifest, then downloads,
 * verifies and installs a package. Updater::build checks the endpoint and parses the public key.
 * check() fetches the manifest within a size limit, picks this build's platform entry with
 * parse_manifest and compares its version with the running one. download() fetches the package,
 * verifies its signature and checks the version stamped inside it. install() hands the same
 * version checks and limits to install_package. Text taken from the peer enters error messages
 * only through escape_controls or quote_peer, so control characters are escaped and long texts are
 * cut.
 */
#include "framework/plugins/updater.hpp"

#include <set>

#include "util/json.hpp"

namespace fw::plugins::updater {

namespace json = util::json;

// Chosen at compile time. The result must equal a key of the manifest's "platforms" object. On any
// other target it is "unknown", which parse_manifest only finds when a manifest uses that key.
std::string_view current_platform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__APPLE__) && defined(__aarch64__)
  return "darwin-aarch64";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "darwin-x86_64";
#else
  return "unknown";
#endif
}

// Keeps at most kQuoteLimit bytes, escapes them as a JSON string would, and adds the full length
// when it cut anything.
std::string escape_controls(std::string_view text) {
  std::string_view head = text;
  if (text.size() > kQuoteLimit) {
    head = text.substr(0, kQuoteLimit);
    // Not half a UTF-8 character: drop continuation bytes and their lead.
    std::size_t end = head.size();
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // The loop tests the first byte left out. If it is a continuation byte, the cut moves back
    // until it sits before that character's lead. For example, with a limit of 4 and bytes a b c L
    // C, text[4] is C, so end becomes 3; text[3] is L, so the kept head is "abc".
    head = text.substr(0, end);
  }
  std::string quoted = util::json_quote(head);
  // The quoted form begins and ends with a quote character; only what lies between them is kept.
  std::string out = quoted.substr(1, quoted.size() - 2);
  if (head.size() < text.size()) out += "...[cut, " + std::to_string(text.size()) + " bytes in all]";
  return out;
}

std::string quote_peer(std::string_view text) { return "\"" + escape_controls(text) + "\""; }

// Requires exactly one endpoint, given as a string, and a public key string. The https check is
// repeated in Updater::build for configurations not made here.
Result<Config> read_config(const nlohmann::json* entry) {
  if (!entry || !entry->is_object()) return make_error("the updater has no configuration");
  const auto* endpoints = json::find_field(*entry, "endpoints");
  if (!endpoints || !endpoints->is_array() || endpoints->size() != 1 || !(*endpoints)[0].is_string())
    return make_error("the updater's configuration needs exactly one endpoint");
  const auto* pubkey = json::find_field(*entry, "pubkey");
  if (!pubkey || !pubkey->is_string()) return make_error("the updater's configuration has no public key");
  Config config{(*endpoints)[0].get<std::string>(), pubkey->get<std::string>()};
  if (!config.endpoint.starts_with("https://"))
    return make_error("the updater's endpoint is not an https URL: " + display_url(config.endpoint));
  return config;
}

namespace {

// Rejects the first key not in `allowed`, naming it (escaped) and the place it was found.
Result<void> only_keys(const json::Value& object, std::initializer_list<std::string_view> allowed,
                       std::string_view where) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto a : allowed) known = known || key == a;
    if (!known) return make_error("the update manifest has an unknown key " + quote_peer(key) + " in " + std::string(where));
  }
  return {};
}

// A missing optional field comes back as an empty string, so the caller cannot tell it apart from
// "".
Result<std::string> text_field(const json::Value& object, std::string_view key, bool required) {
  const auto* value = json::find_field(object, key);
  if (!value) {
    if (required) return make_error("the update manifest lacks \"" + std::string(key) + "\"");
    return std::string();
  }
  if (!value->is_string()) return make_error("the update manifest's \"" + std::string(key) + "\" is not a text");
  return value->get<std::string>();
}

}  // namespace

// Every platform entry is checked for shape and required fields, not only this build's. One
// malformed entry for another platform therefore rejects the whole manifest. Only this platform's
// URL must be https.
Result<Release> parse_manifest(std::string_view text, std::string_view platform) {
  auto parsed = json::parse(text);
  if (!parsed) return make_error("the update manifest is not valid JSON: " + escape_controls(parsed.error().message));
  const json::Value& doc = *parsed;
  if (!doc.is_object()) return make_error("the update manifest is not a JSON object");
  if (auto keys = only_keys(doc, {"version", "notes", "pub_date", "platforms"}, "the manifest"); !keys) return keys.error();

  Release release;
  auto version = text_field(doc, "version", true);
  if (!version) return version.error();
  if (!util::parse_version(*version))
    return make_error("the update manifest's version is not a semantic version: " + quote_peer(*version));
  release.version = *version;
  auto notes = text_field(doc, "notes", false);
  if (!notes) return notes.error();
  release.notes = *notes;
  auto date = text_field(doc, "pub_date", false);
  if (!date) return date.error();
  release.pub_date = *date;

  const auto* platforms = json::find_field(doc, "platforms");
  if (!platforms || !platforms->is_object()) return make_error("the update manifest lacks the \"platforms\" object");
  const json::Value* mine = nullptr;
  for (const auto& [name, entry] : platforms->items()) {
    if (!entry.is_object())
      return make_error("the update manifest's platform " + quote_peer(name) + " is not an object");
    if (auto keys = only_keys(entry, {"url", "signature"}, "platform " + quote_peer(name)); !keys) return keys.error();
    auto url = text_field(entry, "url", true);
    if (!url) return url.error();
    auto signature = text_field(entry, "signature", true);
    if (!signature) return signature.error();
    // When the same name occurs more than once in the object that items() yields, the last
    // matching entry wins.
    if (name == platform) {
      if (!url->starts_with("https://")) return make_error("the update package URL is not https: " + display_url(*url));
      release.url = *url;
      release.signature = *signature;
      mine = &entry;
    }
  }
  if (!mine) return make_error("the update manifest has no package for " + std::string(platform));
  return release;
}

// Fails when the endpoint is not https or when parse_public_key rejects the key.
Result<Updater> Updater::build(const Config& config, const util::Version& current, Options options) {
  if (!config.endpoint.starts_with("https://"))
    return make_error("the updater's endpoint is not an https URL: " + display_url(config.endpoint));
  auto key = parse_public_key(config.pubkey);
  if (!key) return key.error();
  return Updater(config, *key, current, std::move(options));
}

// Yields an empty optional when the offered version has equal or lower precedence than the running
// one.
Result<std::optional<Update>> Updater::check() const {
  auto body = https_get(config_.endpoint, options_.manifest_limit, options_.manifest_transfer);
  if (!body) return body.error();
  auto release = parse_manifest(*body, current_platform());
  if (!release) return release.error();
  auto version = util::parse_version(release->version);  // checked by parse_manifest
  // A version that fails to parse here is treated as no update rather than an error.
  if (!version || util::compare_precedence(*version, current_) <= 0) return std::optional<Update>();
  return std::optional<Update>(Update{release->version, util::to_string(current_), std::move(*release)});
}

Result<std::string> Updater::download(const Update& update, const ChunkCallback& on_chunk,
                                      const std::function<void()>& on_finish) const {
  auto bytes = https_get(update.release.url, options_.package_limit, options_.package_transfer, on_chunk);
  if (!bytes) return bytes.error();
  // Runs once the transfer ends and before verification, so it may report completion for a package
  // that is then rejected.
  if (on_finish) on_finish();
  // The signature is checked first, so the stamp is read only from a signed package.
  if (auto verified = verify_signature(key_, *bytes, update.release.signature); !verified) return verified.error();
  // A package correctly signed for one release could be announced as another
  // one; the version it holds decides, and it is checked before the package
  // is taken as ready (and again after unpacking, before the swap).
  auto announced = util::parse_version(update.version);
  if (!announced) return make_error("the update's version is not a semantic version: " + quote_peer(update.version));
  auto stamp = read_package_stamp(*bytes, kAppDirectoryStamp, options_.unpack_limits);
  if (!stamp) return stamp.error();
  if (auto version = check_package_version(*stamp, *announced, current_); !version) return version.error();
  return bytes;
}

Result<void> Updater::install(const Update& update, std::string_view package) const {
  InstallOptions install;
  install.stamp = std::string(kAppDirectoryStamp);
  install.required_executable = options_.executable_name;
  // Parsed again here because an Update passed in need not have come from check().
  install.announced = util::parse_version(update.version);
  if (!install.announced) return make_error("the update's version is not a semantic version: " + quote_peer(update.version));
  install.running = current_;
  install.limits = options_.unpack_limits;
  install.lock_wait = options_.install_lock_wait;
  return install_package(package, options_.app_dir, install);
}

}  // namespace fw::plugins::updater
