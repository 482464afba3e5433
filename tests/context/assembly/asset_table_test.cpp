/*
 * Tests AssetTable, which maps request paths to Brotli-compressed bytes and decompresses them on
 * every get. The default table holds only the boot page from the embedded data and is compared
 * with the source file on disk. Tables built from StoredAsset entries drive the decoder through
 * small, multi-round, empty and malformed streams. The helpers read files and compress with the
 * Brotli encoder library, so expected bytes are made at test time instead of being stored.
 */
#include "context/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "context/embedded.hpp"

namespace context {
namespace {

// Reads in binary mode so the bytes match the file exactly. An unreadable path records a test
// failure and yields an empty vector, which the callers then reject.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> brotli_encode(const std::vector<std::uint8_t>& data) {
  // The buffer starts at the encoder's worst-case size for this input. size is passed in as the
  // capacity and comes back as the bytes actually written, which is why the vector is shrunk
  // afterwards.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    data.size(), data.data(), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AssetTable, ServesTheBootPageByteForByte) {
  std::vector<std::uint8_t> page = read_file(OSTREL_SOURCE_DIR "/shell/index.html");
  ASSERT_FALSE(page.empty());

  AssetTable table;
  std::optional<std::vector<std::uint8_t>> got = table.get("/index.html");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, page);
  // Decoded on every request: a second get gives the same bytes again.
  EXPECT_EQ(table.get("/index.html"), got);
  // Stored compressed, not as the page itself.
  EXPECT_LT(embedded::boot_page_brotli().size(), page.size());
}

TEST(AssetTable, AnswersNothingForAnyOtherKey) {
  AssetTable table;
  // Lookup is an exact string match: no case folding, trailing slash, query stripping, slash
  // collapsing or source-directory prefix finds the page.
  for (std::string_view key : {"/", "", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm",
                               "/index.html?x=1", "//index.html", "/shell/index.html"}) {
    EXPECT_FALSE(table.get(key).has_value()) << '"' << key << '"';
  }
}

TEST(AssetTable, IteratesTheOnePathAndHasNoHashes) {
  AssetTable table;
  EXPECT_EQ(table.iter(), std::vector<std::string>{"/index.html"});
  // No CSP hashes are reported, both for the one stored path and for a path that is not stored.
  EXPECT_TRUE(table.csp_hashes("/index.html").empty());
  EXPECT_TRUE(table.csp_hashes("/").empty());
}

// A page larger than the decoder's first output buffer, so that it is decoded
// in several rounds; random bytes keep Brotli from shrinking it much.
std::vector<std::uint8_t> large_page() {
  // 300 KiB of pseudo-random bytes; the fixed seed 7 makes every run compress and decode the same
  // data.
  std::vector<std::uint8_t> page(300 * 1024);
  std::mt19937 random(7);
  for (auto& byte : page) byte = static_cast<std::uint8_t>(random());
  return page;
}

TEST(AssetTable, DecodesStoredBytesAndRefusesBrokenOnes) {
  const std::vector<std::uint8_t> small{'h', 'e', 'l', 'l', 'o'};
  const std::vector<std::uint8_t> large = large_page();
  const std::vector<std::uint8_t> small_br = brotli_encode(small);
  const std::vector<std::uint8_t> large_br = brotli_encode(large);
  const std::vector<std::uint8_t> empty_br = brotli_encode({});
  // The first half of a valid stream: the input ends before the stream does, and get must give
  // nothing rather than the partly decoded output.
  const std::vector<std::uint8_t> truncated(large_br.begin(), large_br.begin() + large_br.size() / 2);
  std::vector<std::uint8_t> trailing = small_br;
  // A complete stream followed by one extra byte, which must also be refused, so decoding has to
  // end exactly at the end of the input.
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x12};

  const std::array<StoredAsset, 6> files{{
      {"/small.txt", small_br},
      {"/large.bin", large_br},
      {"/empty.txt", empty_br},
      {"/truncated.bin", truncated},
      {"/trailing.txt", trailing},
      {"/garbage.bin", garbage},
  }};
  AssetTable table(files);

  EXPECT_EQ(table.get("/small.txt"), small);
  EXPECT_EQ(table.get("/large.bin"), large);
  EXPECT_EQ(table.get("/empty.txt"), std::vector<std::uint8_t>{});
  EXPECT_FALSE(table.get("/truncated.bin").has_value());
  EXPECT_FALSE(table.get("/trailing.txt").has_value());
  EXPECT_FALSE(table.get("/garbage.bin").has_value());
  // iter lists paths in the order they were given, including those whose bytes fail to decode.
  EXPECT_EQ(table.iter(), (std::vector<std::string>{"/small.txt", "/large.bin", "/empty.txt",
                                                    "/truncated.bin", "/trailing.txt", "/garbage.bin"}));
}

}  // namespace
}  // namespace context
