// The self-updater's core: the manifest at the configured endpoint, the
// package download over HTTPS, its minisign signature, and the install that
// swaps a verified package in for the app directory. Every operation blocks
// the calling thread (run it on a blocking worker) and answers a value or an
// error with a displayable text; nothing throws.
#pragma once

#include <array>
#include <chrono>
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

// How long a transfer may take. Hitting a limit ends the transfer with an
// error, like any other broken transfer.
struct TransferLimits {
  // Until the connection (TCP and TLS) is up.
  std::chrono::milliseconds connect{30000};
  // The whole transfer, from start to the last byte; zero: no bound.
  std::chrono::milliseconds total{0};
  // The speed floor: fewer than `floor_bytes` a second on average over
  // `floor_period` ends the transfer. A stall is a speed of zero.
  long floor_bytes = 1;
  std::chrono::seconds floor_period{60};
};

// The manifest is small: it comes whole within a minute or not at all.
inline constexpr TransferLimits kManifestTransfer{std::chrono::milliseconds(30000), std::chrono::milliseconds(60000), 1,
                                                  std::chrono::seconds(60)};
// A package may be large and the network slow, so it has no overall bound,
// but a floor of 1 KiB/s over a minute: any real network clears it (a
// 100 MiB package at that speed still arrives within a day), a server that
// trickles a few bytes a second does not.
inline constexpr TransferLimits kPackageTransfer{std::chrono::milliseconds(30000), std::chrono::milliseconds(0), 1024,
                                                 std::chrono::seconds(60)};

// GETs an https URL (redirects are followed, to https only) and answers the
// body of a 2xx answer. A body over `limit` bytes, or a transfer beyond
// `limits`, ends the transfer with an error. The server is checked against
// the system's roots, or against the file named by SSL_CERT_FILE when that is
// set. Errors name the URL without its query and fragment (a signed download
// URL carries its credentials there).
Result<std::string> https_get(const std::string& url, std::size_t limit, const TransferLimits& limits = {},
                              const ChunkCallback& on_chunk = {});

// How much of a text from a peer an error quotes: enough to know any real
// version, key, platform, URL or entry name again, while an error line stays
// short whatever the peer sent (a manifest may hold one text of 1 MiB).
inline constexpr std::size_t kQuoteLimit = 200;

// Text from a peer as an error quotes it: control characters escaped as in
// JSON ("\n", "\u0007"), so that the error stays one line, and only its
// first kQuoteLimit bytes (never half a character) followed by
// "...[cut, N bytes in all]" when it is longer.
std::string escape_controls(std::string_view text);
// The same in double quotes.
std::string quote_peer(std::string_view text);

// A URL as errors show it: without user information, query and fragment,
// and with control characters escaped, so that it stays on one line and
// gives nothing away.
std::string display_url(std::string_view url);

// ---------------------------------------------------------------- install

// The file that marks a directory as an installed app directory (written by
// the install rules beside the executable, and so part of every package). The
// updater replaces only a directory that holds it: never, say, a build tree
// that an executable happens to run from. Its text also says which version
// the directory holds: lines, the first naming the file, one of them
// "version: " followed by a semantic version. (Stamps written before it
// carried a version still mark an app directory; a package needs one.)
inline constexpr std::string_view kAppDirectoryStamp = "app-directory";

// The version a stamp's text names.
Result<util::Version> stamp_version(std::string_view stamp_text);

// Refuses a package whose stamp does not name the `announced` version by
// semantic-version precedence (build metadata does not count), or names one
// that is not strictly newer than the `running` one: a package installs only
// as the version it was announced as, and never downgrades.
Result<void> check_package_version(std::string_view stamp_text, const util::Version& announced,
                                   const util::Version& running);

// How much a package may unpack to. A real app directory stays far below
// both (a few hundred MiB in a few thousand entries); a package that would
// cross either is refused as it is read, before it has written past them.
struct UnpackLimits {
  // The sum of the sizes of its regular files.
  std::uint64_t bytes = std::uint64_t{4} << 30;  // 4 GiB
  // Its entries of every kind (files, folders, links), the root included.
  std::uint64_t entries = 200000;
};

// The longest entry path a package may hold, in bytes below the package's
// root. Real app directories stay well below it; a longer path is refused,
// so that every entry is written and checked below the system's path limit.
inline constexpr std::size_t kEntryPathLimit = 1024;

// The text of the stamp inside a package, without unpacking it. The whole
// package is read, within `limits` (its declared sizes and its entries).
Result<std::string> read_package_stamp(std::string_view package, std::string_view stamp,
                                       const UnpackLimits& limits = {});

// The steps of an install, in order, as the install's hook sees them (tests
// pause there to interleave installs).
enum class InstallStep {
  Waiting,    // the lock is held by another install; called before each wait
  Locked,     // the lock is held; leftovers not yet removed
  Staging,    // the staging directory exists, nothing unpacked yet
  Entry,      // one more entry unpacked into staging
  Unpacked,   // every entry unpacked and checked
  Swapped,    // the new directory holds the name; the old one not yet removed
  Discarding, // refused: the staging directory is about to be removed
  Done,       // the old directory is removed; the lock is about to be released
};

// How long an install waits for another install of the same app directory.
// An install of a large app directory on a slow disk ends within it.
inline constexpr std::chrono::milliseconds kInstallLockWait{120000};

struct InstallOptions {
  // The stamp both the app directory and the package must hold; empty: none.
  std::string stamp;
  // The file the new directory must hold as an executable regular file (the
  // program that is started again); empty: no such check.
  std::string required_executable;
  // Renames a directory: plainly, or by exchanging two names at once. A seam
  // for tests that make the swap fail; the default is the system's.
  enum class Rename { Move, Exchange };
  std::function<int(const char* from, const char* to, Rename how)> rename;
  // When set, the unpacked package's stamp must name `announced`, newer than
  // `running` (see check_package_version). Needs `stamp`.
  std::optional<util::Version> announced;
  util::Version running;
  UnpackLimits limits;
  // How long to wait for another install of the same app directory.
  std::chrono::milliseconds lock_wait = kInstallLockWait;
  // Called at each step with the staging directory (empty before it exists).
  std::function<void(InstallStep, const std::filesystem::path& staging)> hook;
};

// Unpacks a gzip-compressed tar of an app directory into a fresh staging
// directory beside `app_dir` (which must hold the stamp) and swaps it in: the
// staging directory and `app_dir` exchange names in one step, so the name
// always holds a whole app directory, and only then is the old one removed.
// One install at a time per app directory: an exclusive lock on
// ".<name>.lock" beside it is held from before the staging directory is made
// until the old one is gone; an install that cannot take it within
// `lock_wait` fails and touches nothing. Staging and old directories that an
// interrupted install left beside `app_dir` are removed while holding it. A
// refused entry (absolute path, ".." component, link leading outside the
// package, also through other links, an entry that cannot be read, device,
// FIFO, socket), a package past `limits`, a full disk, a stamp of another
// version, a broken archive or a failed swap leaves `app_dir` exactly as it
// was and removes the staging directory.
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
    TransferLimits manifest_transfer = kManifestTransfer;
    TransferLimits package_transfer = kPackageTransfer;
    UnpackLimits unpack_limits;
    std::chrono::milliseconds install_lock_wait = kInstallLockWait;
  };

  // Fails on a malformed configuration or public key.
  static Result<Updater> build(const Config& config, const util::Version& current, Options options);

  // Answers the newer release, or none when the manifest's version is not
  // strictly newer by semantic-version precedence (never a downgrade).
  Result<std::optional<Update>> check() const;

  // The package bytes, once they are all received, their signature has
  // verified against the configured key and their stamp names the update's
  // version (newer than the running one).
  Result<std::string> download(const Update& update, const ChunkCallback& on_chunk = {},
                               const std::function<void()>& on_finish = {}) const;

  // Installs verified package bytes over the app directory, checking the
  // unpacked stamp's version again before the swap.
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
