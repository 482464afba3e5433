#include "src/links/links.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "context/build_constants.hpp"

namespace {

// Every site URL is built from this build's origin, so the tables hold for a
// loopback origin too.
const std::string kSite(context::site_origin());
// The bare user-content domain; the cases put labels in front of it to make subdomain URLs.
const std::string kUserContent(context::user_content_domain());

// A text that does not parse fails the expectation, and the case still runs, against a
// default-constructed Url.
util::Url url(const std::string& text) {
  auto parsed = util::parse_url(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(util::Url{});
}

// The table shows how parse_open_link reads a link. Only the first "path" pair counts, and its
// decoded value must start with one "/". A "+" decodes to a blank that comes back as "%20", and
// dot segments are resolved, so "/a/../b" gives "/b". A leading "//" or "/\" would be read as a
// host, so it is refused even for the site's own host. The scheme, the host "open" and the key
// "path" must match exactly, so "OPEN", "Path", "close", "ostrel:open" and the site's own /open
// URL give nothing.
TEST(OpenLink, ReadsTheFirstPathPairAsASitePath) {
  struct Case {
    std::string link;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"ostrel://open?path=/inbox", "/inbox"},
      {"ostrel://open?path=%2Finbox%3Fa%3D1%23top", "/inbox?a=1#top"},
      {"ostrel://open?path=/", "/"},
      // "+" is a blank, which the join encodes.
      {"ostrel://open?path=/a+b", "/a%20b"},
      {"ostrel://open?path=/a/../b", "/b"},
      {"ostrel://open?x=1&path=/a&path=/b", "/a"},
      {"ostrel://open?&&path=/a", "/a"},
      {"ostrel://open?path=/q?", "/q?"},
      {"ostrel://open?path=/%C3%A9", "/%C3%A9"},
      // The first "path" decides even when a later one would be valid.
      {"ostrel://open?path=&path=/a", std::nullopt},
      {"ostrel://open?path=//evil.example/x&path=/a", std::nullopt},
      {"ostrel://open?path=/%5Cevil.example", std::nullopt},
      // Read as a host even when it names the site itself.
      {"ostrel://open?path=//" + links::site().host() + "/x", std::nullopt},
      {"ostrel://open?path=/%5C" + links::site().host() + "/x", std::nullopt},
      {"ostrel://open?path", std::nullopt},
      {"ostrel://open?path=inbox", std::nullopt},
      {"ostrel://open?Path=/inbox", std::nullopt},
      {"ostrel://open", std::nullopt},
      {"ostrel://open/?other=/inbox", std::nullopt},
      {"ostrel://OPEN?path=/inbox", std::nullopt},
      {"ostrel://close?path=/inbox", std::nullopt},
      {"ostrel:open?path=/inbox", std::nullopt},
      {"other://open?path=/inbox", std::nullopt},
      {kSite + "/open?path=/inbox", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(links::parse_open_link(url(c.link)), c.path) << c.link;
  }
}

// The path is checked after decoding and dot-segment resolution: "/%2573ites/x" decodes once to
// "/%73ites/x", which is_app_path decodes again to "sites", and "/a/../docs/" becomes "/docs/".
// Only whole segments match, so "/sitesx", "/docs-old" and "/documents/1" stay in the app.
TEST(OpenLink, AppPagesAndBrowserPagesAreNotInAppLinks) {
  struct Case {
    std::string link;
    std::optional<std::string> in_app;
  };
  const Case cases[] = {
      {"ostrel://open?path=/inbox", "/inbox"},
      {"ostrel://open?path=/sites/x", std::nullopt},
      {"ostrel://open?path=/Sites/x", std::nullopt},
      {"ostrel://open?path=/%2573ites/x", std::nullopt},  // the path "/%73ites/x"
      {"ostrel://open?path=/previews", std::nullopt},
      {"ostrel://open?path=/sitesx", "/sitesx"},
      // The documentation opens in the default browser, never in the window.
      {"ostrel://open?path=/docs/start", std::nullopt},
      {"ostrel://open?path=/docs", std::nullopt},
      {"ostrel://open?path=/docs?x=1", std::nullopt},
      {"ostrel://open?path=/a/../docs/", std::nullopt},
      {"ostrel://open?path=/docs-old", "/docs-old"},
      {"ostrel://open?path=/documents/1", "/documents/1"},
      {"ostrel://open?path=/", "/"},
      {"ostrel://open?path=bad", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(links::in_app_link_path(url(c.link)), c.in_app) << c.link;
  }
}

// The cases show the rule: leading slashes are skipped and the first segment ends at "/", "?" or
// "#". It is then percent-decoded, lower-cased and compared with "sites" or "previews". A broken
// escape such as "%7" or a trailing "%" rejects the path. "%2F" decodes to "sites/", which matches
// neither name. A non-ASCII letter is never folded into an ASCII one.
TEST(AppPath, FirstSegmentDecodedAndLowerCased) {
  struct Case {
    const char* path;
    bool app;
  };
  const Case cases[] = {
      {"/sites/x", true},         {"/previews", true},       {"/Sites/x", true},
      {"/%73ites/x", true},       {"/%53ITES", true},        {"///sites", true},
      {"/sites?x=1", true},       {"/sites#top", true},      {"sites", true},
      {"/PREVIEWS/a/b", true},    {"/sitess", false},        {"/site", false},
      {"/inbox/sites", false},    {"/%7", false},            {"/s%69tes%", false},
      {"/sites%2F", false},       {"/", false},              {"", false},
      {"/\xC5\xBFites", false},  // a long s is not an s
  };
  for (const auto& c : cases) {
    EXPECT_EQ(links::is_app_path(c.path), c.app) << c.path;
  }
}

TEST(Origins, SiteUserContentAndInApp) {
  struct Case {
    std::string url;
    bool site;
    bool user_content;
    bool in_app;
  };
  const util::Url& site = links::site();
  const std::string other_scheme = site.scheme() == "https" ? "http" : "https";
  const std::string host = site.hostname();
  const Case cases[] = {
      {kSite + "/", true, false, true},
      {kSite + "/inbox?x=1", true, false, true},
      {kSite + "/docs", true, false, false},
      {kSite + "/docs/", true, false, false},
      {kSite + "/docs/start", true, false, false},
      {kSite + "/docs?x", true, false, false},
      {kSite + "/docs-old", true, false, true},
      {kSite + "/documents", true, false, true},
      {kSite + "/Docs", true, false, true},
      {other_scheme + "://" + host + "/", false, false, false},
      {site.scheme() + "://a." + kUserContent + "/p", false, true, true},
      {site.scheme() + "://a.b." + kUserContent + ":8443/", false, true, true},
      {site.scheme() + "://" + kUserContent + "/", false, false, false},
      {site.scheme() + "://." + kUserContent + "/", false, false, false},
      {site.scheme() + "://a" + kUserContent + "/", false, false, false},
      {other_scheme + "://a." + kUserContent + "/", false, false, false},
      {"local://localhost/index.html", false, false, true},
      {"local://anything/", false, false, true},
      {"http://local.localhost/index.html", false, false, true},
      {"https://local.localhost:8080/", false, false, true},
      {"http://localhost/", false, false, false},
      {"https://example.com/", false, false, false},
      {"ostrel://open?path=/inbox", false, false, false},
      {"data:text/html,hi", false, false, false},
      {"about:blank", false, false, false},
  };
  for (const auto& c : cases) {
    auto u = url(c.url);
    EXPECT_EQ(links::is_site_origin(u), c.site) << c.url;
    EXPECT_EQ(links::is_user_content_url(u), c.user_content) << c.url;
    EXPECT_EQ(links::is_in_app_url(u), c.in_app) << c.url;
  }
}

// The port is chosen to differ from the site's own, "9" unless the site already uses 9, so the two
// URLs differ only in their port.
TEST(Origins, AnotherPortOfTheSiteHostIsNotTheSite) {
  const util::Url& site = links::site();
  const std::string port = site.port() == "9" ? "10" : "9";
  auto other = url(site.scheme() + "://" + site.hostname() + ":" + port + "/inbox");
  EXPECT_FALSE(links::is_site_origin(other));
  EXPECT_FALSE(links::is_in_app_url(other));
}

// The path is form-encoded, with "/" as %2F, a blank as "+", and "?" and "#" escaped. It is
// appended as a new "start" pair after the existing query and before any fragment. Existing pairs
// are kept byte for byte, even an encoded "st%61rt". A bare "?" gets no extra "&", and a current
// URL that does not parse gives nullopt.
TEST(StartPath, AppendedAsAFormEncodedPair) {
  struct Case {
    const char* current;
    const char* path;
    std::optional<std::string> reload;
  };
  const Case cases[] = {
      {"local://localhost/index.html", "/inbox", "local://localhost/index.html?start=%2Finbox"},
      // A second link while the boot page still waits adds its own pair; the
      // boot page reads the first "start", so the earlier link keeps winning.
      {"local://localhost/index.html?start=%2Fa", "/b?x=1 2", "local://localhost/index.html?start=%2Fa&start=%2Fb%3Fx%3D1+2"},
      {"local://localhost/index.html?x=%20+1&st%61rt=%2Fa&&y&start=%2Fc#f", "/b",
       "local://localhost/index.html?x=%20+1&st%61rt=%2Fa&&y&start=%2Fc&start=%2Fb#f"},
      {"local://localhost/index.html?starts=1", "/b", "local://localhost/index.html?starts=1&start=%2Fb"},
      {"local://localhost/index.html#f", "/a#b", "local://localhost/index.html?start=%2Fa%23b#f"},
      {"local://localhost/index.html?", "/a", "local://localhost/index.html?start=%2Fa"},
      {"not a url", "/a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(links::with_start_path(c.current, c.path), c.reload) << c.current;
  }
}

}  // namespace
