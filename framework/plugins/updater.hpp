// The self-updater's core: the manifest at the configured endpoint, the
// package download over HTTPS, its minisign signature, and the install that
// swaps a verified package in for the app directory. Every operation blocks
// the calling thread (run it on a blocking worker) and answers a value or an
// error with a displayable text; nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/core/result.hpp"
#include "util/semver.hpp"

namespace fw::plugins::updater {

inline constexpr std::string_view kPluginName = "updater";

// The manifest's key for packages of the machine this build runs on.
std::string_view current_platform();

// What the app configuration gives the updater: its one endpoint and the
// public key (the Base64 of a minisign public-key file).
struct Config {
  std::string endpoint;
  std::string pubkey;
};

// Reads the configuration entry: "endpoints" with exactly one https URL and
// "pubkey" as text. Other keys ("windows") belong to other platforms.
Result<Config> read_config(const nlohmann::json* entry);

// ---------------------------------------------------------------- signatures

// An Ed25519 minisign key: its 8-byte id and the 32-byte public key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The configuration form: 152 characters of Base64 for the two lines of a
// minisign public-key file (comment line, key line).
Result<PublicKey> parse_public_key(std::string_view base64_of_file);
// The key line alone (the second line of the file).
Result<PublicKey> parse_public_key_line(std::string_view line);

// Checks the text of a minisign signature file against `data`: the signature
// of the data (prehashed "ED", or "Ed" over the raw bytes) by the key with
// the same id, and the global signature over that signature and the trusted
// comment. Both must verify.
Result<void> verify_signature(const PublicKey& key, std::string_view data, std::string_view signature_file);

// ---------------------------------------------------------------- manifest

// One release as the manifest describes it, with the package of one platform.
struct Release {
  std::string version;  // as written; a semantic version
  std::string notes;
  std::string pub_date;
  std::string url;        // https
  std::string signature;  // the text of the package's minisign signature file
};

// Reads a manifest strictly: a JSON object with "version" (a semantic
// version), optional "notes" and "pub_date" texts, and "platforms", an object
// of entries {"url", "signature"}; no other keys, no key twice. Answers the
// release with the entry of `platform`, which must be there.
Result<Release> parse_manifest(std::string_view text, std::string_view platform);

// ---------------------------------------------------------------- transfer

inline constexpr std::size_t kManifestLimit = std::size_t{1} << 20;    // 1 MiB
inline constexpr std::size_t kPackageLimit = std::size_t{512} << 20;   // 512 MiB

// Called with each received chunk's size and the total announced by the
// server (none when it gave no length).
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// GETs an https URL (redirects are followed, to https only) and answers the
// body of a 2xx answer. A body over `limit` bytes ends the transfer with an
// error. The server is checked against the system's roots, or against the
// file named by SSL_CERT_FILE when that is set.
Result<std::string> https_get(const std::string& url, std::size_t limit, const ChunkCallback& on_chunk = {});

// ---------------------------------------------------------------- install

// The file that marks a directory as an installed app directory (written by
// the install rules beside the executable, and so part of every package). The
// updater replaces only a directory that holds it: never, say, a build tree
// that an executable happens to run from.
inline constexpr std::string_view kAppDirectoryStamp = "app-directory";

struct InstallOptions {
  // The stamp both the app directory and the package must hold; empty: none.
  std::string stamp;
  // The file the new directory must hold as an executable regular file (the
  // program that is started again); empty: no such check.
  std::string required_executable;
  // Renames a directory; a seam for tests that make the swap fail.
  std::function<int(const char* from, const char* to)> rename;
};

// Unpacks a gzip-compressed tar of an app directory into a fresh staging
// directory beside `app_dir` (which must hold the stamp) and swaps it in: `app_dir` moves aside, the
// staging directory takes its name, and only then is the old one removed. A
// refused entry (absolute path, ".." component, link leading outside the
// package, device, FIFO, socket), a broken archive or a failed rename leaves
// `app_dir` exactly as it was and removes the staging directory.
Result<void> install_package(std::string_view package, const std::filesystem::path& app_dir,
                             const InstallOptions& options = {});

// ---------------------------------------------------------------- updater

// What a check found: a release newer than the running version. It is what
// the package is downloaded and installed from.
struct Update {
  std::string version;
  std::string current_version;
  Release release;
};

class Updater {
 public:
  struct Options {
    // The directory that an install replaces (the executable's directory).
    std::filesystem::path app_dir;
    // The executable's file name inside it.
    std::string executable_name;
    std::size_t manifest_limit = kManifestLimit;
    std::size_t package_limit = kPackageLimit;
  };

  // Fails on a malformed configuration or public key.
  static Result<Updater> build(const Config& config, const util::Version& current, Options options);

  // Answers the newer release, or none when the manifest's version is not
  // strictly newer by semantic-version precedence (never a downgrade).
  Result<std::optional<Update>> check() const;

  // The package bytes, once they are all received and their signature has
  // verified against the configured key.
  Result<std::string> download(const Update& update, const ChunkCallback& on_chunk = {},
                               const std::function<void()>& on_finish = {}) const;

  // Installs verified package bytes over the app directory.
  Result<void> install(const Update& update, std::string_view package) const;

  const Config& config() const { return config_; }
  const Options& options() const { return options_; }

 private:
  Updater(Config config, PublicKey key, util::Version current, Options options)
      : config_(std::move(config)), key_(key), current_(std::move(current)), options_(std::move(options)) {}

  Config config_;
  PublicKey key_;
  util::Version current_;
  Options options_;
};

}  // namespace fw::plugins::updater
