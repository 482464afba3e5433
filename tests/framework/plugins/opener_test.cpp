// What the opener starts, and which URLs and paths a scope lets through.
#include "framework/plugins/opener.hpp"

#include <gtest/gtest.h>

#include "tests/framework/plugins/test_support.hpp"

namespace fw::plugins::opener {
namespace {

using fw::plugins::testing::ScopedEnv;
using fw::plugins::testing::TempDir;
using fw::plugins::testing::write_text;
using json = nlohmann::json;

struct Recorder {
  std::vector<std::vector<std::string>> calls;
  std::optional<std::string> fail;
  Launcher launcher() {
    return [this](const std::vector<std::string>& argv) -> Result<void> {
      calls.push_back(argv);
      if (fail) return make_error(*fail);
      return {};
    };
  }
};

TEST(Opener, HandsTheUrlOrPathOverAsOneArgument) {
  Recorder rec;
  Opener opener(rec.launcher(), "xdg-open");
  const std::string tricky = "https://ostrelhq.com/a b?q=\"x\";$(touch pwned)&`id`#frag";
  ASSERT_TRUE(opener.open_url(tricky).ok());
  ASSERT_TRUE(opener.open_path("/home/u/My Files/report.pdf").ok());
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0], (std::vector<std::string>{"xdg-open", tricky}));
  EXPECT_EQ(rec.calls[1], (std::vector<std::string>{"xdg-open", "/home/u/My Files/report.pdf"}));
}

TEST(Opener, EmptyTargetsAndLauncherFailuresAreErrors) {
  Recorder rec;
  rec.fail = "failed to start xdg-open: No such file or directory";
  Opener opener(rec.launcher(), "xdg-open");
  EXPECT_FALSE(opener.open_url("").ok());
  EXPECT_FALSE(opener.open_path("").ok());
  EXPECT_TRUE(rec.calls.empty()) << "nothing starts for an empty target";
  auto r = opener.open_url("https://x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, *rec.fail);
}

#if !defined(__APPLE__)
TEST(Opener, RevealShowsTheFolderOfAnExistingItem) {
  TempDir dir;
  write_text(dir / "item.txt", "x");
  Recorder rec;
  Opener opener(rec.launcher(), "xdg-open");
  ASSERT_TRUE(opener.reveal_item_in_dir(dir / "item.txt").ok());
  ASSERT_TRUE(opener.reveal_item_in_dir(dir.path() + "/").ok());
  EXPECT_FALSE(opener.reveal_item_in_dir(dir / "missing.txt").ok());
  EXPECT_FALSE(opener.reveal_item_in_dir("").ok());
  std::string parent = dir.path().substr(0, dir.path().rfind('/'));
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0], (std::vector<std::string>{"xdg-open", dir.path()}));
  EXPECT_EQ(rec.calls[1], (std::vector<std::string>{"xdg-open", parent}));
}
#endif

TEST(Opener, TheSystemOpenerOfThisPlatform) {
#if defined(__APPLE__)
  EXPECT_EQ(system_opener(), "/usr/bin/open");
#else
  EXPECT_EQ(system_opener(), "xdg-open");
#endif
}

// The text matcher alone; scopes apply it to each part of a parsed URL, so
// that a host star never reaches the path (OpenerScope below).
TEST(Glob, UrlPatternsLetStarsCrossEverything) {
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  } cases[] = {
      {"https://*", "https://ostrelhq.com/a/b?c#d", true},
      {"https://*", "https://", true},
      {"https://*", "http://ostrelhq.com", false},
      {"https://*", "xhttps://a", false},
      {"mailto:*", "mailto:a@b.c", true},
      {"https://*.ostrelhq.com/*", "https://docs.ostrelhq.com/x", true},
      {"https://*.ostrelhq.com/*", "https://ostrelhq.com/x", false},
      {"https://*.ostrelhq.com/*", "https://evil.com/.ostrelhq.com/", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", true},
      {"*a*a*a*a*b", std::string(200, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Glob, PathPatternsKeepSingleStarsInOneSegment) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"/home/u/*", "/home/u/file", true},
      {"/home/u/*", "/home/u/dir/file", false},
      {"/home/u/**", "/home/u/dir/file", true},
      {"/home/u/**/*.pdf", "/home/u/a/b/c.pdf", true},
      {"/home/u/**/*.pdf", "/home/u/a/b/c.txt", false},
      {"/home/u/*/x", "/home/u/a/b/x", false},
      {"/home/?/x", "/home/u/x", true},
      {"/home/?/x", "/home//x", false},
      {"/home/u?x", "/home/u/x", false},
      {"/home/u?x", "/home/u.x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text, true), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(OpenerScope, TheDefaultUrlsAndNothingElse) {
  Scope scope;
  for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"}) scope.allow.push_back({{"url", p}});
  for (const char* url : {"https://ostrelhq.com/sites/x", "http://localhost:8080/", "mailto:a@b", "tel:+123",
                          "HTTPS://ostrelhq.com"}) {
    EXPECT_TRUE(url_allowed(scope, url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ostrel://open?path=/x", "smb://host/share",
                          ""}) {
    EXPECT_FALSE(url_allowed(scope, url)) << url;
  }
  scope.deny.push_back({{"url", "https://evil.example/*"}});
  EXPECT_FALSE(url_allowed(scope, "https://evil.example/x")) << "a denied pattern wins";
  EXPECT_TRUE(url_allowed(scope, "https://good.example/x"));

  EXPECT_FALSE(url_allowed(Scope{}, "https://ostrelhq.com")) << "no scope, no URL";
  Scope odd;
  odd.allow = {json("https://*"), json({{"url", 5}}), json({{"path", "**"}})};
  EXPECT_FALSE(url_allowed(odd, "https://x")) << "malformed entries match nothing";
}

TEST(OpenerScope, OpeningWithAProgramNeedsAnEntryThatSaysSo) {
  Scope scope;
  scope.allow.push_back({{"url", "https://*"}});
  scope.allow.push_back({{"url", "https://docs.example/*"}, {"app", "firefox"}});
  scope.allow.push_back({{"url", "mailto:*"}, {"app", true}});
  scope.allow.push_back({{"url", "tel:*"}, {"app", false}});
  struct Case {
    const char* url;
    std::optional<std::string> with;
    bool allowed;
  } cases[] = {
      {"https://ostrelhq.com", std::nullopt, true},
      {"https://ostrelhq.com", "firefox", false},
      {"https://docs.example/a", "firefox", true},
      {"https://docs.example/a", "chromium", false},
      {"mailto:a@b", "any-mailer", true},
      {"tel:+1", "dialer", false},
      {"tel:+1", std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_allowed(scope, c.url, c.with), c.allowed) << c.url << " with " << c.with.value_or("-");
  }
  scope.deny.push_back({{"url", "mailto:boss@*"}});
  EXPECT_FALSE(url_allowed(scope, "mailto:boss@work", "any-mailer"));

  Recorder rec;
  Opener opener(rec.launcher(), "xdg-open");
  ASSERT_TRUE(opener.open_url("https://docs.example/a", "firefox").ok());
  ASSERT_TRUE(opener.open_path("/tmp/x.pdf", "evince").ok());
  EXPECT_FALSE(opener.open_url("https://x", "").ok());
  EXPECT_EQ(rec.calls, (std::vector<std::vector<std::string>>{{"firefox", "https://docs.example/a"},
                                                              {"evince", "/tmp/x.pdf"}}));
}

TEST(OpenerScope, PathPatternsWithTheHomeDirectory) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  Scope scope;
  scope.allow.push_back({{"path", "$HOME/**"}});
  scope.deny.push_back({{"path", "$HOME/.ssh/**"}});
  EXPECT_TRUE(path_allowed(scope, home / "Documents/a.pdf"));
  EXPECT_FALSE(path_allowed(scope, home / ".ssh/id_ed25519"));
  EXPECT_FALSE(path_allowed(scope, "/etc/passwd"));
  EXPECT_FALSE(path_allowed(scope, "https://x")) << "no URL is a path";
}

// The system resolves "..", the patterns do not: a path that climbs out of an
// allowed folder is refused however its text matches.
TEST(OpenerScope, PathsThatClimbOutOfTheScopeAreRefused) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  Scope scope;
  scope.allow.push_back({{"path", "$HOME/**"}, {"app", true}});
  scope.deny.push_back({{"path", "$HOME/.ssh/**"}});
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {home / "Documents/a.pdf", true},
      {home / "Documents/../a.pdf", false},
      {home / "../../etc/passwd", false},
      {home / "Documents/../.ssh/id_ed25519", false},
      {home / "Documents/..", false},
      {home / "Documents/x..y/..z", true},  // dots inside a name are just a name
      {home / "Documents/./a.pdf", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_allowed(scope, c.path), c.allowed) << c.path;
    EXPECT_EQ(path_allowed(scope, c.path, "evince"), c.allowed) << c.path << " with a program";
  }
}


// Scopes judge the URL the opener would be handed, parsed and normalised: the
// scheme and host in any case, the default port written or not, the host alone
// (never user information, path, query or fragment) under a host wildcard.
TEST(OpenerScope, UrlsAreMatchedOnTheirParsedParts) {
  struct Target {
    std::string url;
    bool allowed;
  };
  struct Group {
    std::vector<std::string> allow, deny;
    std::vector<Target> targets;
  };
  const std::vector<Group> groups = {
      {{"https://*.good.com/*"},
       {},
       {
           {"https://docs.good.com/x", true},
           {"https://a.b.good.com/x?q=1#top", true},
           {"HTTPS://Docs.GOOD.com/x", true},
           {"https://docs.good.com:443/x", true},
           {"https://user:pw@docs.good.com/x", true},
           {"https://docs.good.com", true},
           {"https://evil.com?.good.com/x", false},
           {"https://evil.com#.good.com/x", false},
           {"https://evil.com/.good.com/x", false},
           {"https://docs.good.com@evil.com/x", false},
           {"https://docs.good.com.evil.com/x", false},
           {"https://good.com/x", false},
           {"https://docs.good.com:8443/x", false},
           {"http://docs.good.com/x", false},
       }},
      {{"https://*"},
       {"https://evil.com/*"},
       {
           {"HTTPS://example.com/", true},
           {"https://example.com:8443/a?b#c", true},
           {"https://evil.community/x", true},
           {"https://notevil.com/x", true},
           {"https://EVIL.com/x", false},
           {"https://evil.com:443/x", false},
           {"https://evil.com./x", false},
           {"https://user@evil.com/x", false},
           {"https://%65vil.com/x", false},
           {"https://evil.com", false},
           {"https:\\\\evil.com\\x", false},
           {"https:evil.com/x", false},
           {"https://evil.com:8443/x", false},  // a denied host is denied on every port
           {"https://\xef\xbd\x85vil.com/x", false},  // a fullwidth "e" is an "e" after IDNA
       }},
      {{"mailto:*", "tel:*", "http://*", "https://*"},
       {},
       {
           {"MAILTO:a@b.c", true},
           {"http://localhost:8080/", true},
           {"https://ostrelhq.com/a b", true},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"ostrel://open?path=/x", false},
           {"not a url", false},
           {"https://ostrelhq.com/\n", false},
           {"https://ostrelhq.com/a\tb", false},
           {"ht\ntps://ostrelhq.com/", false},
           {"https://ostrelhq.com/\x7f", false},
           {"https://ostrelhq.com/\xc2\x85", false},  // NEL, a control character too
           {"-https://ostrelhq.com/", false},
           {"--help", false},
       }},
      // The documented glob rules where they still make sense: "*" crosses
      // everything after the host, "?" is one character, a star that ends
      // the pattern also crosses the port, and the path is normalised on
      // both sides.
      {{"https://docs.example/guide/*", "https://files.example/a?c", "https://*.example.org",
        "https://api.example:8443/*", "https://[::1]/*", "https://127.0.0.1:*/*", "notes://Box/*",
        "file:///srv/*"},
       {"https://docs.example/guide/secret*"},
       {
           {"https://docs.example/guide/a/b?c=d#e", true},
           {"https://docs.example/guide/../guide/x", true},
           {"https://docs.example/x/../guide/x", true},
           {"https://docs.example/guide/%2e%2e/admin", false},
           {"https://docs.example/admin", false},
           {"https://docs.example/guide/secret/x", false},
           {"https://docs.example/guide/./secret", false},
           {"https://files.example/abc", true},
           {"https://files.example/a?c", true},
           {"https://files.example/ac", false},
           {"https://x.example.org", true},
           {"https://x.example.org/", true},
           {"https://x.example.org:444/", false},
           {"https://x.example.org/deeper", false},
           {"https://api.example:8443/v1", true},
           {"https://api.example/v1", false},
           {"https://[0:0::1]/x", true},
           {"https://0x7f.0.0.1:9000/x", true},
           {"https://127.0.0.2:9000/x", false},
           {"NOTES://box/a", true},
           {"notes://box.evil/a", false},
           {"notes://box:1/a", false},
           {"file:///srv/a", true},
           {"file:///srv/../etc/passwd", false},
           {"file://host/srv/a", false},
       }},
  };
  for (const auto& g : groups) {
    Scope scope;
    for (const auto& a : g.allow) scope.allow.push_back({{"url", a}});
    for (const auto& d : g.deny) scope.deny.push_back({{"url", d}});
    for (const auto& t : g.targets) {
      EXPECT_EQ(url_allowed(scope, t.url), t.allowed)
          << "allow " << json(g.allow) << " deny " << json(g.deny) << ": " << json(t.url);
    }
  }
}

// A deny entry that cannot be read cannot be decided: it refuses every URL
// rather than none. Entries for paths have nothing to say about URLs.
TEST(OpenerScope, AnUnreadableDenyEntryRefusesEveryUrl) {
  for (const json& bad : {json("https://evil.com/*"), json({{"url", 5}}), json({{"url", "no scheme"}}),
                          json({{"url", "https://evil.com:99999/*"}}), json({{"url", "https://ev il.com/*"}})}) {
    Scope scope;
    scope.allow.push_back({{"url", "https://*"}});
    scope.deny.push_back(bad);
    EXPECT_FALSE(url_allowed(scope, "https://ostrelhq.com/")) << bad;
  }
  Scope scope;
  scope.allow.push_back({{"url", "https://*"}});
  scope.deny.push_back({{"path", "/etc/**"}});
  EXPECT_TRUE(url_allowed(scope, "https://ostrelhq.com/"));
}

// What the opener is handed is what the scope judged: the parser's
// serialization of the URL, the normalised path.
TEST(OpenerScope, TheOpenerGetsTheTargetAsItWasJudged) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  Scope scope;
  scope.allow.push_back({{"url", "https://*"}});
  scope.allow.push_back({{"path", "$HOME/**"}});
  EXPECT_EQ(allowed_url(scope, "HTTPS://Example.COM:443"), "https://example.com/");
  EXPECT_EQ(allowed_url(scope, "https:\\\\example.com\\a b"), "https://example.com/a%20b");
  EXPECT_EQ(allowed_url(scope, "file:///etc/passwd"), std::nullopt);
  EXPECT_EQ(allowed_path(scope, home.path() + "//Documents/./a.pdf"), home / "Documents/a.pdf");
  EXPECT_EQ(allowed_path(scope, home.path() + "/Documents/"), home / "Documents/");
  EXPECT_EQ(allowed_path(scope, "/etc/passwd"), std::nullopt);
}

TEST(OpenerScope, PathsAreMatchedNormalised) {
  TempDir home;
  struct Target {
    std::string path;
    bool allowed;
  };
  // The home directory as the environment gives it, with or without a
  // trailing slash.
  for (const std::string& home_value : {home.path(), home.path() + "/"}) {
    ScopedEnv env("HOME", home_value);
    Scope scope;
    scope.allow.push_back({{"path", "$HOME/**"}});
    scope.allow.push_back({{"path", "/srv/share/*.pdf"}});
    scope.allow.push_back({{"path", "/srv/d?ta/*"}});
    scope.deny.push_back({{"path", "$HOME/.ssh/**"}});
    const std::string h = home.path();
    const std::vector<Target> targets = {
        {h + "/Documents/a.pdf", true},
        {h + "//Documents///a.pdf", true},
        {h + "/./Documents/a.pdf", true},
        {h + "/.ssh/id_rsa", false},
        {h + "/./.ssh/id_rsa", false},
        {h + "//.ssh/id_rsa", false},
        {h + "/.ssh//id_rsa", false},
        {h + "/.ssh/./id_rsa", false},
        {h + "/.ssh/", false},
        {h + "/Documents/../.ssh/id_rsa", false},
        {h + "/a\nb", false},
        {h + "/a\x1b[0m", false},
        {"/srv/share/a.pdf", true},
        {"/srv//share/a.pdf", true},
        {"/srv/share/sub/a.pdf", false},
        {"/srv/data/x", true},
        {"/srv/d/ta/x", false},
        {"/etc/passwd", false},
        {"Documents/a.pdf", false},  // relative to the app's folder, which no page knows
        {"-rf", false},
        {"--help", false},
        {"", false},
    };
    for (const auto& t : targets) {
      EXPECT_EQ(path_allowed(scope, t.path), t.allowed) << "HOME=" << home_value << ": " << json(t.path);
    }
  }
}

// The opener takes its argument as a target, never as an option, and a line
// break or other control character never reaches it.
TEST(Opener, RefusesTargetsThatCouldBeReadAsOptionsOrHoldControlCharacters) {
  Recorder rec;
  Opener opener(rec.launcher(), "xdg-open");
  for (const char* target : {"-h", "--help", "https://x/\n", "/tmp/a\rb", "/tmp/\x01"}) {
    EXPECT_FALSE(opener.open_url(target).ok()) << json(target);
    EXPECT_FALSE(opener.open_path(target).ok()) << json(target);
  }
  EXPECT_TRUE(rec.calls.empty());
}

}  // namespace
}  // namespace fw::plugins::opener
