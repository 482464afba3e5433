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

// Recorder stands in for the launcher: it stores each argv it is handed and, when fail is set,
// still records the call but returns that message as an error, so a test can check both what would
// have started and how a failure comes back.
struct Recorder {
  std::vector<std::vector<std::string>> calls;
  std::optional<std::string> fail;
  Launcher launcher() {
    // The lambda captures this, so the Recorder must outlive every Opener built from launcher();
    // each test declares rec before opener for that reason.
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
  // The text carries spaces, quotes, $(), backticks and a fragment, yet the expected argv holds it
  // unchanged as the single second element: no shell quoting or splitting happens between open_url
  // and the launcher.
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
  // Empty targets are refused before the launcher is reached, so the failing Recorder is never
  // called for them and its calls stay empty.
  EXPECT_TRUE(rec.calls.empty()) << "nothing starts for an empty target";
  auto r = opener.open_url("https://x");
  ASSERT_FALSE(r.ok());
  // The launcher's error message comes back through open_url unchanged.
  EXPECT_EQ(r.error().message, *rec.fail);
}

#if !defined(__APPLE__)
TEST(Opener, RevealShowsTheFolderOfAnExistingItem) {
  TempDir dir;
  write_text(dir / "item.txt", "x");
  Recorder rec;
  Opener opener(rec.launcher(), "xdg-open");
  // A file is revealed by opening its folder. A directory given with a trailing slash is revealed
  // by opening its parent. A missing item or an empty path fails without starting anything, which
  // is why only two calls are recorded.
  ASSERT_TRUE(opener.reveal_item_in_dir(dir / "item.txt").ok());
  ASSERT_TRUE(opener.reveal_item_in_dir(dir.path() + "/").ok());
  EXPECT_FALSE(opener.reveal_item_in_dir(dir / "missing.txt").ok());
  EXPECT_FALSE(opener.reveal_item_in_dir("").ok());
  // The parent is cut at the last '/', so a TempDir at "/tmp/abc" gives "/tmp" as the expected
  // second call.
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
  // The last case has no 'b' in 200 'a's, so repeated stars must still end in false.
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// Passing true selects path mode: '*' and '?' stay inside one segment and never match '/', while
// '**' spans segments. "/home//x" fails against "/home/?/x" because '?' needs exactly one
// character.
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
  for (const char* url : {"https://ostrelhq.com/sites/x", "http://localhost:8080/", "mailto:a@b", "tel:+123"}) {
    EXPECT_TRUE(url_allowed(scope, url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ostrel://open?path=/x", "smb://host/share",
                          "", "HTTPS://ostrelhq.com"}) {
    EXPECT_FALSE(url_allowed(scope, url)) << url;
  }
  scope.deny.push_back({{"url", "https://evil.example/*"}});
  EXPECT_FALSE(url_allowed(scope, "https://evil.example/x")) << "a denied pattern wins";
  EXPECT_TRUE(url_allowed(scope, "https://good.example/x"));

  // An empty scope allows no URL at all.
  EXPECT_FALSE(url_allowed(Scope{}, "https://ostrelhq.com")) << "no scope, no URL";
  Scope odd;
  // An entry that is not an object, whose "url" is not a string, or that names "path" instead of
  // "url" is ignored.
  odd.allow = {json("https://*"), json({{"url", 5}}), json({{"path", "**"}})};
  EXPECT_FALSE(url_allowed(odd, "https://x")) << "malformed entries match nothing";
}

// Without "app", an entry allows only the system opener. A string "app" allows that one program,
// true allows any program, and false behaves like no "app".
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
  // Deny entries still apply when a program is named.
  scope.deny.push_back({{"url", "mailto:boss@*"}});
  EXPECT_FALSE(url_allowed(scope, "mailto:boss@work", "any-mailer"));

  // The Opener itself does not consult the scope. With a program it launches that program with the
  // target as the only argument. An empty program name is an error and starts nothing.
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
  // ScopedEnv points HOME at a temporary folder, so "$HOME" in the patterns, expanded when a path
  // is checked, covers only that folder.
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
  // Any ".." segment refuses the path, even where resolving it would stay inside HOME, as
  // "Documents/../a.pdf" would. "." segments and names that merely contain dots pass.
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
    // The entry has "app" true, so checking with a program must give the same answer as without
    // one.
    EXPECT_EQ(path_allowed(scope, c.path, "evince"), c.allowed) << c.path << " with a program";
  }
}

}  // namespace
}  // namespace fw::plugins::opener
