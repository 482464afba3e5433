/*
 * Serves the page files embedded in the binary to the framework as a view over a static table of
 * path and Brotli-compressed bytes. get finds the entry with an exact key match and decompresses
 * it again on every call, with no cache. iter lists the keys in table order, and csp_hashes always
 * returns an empty list.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "context/embedded.hpp"

namespace context {
namespace {

// The function-local static keeps the array alive for the whole process, so the span returned
// here, and kept by every AssetTable, never dangles.
std::span<const StoredAsset> embedded_files() {
  static const std::array<StoredAsset, 1> files{{
      {"/index.html", embedded::boot_page_brotli()},
  }};
  return files;
}

}  // namespace

AssetTable::AssetTable() : files_(embedded_files()) {}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  // This is a linear search with exact, case-sensitive matching. The table is tiny, so no index is
  // kept.
  auto it = std::find_if(files_.begin(), files_.end(),
                         [key](const StoredAsset& file) { return file.path == key; });
  if (it == files_.end()) return std::nullopt;
  return brotli_decode(it->brotli);
}

std::vector<std::string> AssetTable::iter() const {
  std::vector<std::string> paths;
  paths.reserve(files_.size());
  for (const StoredAsset& file : files_) paths.emplace_back(file.path);
  return paths;
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view) const { return {}; }

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored) {
  // The deleter frees the decoder on every return path, including the early failures below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  for (;;) {
    // Grow geometrically; the boot page decodes in one or two rounds.
    std::size_t used = out.size();
    // The buffer grows round by round. In the first round used is 0, so it grows to 16384 bytes.
    // If that fills, the second round grows it to 32768, then 65536, and so on.
    out.resize(std::max<std::size_t>(used * 2, 16 * 1024));
    std::size_t available_out = out.size() - used;
    std::uint8_t* next_out = out.data() + used;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Trims the unwritten tail so that out.size() counts only decoded bytes. The next round then
    // doubles from the true length.
    out.resize(out.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the stream's end
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input given: truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace context
