/*
 * Tests Authority, which decides whether a command may run for a window label and page origin from
 * capabilities whose permission identifiers are resolved against a catalogue of manifests. Most
 * tests build an Authority from testing::seed(), add capabilities with add_capability, which gives
 * std::nullopt on success and an error text otherwise, then ask resolve_access through call.
 * Construction resolves and checks the seed and throws std::invalid_argument where add_capability
 * would answer with an error. Commands are named "manifest|name", and a bare name belongs to the
 * app manifest. Scopes travel back in the Access result, and url_allowed_by_scope checks a URL
 * against them.
 */
#include "framework/acl/authority.hpp"

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/framework/acl/fixture.hpp"

namespace fw::acl {
namespace {

using testing::capability;
using testing::seed;
using ::testing::HasSubstr;

// Defaults to window "main" and a local page, which are the same defaults testing::capability
// gives, so a capability built with no window or origin arguments applies here.
Access call(const Authority& a, std::string_view command, std::string_view window = "main",
            const Origin& origin = Origin::local()) {
  return a.resolve_access(command, window, origin);
}

// ---- Resolution of the identifiers a capability names ----

struct ResolutionCase {
  // Used as the suffix of the generated test name.
  const char* name;
  // Identifiers handed to the single capability "cap".
  std::vector<std::string> permissions;
  // Commands expected to be allowed and refused, respectively.
  std::vector<std::string> admitted;
  std::vector<std::string> refused;
};

class Resolution : public ::testing::TestWithParam<ResolutionCase> {};

// One capability for window "main" and local pages is added per case, so every outcome depends
// only on how its identifiers resolve.
TEST_P(Resolution, GrantsExactlyWhatTheIdentifiersStandFor) {
  const auto& c = GetParam();
  Authority authority(seed());
  ASSERT_EQ(authority.add_capability(capability("cap", c.permissions)), std::nullopt);
  for (const auto& command : c.admitted) {
    EXPECT_TRUE(call(authority, command).allowed) << command;
  }
  for (const auto& command : c.refused) {
    EXPECT_FALSE(call(authority, command).allowed) << command;
  }
}

// Trace of default_nested_across_manifests: "tools:default" holds "allow-hammer", which resolves
// in tools, and "extra:default", which holds "allow-glue", so "tools|hammer" and "extra|glue"
// pass, while "tools|saw" is in no default set and bare "hammer" and "glue" look in the app
// manifest. For key_with_colon, "kit:parts:allow-nut" splits into key "kit:parts" and name
// "allow-nut".
INSTANTIATE_TEST_SUITE_P(
    Identifiers, Resolution,
    ::testing::Values(
        // No ":" names the app's manifest.
        ResolutionCase{"bare", {"allow-do-thing"}, {"do_thing"}, {"other_thing", "tools|hammer"}},
        ResolutionCase{"manifest_permission", {"tools:allow-saw"}, {"tools|saw"},
                       {"tools|hammer", "saw", "do_thing"}},
        // A default set reaches into another manifest's default set; bare members of a
        // set belong to the set's own manifest.
        ResolutionCase{"default_nested_across_manifests",
                       {"tools:default"},
                       {"tools|hammer", "extra|glue"},
                       {"tools|saw", "hammer", "glue"}},
        ResolutionCase{"app_set", {"bundle"}, {"do_thing", "tools|hammer", "extra|glue"},
                       {"other_thing", "tools|saw"}},
        // The manifest key is everything before the last ":".
        ResolutionCase{"key_with_colon", {"kit:parts:allow-nut"}, {"kit:parts|nut"},
                       {"kit:parts|bolt"}},
        ResolutionCase{"set_of_sets", {"kit:default"}, {"kit:parts|bolt"}, {"kit:parts|nut"}},
        // The same permission reached twice is harmless.
        ResolutionCase{"overlap", {"tools:default", "extra:default", "extra:allow-glue"},
                       {"tools|hammer", "extra|glue"}, {"tools|saw"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::vector<std::string> permissions;
  // Substrings each expected in the error text, quotes included, so the named identifier is
  // checked exactly.
  std::vector<std::string> error_mentions;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// A refused capability must leave no trace: nothing is listed, its valid identifier
// "allow-do-thing" grants nothing, and its own identifier "cap" can be added again afterwards.
TEST_P(Refusal, RefusesTheWholeCapabilityAndSaysWhy) {
  const auto& c = GetParam();
  Authority authority(seed());
  auto error = authority.add_capability(capability("cap", c.permissions));
  ASSERT_TRUE(error.has_value());
  for (const auto& text : c.error_mentions) EXPECT_THAT(*error, HasSubstr(text));
  // Nothing of it was kept: its valid identifiers grant nothing either.
  EXPECT_TRUE(authority.capabilities().empty());
  EXPECT_FALSE(call(authority, "do_thing").allowed);
  EXPECT_EQ(authority.add_capability(capability("cap", {"allow-do-thing"})), std::nullopt);
}

// In cycle_across_manifests, "loop:a" names "loop-b:b", which names "loop:a" again. In
// broken_member_inside_set, "allow-saw" is valid but "allow-missing" is not, and the error names
// both the member and the set that holds it.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, Refusal,
    ::testing::Values(
        RefusalCase{"unknown_app_permission",
                    {"allow-do-thing", "allow-nothing"},
                    {"\"cap\"", "\"allow-nothing\"", "\"__app-acl__\""}},
        RefusalCase{"unknown_permission", {"tools:allow-drill"}, {"\"tools:allow-drill\""}},
        RefusalCase{"unknown_manifest", {"nowhere:allow-x"}, {"\"nowhere\""}},
        // A plugin's default set is not addressable without its key.
        RefusalCase{"bare_default", {"default"}, {"\"default\""}},
        RefusalCase{"broken_member_inside_set",
                    {"tools:broken"},
                    {"\"allow-missing\"", "\"tools:broken\""}},
        RefusalCase{"cycle_across_manifests", {"loop:a"}, {"cycle", "\"loop:a\"", "\"loop-b:b\""}},
        RefusalCase{"empty_name", {"tools:"}, {"malformed"}},
        RefusalCase{"empty_key", {":allow-saw"}, {"malformed"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A repeated identifier is refused even when its permissions differ, and the permission it carried
// grants nothing. An empty identifier is refused too, and capabilities() lists the accepted ones
// in the order they were added.
TEST(Capabilities, KeptInOrderAndIdentifiersAreUnique) {
  Authority authority(seed());
  EXPECT_EQ(authority.add_capability(capability("first", {"allow-do-thing"})), std::nullopt);
  EXPECT_EQ(authority.add_capability(capability("second", {"tools:allow-saw"})), std::nullopt);

  auto again = authority.add_capability(capability("first", {"allow-other-thing"}));
  ASSERT_TRUE(again.has_value());
  EXPECT_THAT(*again, HasSubstr("\"first\""));
  EXPECT_FALSE(call(authority, "other_thing").allowed);

  EXPECT_TRUE(authority.add_capability(capability("", {"allow-do-thing"})).has_value());

  auto caps = authority.capabilities();
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].identifier, "first");
  EXPECT_EQ(caps[1].identifier, "second");
}

// Capabilities of the seed are resolved when the Authority is built, so a bad one throws instead
// of being reported as a value.
TEST(Seed, CapabilitiesOfTheSeedAreResolvedAtConstruction) {
  Authority authority(seed({capability("built-in", {"extra:default"})}));
  EXPECT_TRUE(call(authority, "extra|glue").allowed);
  ASSERT_EQ(authority.capabilities().size(), 1u);

  EXPECT_THROW(Authority(seed({capability("bad", {"allow-nothing"})})), std::invalid_argument);

  auto twice = seed();
  // Repeating the catalogue's first entry repeats a manifest key.
  twice.catalogue.push_back(twice.catalogue.front());
  EXPECT_THROW(Authority{std::move(twice)}, std::invalid_argument);

  // A set that shadows a permission of the same name would make lookups ambiguous.
  auto shadow = seed();
  // Entry 1 of small_catalogue is "tools", which already has a permission named "allow-saw".
  shadow.catalogue[1].second.permission_sets.emplace_back(
      "allow-saw", testing::set("allow-saw", {"allow-hammer"}));
  EXPECT_THROW(Authority{std::move(shadow)}, std::invalid_argument);
}

// The refusal of a catalogue names the first repeat a reading in catalogue
// order meets, whatever the order of the names.
TEST(Seed, TheFirstRepeatInCatalogueOrderIsNamed) {
  // Gives the exception text, or "accepted" when construction succeeds, so a wrong outcome shows
  // up in the comparison.
  auto refusal = [](AuthoritySeed s) -> std::string {
    try {
      Authority refused{std::move(s)};
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "accepted";
  };
  auto keys = seed();
  // small_catalogue has nine entries, so "extra" repeats at index 9 before "tools" repeats at
  // index 10, and the repeat of "extra" is the one named.
  keys.catalogue.push_back(keys.catalogue[2]);  // "extra" again
  keys.catalogue.push_back(keys.catalogue[1]);  // then "tools"
  EXPECT_EQ(refusal(std::move(keys)), "manifest \"extra\" appears twice");

  auto names = seed();
  auto& tools = names.catalogue[1].second.permissions;  // allow-hammer, deny-hammer, allow-saw
  // "allow-saw" is appended at index 3 and "allow-hammer" at index 4, so "allow-saw" is met first.
  // The repeated key "extra" comes at catalogue index 9, after "tools" at index 1, so the name
  // repeat is reported instead of the key repeat.
  tools.push_back(tools[2]);
  tools.push_back(tools[0]);
  names.catalogue.push_back(names.catalogue[2]);  // a repeated key, met later
  EXPECT_EQ(refusal(std::move(names)), "manifest \"tools\" names \"allow-saw\" twice");

  auto named_default = seed();
  // tools has default members, so it already has a default set, and a set called "default" counts
  // as a second use of that name.
  named_default.catalogue[1].second.permission_sets.emplace_back("default", testing::set("default", {}));
  EXPECT_EQ(refusal(std::move(named_default)), "manifest \"tools\" names \"default\" twice");
}

// ---- Admission by window and origin ----

struct OriginCase {
  const char* window;
  Origin origin;
  bool admitted;
};

// Lets gtest print a case readably in failure messages.
void PrintTo(const OriginCase& c, std::ostream* os) {
  *os << c.window << " " << (c.origin.kind == Origin::Kind::Local ? "local" : c.origin.url)
      << " -> " << c.admitted;
}

class Admission : public ::testing::TestWithParam<OriginCase> {};

TEST_P(Admission, MatchesWindowLabelAndOrigin) {
  const auto& c = GetParam();
  Authority a(seed());
  ASSERT_EQ(a.add_capability(capability("site", {"allow-do-thing", "tools:allow-saw"}, {"main"},
                                        true, {"https://example.com/*"})),
            std::nullopt);
  for (const char* command : {"do_thing", "tools|saw"}) {
    Access access = a.resolve_access(command, c.window, c.origin);
    EXPECT_EQ(access.allowed, c.admitted) << command << " " << c.window << " " << c.origin.url;
    if (!c.admitted) {
      EXPECT_THAT(access.error, HasSubstr(command));
      EXPECT_THAT(access.error, HasSubstr(std::string("\"") + c.window + "\""));
      EXPECT_THAT(access.error, HasSubstr(c.origin.kind == Origin::Kind::Local ? "local page"
                                                                              : c.origin.url));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    WindowsAndOrigins, Admission,
    ::testing::Values(
        OriginCase{"main", Origin::local(), true},
        OriginCase{"other", Origin::local(), false},
        OriginCase{"Main", Origin::local(), false},
        OriginCase{"main", Origin::remote("https://example.com/"), true},
        OriginCase{"main", Origin::remote("https://example.com/a/b?c=1#d"), true},
        OriginCase{"other", Origin::remote("https://example.com/"), false},
        OriginCase{"main", Origin::remote("https://example.com.evil.net/"), false},
        OriginCase{"main", Origin::remote("https://example.com@evil.net/"), false},
        OriginCase{"main", Origin::remote("https://user@example.com/"), false},
        OriginCase{"main", Origin::remote("https://example.com:8443/"), false},
        OriginCase{"main", Origin::remote("http://example.com/"), false},
        OriginCase{"main", Origin::remote("https://sub.example.com/"), false},
        OriginCase{"main", Origin::remote("https://evil.net/https://example.com/"), false},
        OriginCase{"main", Origin::remote("https://example.co/"), false},
        OriginCase{"main", Origin::remote(""), false}));

// With local false, the local page is refused even in a matching window, while a matching remote
// URL is admitted.
TEST(AdmissionRules, LocalPagesNeedALocalCapability) {
  Authority a(seed());
  ASSERT_EQ(a.add_capability(capability("remote-only", {"allow-do-thing"}, {"main"}, false,
                                        {"https://example.com/*"})),
            std::nullopt);
  EXPECT_FALSE(call(a, "do_thing", "main", Origin::local()).allowed);
  EXPECT_TRUE(call(a, "do_thing", "main", Origin::remote("https://example.com/x")).allowed);
}

// A deny from any capability that matches the caller outweighs allows from the others, and the
// refusal names the denying capability. A capability for another window is not consulted.
TEST(AdmissionRules, DenyWinsOverAllowFromAnyMatchingCapability) {
  Authority a(seed());
  ASSERT_EQ(a.add_capability(capability("allows", {"allow-do-thing", "tools:allow-hammer"})),
            std::nullopt);
  EXPECT_TRUE(call(a, "do_thing").allowed);

  // A deny in a capability of another window changes nothing for "main".
  ASSERT_EQ(a.add_capability(capability("elsewhere", {"deny-do-thing"}, {"other"})), std::nullopt);
  EXPECT_TRUE(call(a, "do_thing").allowed);

  ASSERT_EQ(a.add_capability(capability("denies", {"deny-do-thing", "tools:deny-hammer"})),
            std::nullopt);
  for (const char* command : {"do_thing", "tools|hammer"}) {
    Access access = call(a, command);
    EXPECT_FALSE(access.allowed) << command;
    EXPECT_THAT(access.error, HasSubstr("denies"));
  }
  // Within one capability too.
  Authority b(seed());
  ASSERT_EQ(b.add_capability(capability("both", {"allow-do-thing", "deny-do-thing"})), std::nullopt);
  EXPECT_FALSE(call(b, "do_thing").allowed);
}

// A permission admits its command only under its own manifest's prefix, so the same name under
// another prefix, or bare, is refused.
TEST(AdmissionRules, PermissionCountsOnlyInTheCommandsManifest) {
  Authority a(seed());
  ASSERT_EQ(a.add_capability(capability("cap", {"allow-do-thing", "tools:allow-saw"})),
            std::nullopt);
  // Same command names, other manifests.
  EXPECT_FALSE(call(a, "tools|do_thing").allowed);
  EXPECT_FALSE(call(a, "saw").allowed);
  EXPECT_FALSE(call(a, "extra|saw").allowed);
}

// Cases: empty manifest part, empty name, two separators, unknown manifest, and an empty string.
// Each must come back refused with a non-empty error.
TEST(AdmissionRules, MalformedAndUnknownCommandsAreRefused) {
  Authority a(seed());
  ASSERT_EQ(a.add_capability(capability("cap", {"tools:default"})), std::nullopt);
  for (const char* command : {"|hammer", "tools|", "tools|hammer|x", "nowhere|hammer", ""}) {
    Access access = call(a, command);
    EXPECT_FALSE(access.allowed) << command;
    EXPECT_FALSE(access.error.empty()) << command;
  }
}

// With the app-manifest flag off, a bare command is admitted for any window, origin or name, even
// one no permission lists. Prefixed commands are still checked, and the default seed with the flag
// on refuses "do_thing" when no capability is held.
TEST(AdmissionRules, WithoutTheAppManifestAppCommandsSkipTheTest) {
  Authority a(seed({}, /*app_manifest=*/false));
  EXPECT_TRUE(call(a, "do_thing", "anything", Origin::remote("https://elsewhere/")).allowed);
  EXPECT_TRUE(call(a, "never_listed").allowed);
  // Framework and plugin commands are still tested.
  EXPECT_FALSE(call(a, "tools|hammer").allowed);

  Authority with(seed());
  EXPECT_FALSE(call(with, "do_thing").allowed);
}

// ---- Scopes ----

TEST(Scopes, GatheredFromScopedPermissionsOfTheCommandsManifest) {
  // allow-web-urls adds two allow entries and deny-bad-site one deny entry to "web|open". The
  // scope of "other:allow-files" is left out because the command belongs to "web".
  Authority a(seed());
  ASSERT_EQ(a.add_capability(capability(
                "cap", {"web:allow-open", "web:allow-web-urls", "web:deny-bad-site",
                        "other:allow-files", "other:allow-run"})),
            std::nullopt);
  Access open = call(a, "web|open");
  ASSERT_TRUE(open.allowed) << open.error;
  const std::vector<nlohmann::json> allow = {{{"url", "https://*"}}, {{"url", "mailto:*"}}};
  const std::vector<nlohmann::json> deny = {{{"url", "https://bad.example/*"}}};
  EXPECT_EQ(open.scope.allow, allow);
  EXPECT_EQ(open.scope.deny, deny);

  // A command of another manifest gets that manifest's scopes only.
  Access run = call(a, "other|run");
  ASSERT_TRUE(run.allowed);
  const std::vector<nlohmann::json> files = {{{"path", "/tmp/*"}}};
  EXPECT_EQ(run.scope.allow, files);
  EXPECT_TRUE(run.scope.deny.empty());
}

// "web:allow-web-urls" is reached through both "one" and "two", yet only its two entries appear,
// not four. Capability "three" is for window "other" and contributes nothing.
TEST(Scopes, UnionOverMatchingCapabilitiesWithoutRepeats) {
  Authority a(seed());
  ASSERT_EQ(a.add_capability(capability("one", {"web:allow-open", "web:allow-web-urls"})),
            std::nullopt);
  ASSERT_EQ(a.add_capability(capability("two", {"web:allow-web-urls", "web:deny-bad-site"})),
            std::nullopt);
  // Scopes of a capability that does not match the caller stay out.
  ASSERT_EQ(a.add_capability(capability("three", {"other:allow-files"}, {"other"})), std::nullopt);
  Access open = call(a, "web|open");
  ASSERT_TRUE(open.allowed);
  EXPECT_EQ(open.scope.allow.size(), 2u);
  EXPECT_EQ(open.scope.deny.size(), 1u);
}

// A scope-only permission lists no command, so "web|open" is refused and its scope stays empty.
TEST(Scopes, AScopeAloneGrantsNoCommand) {
  Authority a(seed());
  ASSERT_EQ(a.add_capability(capability("cap", {"web:allow-web-urls"})), std::nullopt);
  Access open = call(a, "web|open");
  EXPECT_FALSE(open.allowed);
  EXPECT_TRUE(open.scope.allow.empty());
}

struct ScopeCase {
  const char* url;
  bool allowed;
};

void PrintTo(const ScopeCase& c, std::ostream* os) { *os << '"' << c.url << "\" -> " << c.allowed; }

class OpenerScope : public ::testing::TestWithParam<ScopeCase> {};

// The allow list mixes a non-string url, a bare string and a "path" entry. The file URL case shows
// that a "path" entry "*" admits no URL, and the leading-space case shows that the whole string
// must match a pattern.
TEST_P(OpenerScope, AllowedEntryAndNoDeniedEntry) {
  CommandScope scope;
  scope.allow = {{{"url", "mailto:*"}}, {{"url", "https://*"}}, {{"url", 42}}, "https://*", {{"path", "*"}}};
  scope.deny = {{{"url", "https://bad.example/*"}}};
  EXPECT_EQ(url_allowed_by_scope(scope, GetParam().url), GetParam().allowed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, OpenerScope,
    ::testing::Values(ScopeCase{"mailto:someone@example.com", true},
                      ScopeCase{"https://example.com/page", true},
                      ScopeCase{"https://bad.example/x", false},
                      ScopeCase{"http://example.com/", false},
                      ScopeCase{"file:///etc/passwd", false},
                      ScopeCase{" https://example.com/", false},
                      ScopeCase{"", false}));

// No allow entries means no URL can be admitted.
TEST(OpenerScopeRules, EmptyScopeAllowsNothing) {
  EXPECT_FALSE(url_allowed_by_scope(CommandScope{}, "https://example.com/"));
}

}  // namespace
}  // namespace fw::acl
