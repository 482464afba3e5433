// The embedded page files: a static table from asset key to Brotli-compressed
// bytes, fixed at build time, decoded on every request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/context.hpp"

namespace context {

// One stored page file. Both views point at static data.
struct StoredAsset {
  std::string_view path;                 // the asset key, beginning with "/"
  std::span<const std::uint8_t> brotli;  // the file, compressed
};

// The app's page files, as the framework's asset operations see them. The one
// file is the boot page, "/index.html"; no content-security hashes (the app sets
// no policy). A value type: it only refers to static data, so copies are cheap
// and it can be built on one thread and moved to another.
class AssetTable final : public fw::Assets {
 public:
  // The files embedded in this binary.
  AssetTable();
  // Another static table; the files must outlive the table.
  explicit AssetTable(std::span<const StoredAsset> files) : files_(files) {}

  // The decoded bytes of the file with exactly this key, or nothing: for an
  // unknown key ("/" included) and for stored bytes that do not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  std::vector<std::string> iter() const override;
  std::vector<std::string> csp_hashes(std::string_view key) const override;

 private:
  std::span<const StoredAsset> files_;
};

// Decodes a complete Brotli stream (RFC 7932). Nothing for a corrupt or
// truncated stream, or one with bytes after its end.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored);

}  // namespace context
