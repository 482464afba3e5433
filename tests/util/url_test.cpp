// What the app relies on beyond the conformance tables: its own links, origins
// compared for equality, appending a query pair, and byte input that is not
// valid UTF-8.
#include "util/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Url, AppLinksAreNonSpecialWithOpaqueOrigins) {
  struct Case {
    const char* input;
    const char* href;
    const char* hostname;
    const char* pathname;
    const char* search;
  };
  const Case cases[] = {
      {"ostrel://open?path=/inbox", "ostrel://open?path=/inbox", "open", "", "?path=/inbox"},
      // Hosts of non-special schemes are opaque: their case is kept.
      {"ostrel://OPEN?path=/x", "ostrel://OPEN?path=/x", "OPEN", "", "?path=/x"},
      {"OSTREL://open/?path=%2Fa#f", "ostrel://open/?path=%2Fa#f", "open", "/", "?path=%2Fa"},
      {"local://localhost/index.html", "local://localhost/index.html", "localhost", "/index.html", ""},
      {"local://localhost/index.html?start=%2Finbox#x", "local://localhost/index.html?start=%2Finbox#x",
       "localhost", "/index.html", "?start=%2Finbox"},
  };
  for (const Case& c : cases) {
    // Labels each failing expectation with the input of the case that produced it.
    SCOPED_TRACE(c.input);
    auto url = util::parse_url(c.input);
    ASSERT_TRUE(url);
    EXPECT_FALSE(url->is_special());
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->hostname(), c.hostname);
    EXPECT_EQ(url->pathname(), c.pathname);
    EXPECT_EQ(url->search(), c.search);
    EXPECT_TRUE(url->origin().opaque);
    EXPECT_EQ(url->origin().serialize(), "null");
  }
}

// A backslash counts as a slash in a special scheme. So "/\\evil.example" reads as
// "//evil.example" and takes the authority, and "/\\" leaves an empty host, which fails.
TEST(Url, LinkPathsJoinAgainstTheSite) {
  struct Case {
    const char* path;
    const char* href;  // empty: the join fails
  };
  const Case cases[] = {
      {"/a b", "https://site.example/a%20b"},
      {"/a/../b", "https://site.example/b"},
      {"/%2e%2E/x?y#z", "https://site.example/x?y#z"},
      // A second slash or backslash makes the reference name another host.
      {"//evil.example/x", "https://evil.example/x"},
      {"/\\evil.example", "https://evil.example/"},
      {"/\\", ""},
  };
  auto site = util::parse_url("https://site.example");
  ASSERT_TRUE(site);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto joined = util::parse_url(c.path, *site);
    // An empty expected href marks a case that must fail. The streamed href is evaluated only when
    // the expectation fails, that is, when a URL was produced, and it shows that URL.
    if (*c.href == '\0') {
      EXPECT_FALSE(joined) << joined->href();
      continue;
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->href(), c.href);
  }
}

// The decoded forms of "." and ".." are matched case-insensitively and only as a whole segment.
// "%252e" decodes to "%2e", not to a dot, so it stays an ordinary segment.
TEST(Url, DotSegmentsInTheMiddleOfAPath) {
  struct Case {
    const char* input;
    const char* base;  // null: an absolute URL
    const char* href;
  };
  const Case cases[] = {
      // Every spelling of ".." takes the segment before it away.
      {"https://h/a/b/../c", nullptr, "https://h/a/c"},
      {"https://h/a/b/.%2e/c", nullptr, "https://h/a/c"},
      {"https://h/a/b/%2e./c", nullptr, "https://h/a/c"},
      {"https://h/a/b/%2E./c", nullptr, "https://h/a/c"},
      {"https://h/a/b/.%2E/c", nullptr, "https://h/a/c"},
      {"https://h/a/b/%2e%2e/c", nullptr, "https://h/a/c"},
      {"https://h/a/b/%2E%2e/c?q#f", nullptr, "https://h/a/c?q#f"},
      {"local://localhost/a/b/%2e./c", nullptr, "local://localhost/a/c"},
      {"x/%2e./y", "https://h/a/b", "https://h/a/y"},
      {"/a/b/%2e./c", "https://h/z", "https://h/a/c"},
      // "." and its spelling drop only themselves.
      {"https://h/a/b/%2e/c", nullptr, "https://h/a/b/c"},
      {"https://h/a/b/%2E/c", nullptr, "https://h/a/b/c"},
      // Near misses are ordinary segments.
      {"https://h/a/b/%2e.x/c", nullptr, "https://h/a/b/%2e.x/c"},
      {"https://h/a/b/.%2e./c", nullptr, "https://h/a/b/.%2e./c"},
      {"https://h/a/b/%2e%2e%2e/c", nullptr, "https://h/a/b/%2e%2e%2e/c"},
      {"https://h/a/b/%2f../c", nullptr, "https://h/a/b/%2f../c"},
      {"https://h/a/b/%252e./c", nullptr, "https://h/a/b/%252e./c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<util::Url> base;
    if (c.base) {
      base = util::parse_url(c.base);
      ASSERT_TRUE(base);
    }
    auto url = base ? util::parse_url(c.input, *base) : util::parse_url(c.input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), c.href);
  }
}

// Each pair is compared in both orders to show the comparison is symmetric. ":443" is https's
// default port and is dropped, while a trailing dot makes a different host. A blob URL takes the
// origin of the URL it wraps.
TEST(Url, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://site.example/x", "https://site.example:443/y?z", true},
      {"https://SITE.example./", "https://site.example./", true},
      {"https://site.example/", "https://site.example:8443/", false},
      {"https://site.example/", "http://site.example/", false},
      {"https://site.example/", "https://site.example./", false},
      {"https://site.example/", "blob:https://site.example/uuid", true},
      // Opaque origins are never the same, not even for the same URL.
      {"ostrel://open?path=/", "ostrel://open?path=/", false},
      {"file:///a", "file:///a", false},
      {"data:,x", "data:,x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = util::parse_url(c.a), b = util::parse_url(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(util::same_origin(a->origin(), b->origin()), c.same);
    EXPECT_EQ(util::same_origin(b->origin(), a->origin()), c.same);
  }
  // A port other than the default stays in the serialized origin and in the numeric field.
  auto port = util::parse_url("https://site.example:8443/");
  EXPECT_EQ(port->origin().serialize(), "https://site.example:8443");
  EXPECT_EQ(port->origin().port, 8443);
}

// The existing query is kept byte for byte, so "%7e" stays lowercase, and a bare "?" is simply
// filled. The new pair is form-encoded: space becomes '+', and '/', '?', '=', '&' and '~' are
// escaped. The fragment stays at the end.
TEST(Url, AppendQueryPairKeepsWhatIsThere) {
  struct Case {
    const char* url;
    const char* name;
    const char* value;
    const char* href;
  };
  const Case cases[] = {
      {"local://localhost/index.html", "start", "/inbox", "local://localhost/index.html?start=%2Finbox"},
      {"local://localhost/index.html?", "start", "/x", "local://localhost/index.html?start=%2Fx"},
      {"local://localhost/index.html?a=%7e&start=%2Fold#top", "start", "/new?q=1&r=2 3",
       "local://localhost/index.html?a=%7e&start=%2Fold&start=%2Fnew%3Fq%3D1%26r%3D2+3#top"},
      {"https://site.example/#f", "\xc3\xa9", "*-._~!'()",
       "https://site.example/?%C3%A9=*-._%7E%21%27%28%29#f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = util::parse_url(c.url);
    ASSERT_TRUE(url);
    util::append_query_pair(*url, c.name, c.value);
    EXPECT_EQ(url->href(), c.href);
    // The result is a URL in canonical form: parsing it again changes nothing.
    auto again = util::parse_url(url->href());
    ASSERT_TRUE(again);
    // Equality after re-parsing shows that appending leaves nothing a parse would still change.
    EXPECT_EQ(*again, *url);
  }
}

// An empty pair and a repeated name both survive in order. '+' in a value is encoded as "%2B" so
// that it does not read back as a space.
TEST(Url, FormPairsRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"path", "/a b+c"}, {"", ""}, {"&=", "%\xf0\x9f\x98\x80"}, {"path", "second"}};
  std::string text = util::form_urlencoded_serialize(pairs);
  EXPECT_EQ(text, "path=%2Fa+b%2Bc&=&%26%3D=%25%F0%9F%98%80&path=second");
  EXPECT_EQ(util::form_urlencoded_parse(text), pairs);
}

TEST(Url, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  // Each invalid byte, and the truncated two-byte tail "\xe2\x82", reads as one U+FFFD, serialized
  // as "%EF%BF%BD". In a host, the same byte makes the parse fail.
  auto url = util::parse_url("http://h/\xff?\xc3#\xe2\x82");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(util::parse_url("http://\xff/"));

  // "%ff%41" decodes to the bytes 0xff and 'A'. Only the stray 0xff becomes U+FFFD, so the value
  // is the replacement character followed by "A".
  auto pairs = util::form_urlencoded_parse("a\xff=%ff%41");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "a\xef\xbf\xbd");
  EXPECT_EQ(pairs[0].second, "\xef\xbf\xbd" "A");
  EXPECT_EQ(util::form_urlencoded_serialize({{"\xff", "\xc3"}}), "%EF%BF%BD=%EF%BF%BD");
}

TEST(Url, PercentDecodeLeavesIncompleteEscapes) {
  // A '%' not followed by two hex digits is copied as it is, including one at the very end.
  EXPECT_EQ(util::percent_decode("%41%zz%4%"), "A%zz%4%");
  // "%00" yields a NUL byte, so the expected value is built with an explicit length of 3.
  EXPECT_EQ(util::percent_decode("%2f%2F%00"), std::string("//\0", 3));
}

TEST(Url, HostParserByKind) {
  struct Case {
    const char* input;
    bool opaque;
    const char* host;  // empty: failure
  };
  const Case cases[] = {
      {"EXAMPLE.com", false, "example.com"},
      {"0x7F.1", false, "127.0.0.1"},
      {"4294967295", false, "255.255.255.255"},
      {"4294967296", false, ""},
      {"[0:0::1:0:0:1]", false, "[::1:0:0:1]"},
      {"[::127.0.0.1]", true, "[::7f00:1]"},
      {"b\xc3\xbc" "cher.de", false, "xn--bcher-kva.de"},
      {"b\xc3\xbc" "cher.de", true, "b%C3%BCcher.de"},
      {"EXAMPLE.com", true, "EXAMPLE.com"},
      {"a%41", true, "a%41"},
      {"a b", true, ""},
      {"a%2520b", false, ""},  // decodes to "a%20b": '%' is no domain code point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto host = util::parse_host(c.input, c.opaque);
    // An empty expected host means failure. `*host` is evaluated only when a host was returned.
    if (*c.host == '\0') {
      EXPECT_FALSE(host) << *host;
    } else {
      ASSERT_TRUE(host);
      EXPECT_EQ(*host, c.host);
    }
  }
}

}  // namespace
