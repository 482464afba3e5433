#include "framework/acl/pattern.hpp"

#include <ostream>

#include <gtest/gtest.h>

namespace fw::acl {
namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool matches;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << '"' << c.pattern << "\" ~ \"" << c.text << "\" -> " << c.matches;
}

class UrlPattern : public ::testing::TestWithParam<Case> {};

TEST_P(UrlPattern, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(url_pattern_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlPattern,
    ::testing::Values(
        // A "*" in the path takes anything, query and fragment included.
        Case{"https://example.com/*", "https://example.com/", true},
        Case{"https://example.com/*", "https://example.com/a/b?c=d#e", true},
        Case{"https://example.com/*", "https://example.com", false},
        Case{"https://example.com/*", "https://example.com.evil.net/", false},
        Case{"https://example.com/*", "https://example.com@evil.net/", false},
        Case{"https://example.com/*", "https://example.com:444/", false},
        // Without a "*" the whole URL must be equal.
        Case{"https://example.com/", "https://example.com/", true},
        Case{"https://example.com/", "https://example.com/a", false},
        // A "*" in the host never runs into the path, query, fragment or user info.
        Case{"https://*.example.com/*", "https://a.b.example.com/x", true},
        Case{"https://*.example.com/*", "https://evil.net/.example.com/", false},
        Case{"https://*.example.com/*", "https://evil.net?.example.com/", false},
        Case{"https://*.example.com/*", "https://evil.net#.example.com/", false},
        Case{"https://*.example.com/*", "https://evil.net\\.example.com/", false},
        Case{"https://*example.com/*", "https://x@evilexample.com/", false},
        // ... but may take a port.
        Case{"http://127.0.0.1:*/*", "http://127.0.0.1:8080/index", true},
        Case{"http://127.0.0.1:*/*", "http://127.0.0.1.evil.net:80/", false},
        // A "*" in the scheme stays in the scheme.
        Case{"*://example.com/*", "https://example.com/", true},
        Case{"*://example.com/*", "https://evil.net/?u=https://example.com/", false},
        // Patterns without an authority are plain globs.
        Case{"mailto:*", "mailto:a@b.c", true},
        Case{"", "", true},
        Case{"*", "", true}));

class Glob : public ::testing::TestWithParam<Case> {};

TEST_P(Glob, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Glob,
    ::testing::Values(Case{"https://*", "https://anything/at/all?x#y", true},
                      Case{"https://*", "http://example.com/", false},
                      Case{"tel:*", "tel:+4912345", true},
                      Case{"tel:*", "xtel:1", false},
                      Case{"a*b*c", "aXbYbZc", true},
                      Case{"a*b*c", "aXbYbZ", false},
                      Case{"a?c", "abc", false},  // only "*" is special
                      Case{"a?c", "a?c", true}));

}  // namespace
}  // namespace fw::acl
