/*
 * Checks semantic version handling. parse_version accepts only a full major.minor.patch with an
 * optional pre-release after a hyphen and optional build metadata after a plus. to_string prints a
 * parsed version back to its exact text. compare_precedence ranks versions without regard to build
 * metadata, whereas == compares every field, the build included.
 */
#include "util/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Semver, AppVersionRoundTrips) {
  auto v = util::parse_version("0.1.173");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 173u);
  EXPECT_EQ(v->pre, "");
  EXPECT_EQ(v->build, "");
  EXPECT_EQ(util::to_string(*v), "0.1.173");
}

// Only the first hyphen after the patch separates the pre-release, and later hyphens belong to it.
// In `1.2.3----RC-SNAPSHOT…` the pre-release therefore starts with three hyphens. The largest
// 64-bit value is accepted as a major version.
TEST(Semver, ValidTextsParseAndPrintBack) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.2.3", 1, 2, 3, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.0.0-alpha", 1, 0, 0, "alpha", ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
      {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x.7.z.92", 1, 0, 0, "x.7.z.92", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0-0A.is.legal", 1, 0, 0, "0A.is.legal", ""},
      {"1.0.0-alpha+001", 1, 0, 0, "alpha", "001"},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, "", "21AF26D3----117B344092BD"},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", 1, 2, 3, "---RC-SNAPSHOT.12.9.1--.12", "788"},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = util::parse_version(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (util::Version{c.major, c.minor, c.patch, c.pre, c.build}));
    EXPECT_EQ(util::to_string(*v), c.text);
  }
}

// A numeric part or numeric pre-release identifier may not have a leading zero, no identifier may
// be empty, whitespace on either side is refused, and a major above the 64-bit maximum fails
// instead of wrapping.
TEST(Semver, InvalidTextsAreRejected) {
  const char* cases[] = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "01.2.3",             // leading zero in a numeric part
      "1.02.3",
      "1.2.03",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "1.2.3-",              // empty pre-release
      "1.2.3+",              // empty build
      "1.2.3-alpha..1",      // empty identifier
      "1.2.3-alpha.",
      "1.2.3-01",            // numeric pre-release identifier with a leading zero
      "1.2.3-alpha.01",
      "1.2.3-al_pha",        // character outside [0-9A-Za-z-]
      "1.2.3+bu!ld",
      "1.2.3+a+b",
      "1.2.-3",
      "-1.2.3",
      "1..3",
      "a.b.c",
      "18446744073709551616.0.0",  // beyond 64 bits
      "1.2.3-é",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(util::parse_version(text)) << text;
  }
}

// Build identifiers may start with zero even where they are all digits, but pre-release ones may
// not.
TEST(Semver, LeadingZerosAreAllowedInBuildMetadataOnly) {
  EXPECT_TRUE(util::parse_version("1.0.0+001.002"));
  EXPECT_FALSE(util::parse_version("1.0.0-001"));
}

// Each version is compared with itself and with every later entry in both directions, so the whole
// list must be strictly ascending. Numeric identifiers rank below alphanumeric ones, a shorter
// identifier list ranks below a longer one it prefixes, and a pre-release ranks below the same
// version without one.
TEST(Semver, PrecedenceOrder) {
  // Each entry ranks strictly below the next one.
  const std::vector<std::string> ascending = {
      "0.9.99",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",            // numeric identifiers compare as numbers
      "1.0.0-99999999999999999999999",  // beyond 64 bits still compares numerically
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "1.10.0",
      "2.0.0",
      "10.0.0",
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    auto a = util::parse_version(ascending[i]);
    ASSERT_TRUE(a) << ascending[i];
    EXPECT_EQ(util::compare_precedence(*a, *a), std::strong_ordering::equal) << ascending[i];
    for (std::size_t j = i + 1; j < ascending.size(); ++j) {
      auto b = util::parse_version(ascending[j]);
      ASSERT_TRUE(b) << ascending[j];
      EXPECT_EQ(util::compare_precedence(*a, *b), std::strong_ordering::less)
          << ascending[i] << " < " << ascending[j];
      EXPECT_EQ(util::compare_precedence(*b, *a), std::strong_ordering::greater)
          << ascending[j] << " > " << ascending[i];
    }
  }
}

// Each pair differs only in its build metadata: precedence calls them equal while == does not.
TEST(Semver, BuildMetadataIsIgnoredByPrecedenceButNotByEquality) {
  struct Case {
    const char* a;
    const char* b;
  };
  const Case cases[] = {
      {"1.0.0+a", "1.0.0+b"},
      {"1.0.0", "1.0.0+build.5"},
      {"1.0.0-rc.1+x", "1.0.0-rc.1+y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = util::parse_version(c.a), b = util::parse_version(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(util::compare_precedence(*a, *b), std::strong_ordering::equal);
    EXPECT_FALSE(*a == *b);
  }
}

}  // namespace
