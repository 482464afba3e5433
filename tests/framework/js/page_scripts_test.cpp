/*
 * Checks that the page scripts built into fw::page_scripts match the JavaScript sources in
 * PAGE_SCRIPTS_SOURCE_DIR byte for byte, in the listed order, and that all() and the named
 * constants point at the same stored text rather than at copies.
 */
#include "framework/js/page_scripts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

std::string read_source(const std::string& file) {
  // Opened in binary mode, so line endings are compared unchanged; an unreadable file is recorded
  // as a failure and yields an empty string.
  std::ifstream in(std::string(PAGE_SCRIPTS_SOURCE_DIR) + "/" + file, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << file;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageScripts, AllSixAreTheSourceFilesByteForByteInInjectionOrder) {
  const char* files[] = {"api.js", "autostart.js", "deep_link.js",
                         "opener.js", "updater.js", "window_state.js"};
  auto all = fw::page_scripts::all();
  ASSERT_EQ(all.size(), std::size(files));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(files[i]);
    std::string source = read_source(files[i]);
    // An empty source would otherwise pass if the embedded script were empty too.
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(std::string(all[i]), source);
  }
}

TEST(PageScripts, NamedConstantsAndTheListShareTheSameStaticText) {
  const std::string_view* named[] = {
      &fw::page_scripts::api,    &fw::page_scripts::autostart, &fw::page_scripts::deep_link,
      &fw::page_scripts::opener, &fw::page_scripts::updater,   &fw::page_scripts::window_state};
  auto first = fw::page_scripts::all();
  auto second = fw::page_scripts::all();
  // The same array on each call, not a fresh list.
  EXPECT_EQ(first.data(), second.data());
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    // The same bytes in place, not a copy of them.
    EXPECT_EQ(first[i].data(), named[i]->data());
    EXPECT_EQ(first[i].size(), named[i]->size());
  }
}

}  // namespace
