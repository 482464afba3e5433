// Configured schemes, the links among launch arguments, the current links, and
// the scheme handler registration of the Linux desktop.
#include "framework/plugins/deep_link.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/framework/plugins/test_support.hpp"

namespace fw::plugins::deep_link {
namespace {

using fw::plugins::testing::exec_line_of;
using fw::plugins::testing::parse_exec;
using fw::plugins::testing::ScopedEnv;
using fw::plugins::testing::slurp;
using fw::plugins::testing::TempDir;
using fw::plugins::testing::write_text;
using json = nlohmann::json;

// parse_config takes a pointer to the plugin's JSON entry, or null when there is none. A missing
// entry and one without "desktop" both give an empty scheme list, not an error. "desktop" may be
// an object or a list of objects; schemes are lower-cased, and "Ostrel" then "ostrel" is kept
// once, in first-seen order.
TEST(DeepLinkConfig, ReadsTheDesktopSchemes) {
  struct Case {
    const char* name;
    json entry;
    std::vector<std::string> schemes;
  } cases[] = {
      {"the app's entry", json::parse(R"({"desktop": {"schemes": ["ostrel"]}})"), {"ostrel"}},
      {"no entry", json(nullptr), {}},
      {"no desktop key", json::parse(R"({"mobile": []})"), {}},
      {"a list of desktop objects, lowered, without repeats",
       json::parse(R"({"desktop": [{"schemes": ["a-b.c+d"]}, {"schemes": ["Ostrel", "ostrel"]}]})"),
       {"a-b.c+d", "ostrel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null JSON case is passed as nullptr, not as a pointer to a JSON null.
    auto config = parse_config(c.entry.is_null() ? nullptr : &c.entry);
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_EQ(config->schemes, c.schemes);
  }
}

TEST(DeepLinkConfig, RefusesMalformedEntries) {
  // Each text breaks one rule: the top level is not an object, desktop is neither object nor list,
  // schemes is not a list, a scheme is not a string, or a scheme holds a blank, ends in a colon or
  // starts with a digit.
  for (const char* text : {R"([])", R"({"desktop": 1})", R"({"desktop": {"schemes": "ostrel"}})",
                           R"({"desktop": {"schemes": [1]}})", R"({"desktop": {"schemes": ["os trel"]}})",
                           R"({"desktop": {"schemes": ["ostrel:"]}})", R"({"desktop": {"schemes": ["9lives"]}})"}) {
    json entry = json::parse(text);
    EXPECT_FALSE(parse_config(&entry).ok()) << text;
  }
}

TEST(DeepLinkUrls, SchemeOfAUrlText) {
  // A scheme is the text before the first colon. It must start with a letter and hold only
  // letters, digits, plus, dot and hyphen, and it comes back lower-cased. A path, an option, an
  // empty scheme or one with a blank gives nullopt.
  struct Case {
    const char* url;
    std::optional<std::string> scheme;
  } cases[] = {
      {"ostrel://open?path=/inbox", "ostrel"},
      {"OSTREL:open", "ostrel"},
      {"web+app.v2-x:thing", "web+app.v2-x"},
      {"https://ostrelhq.com/x", "https"},
      {"/home/user/file", std::nullopt},
      {"--at-login", std::nullopt},
      {":nothing", std::nullopt},
      {"1abc:x", std::nullopt},
      {"no colon", std::nullopt},
      {"sp ace:x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scheme_of(c.url), c.scheme) << c.url;
}

TEST(DeepLinkUrls, LaunchArgumentsKeepOnlyLinksOfConfiguredSchemes) {
  Config config{{"ostrel"}};
  std::vector<std::string> args = {"--at-login", "ostrel://open?path=/a", "https://ostrelhq.com",
                                   "Ostrel://open?path=/b", "ostrelx://no", "/tmp/ostrel:file"};
  EXPECT_EQ(links_in_args(config, args),
            (std::vector<std::string>{"ostrel://open?path=/a", "Ostrel://open?path=/b"}));
  // With no schemes configured, no argument counts as a link.
  EXPECT_TRUE(links_in_args(Config{}, args).empty());
}

TEST(DeepLinkUrls, CurrentLinksAreNullUntilSetThenAnArray) {
  CurrentLinks links;
  // get tells never-set (nullopt, JSON null) apart from set to an empty list, which gives JSON []
  // below.
  EXPECT_EQ(links.get(), std::nullopt);
  EXPECT_EQ(links.to_json(), json(nullptr));
  links.set({"ostrel://open?path=/a", "mailto:x@y"});
  EXPECT_EQ(links.to_json().dump(), R"(["ostrel://open?path=/a","mailto:x@y"])");
  links.set({});
  EXPECT_EQ(links.to_json().dump(), "[]");
  // new_url_payload makes a JSON array of the links and keeps their percent escapes as written.
  EXPECT_EQ(new_url_payload({"ostrel://open?path=/%22q%22"}).dump(), R"(["ostrel://open?path=/%22q%22"])");
}

// The handler entry lives in XDG_DATA_HOME/applications, named after the app id plus
// "-handler.desktop"; the defaults go in mimeapps.list under XDG_CONFIG_HOME. Both variables point
// into the temporary home.
class SchemeRegistrationTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv data{"XDG_DATA_HOME", home / "data"};
  ScopedEnv config{"XDG_CONFIG_HOME", home / "config"};
  Handler handler{"com.ostrelhq.desktop", "Ostrel", "/opt/Ostrel App/ostrel"};
  std::string entry_path = home / "data/applications/com.ostrelhq.desktop-handler.desktop";
  std::string list_path = home / "config/mimeapps.list";
};

#if !defined(__APPLE__)

TEST_F(SchemeRegistrationTest, RegisterMakesTheAppTheDefaultHandler) {
  std::filesystem::create_directories(home / "config");
  // The list already holds another program's default, so registering must edit only its own key.
  write_text(list_path, "[Default Applications]\ntext/html=browser.desktop;\n");
  ASSERT_FALSE(is_registered(handler, "ostrel").value());

  ASSERT_TRUE(register_scheme(handler, "ostrel").ok());
  EXPECT_TRUE(is_registered(handler, "ostrel").value());
  std::string entry = slurp(entry_path);
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/ostrel;\n"), std::string::npos) << entry;
  auto argv = parse_exec(exec_line_of(entry));
  ASSERT_TRUE(argv);
  // The handler's Exec ends with %u, the field code the desktop replaces with the link being
  // opened.
  EXPECT_EQ(*argv, (std::vector<std::string>{"/opt/Ostrel App/ostrel", "%u"}));
  std::string list = slurp(list_path);
  EXPECT_NE(list.find("text/html=browser.desktop;\n"), std::string::npos) << "other defaults stay";
  EXPECT_NE(list.find("x-scheme-handler/ostrel=com.ostrelhq.desktop-handler.desktop;\n"), std::string::npos);

  // A second scheme is added to the same entry's MimeType list; no second file is written.
  ASSERT_TRUE(register_scheme(handler, "ostrel-dev").ok());
  entry = slurp(entry_path);
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/ostrel;x-scheme-handler/ostrel-dev;\n"), std::string::npos)
      << "one handler entry for every scheme: " << entry;
  // Registering a scheme that is already there leaves the entry byte for byte the same.
  ASSERT_TRUE(register_scheme(handler, "ostrel").ok());
  EXPECT_EQ(slurp(entry_path), entry) << "registering again adds nothing";

  // Unregistering one scheme keeps the other registered and leaves the unrelated default in place.
  ASSERT_TRUE(unregister_scheme(handler, "ostrel").ok());
  EXPECT_FALSE(is_registered(handler, "ostrel").value());
  EXPECT_TRUE(is_registered(handler, "ostrel-dev").value());
  EXPECT_NE(slurp(list_path).find("text/html=browser.desktop;"), std::string::npos);
}

TEST_F(SchemeRegistrationTest, AnotherAppsRegistrationIsNeitherOursNorRemoved) {
  std::filesystem::create_directories(home / "config");
  // Another program's entry comes first on the line, so the scheme does not count as ours, and
  // unregister must leave the line untouched.
  std::string list = "[Default Applications]\nx-scheme-handler/ostrel=impostor.desktop;com.ostrelhq.desktop-handler.desktop;\n";
  write_text(list_path, list);
  EXPECT_FALSE(is_registered(handler, "ostrel").value());
  ASSERT_TRUE(unregister_scheme(handler, "ostrel").ok());
  EXPECT_EQ(slurp(list_path), list);
}

TEST_F(SchemeRegistrationTest, NothingRegisteredWithoutAnyFile) {
  EXPECT_FALSE(is_registered(handler, "ostrel").value());
  // With neither file present, unregister succeeds without creating the list.
  EXPECT_TRUE(unregister_scheme(handler, "ostrel").ok());
  EXPECT_FALSE(std::filesystem::exists(list_path));
}

TEST_F(SchemeRegistrationTest, AnOversizedFileIsRefusedAndLeftAsItIs) {
  // A file that says it holds 4 GiB without taking room on disk: a read that
  // took it whole first would need that much memory.
  auto make_huge = [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0) << path;
    ::close(fd);
  };
  auto peak_memory = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kilobytes on Linux, hence the factor of 1024.
    return usage.ru_maxrss * 1024L;
  };
  const long before = peak_memory();
  // The limit in the messages is 1 MiB, that is 1048576 bytes.
  const std::string too_large = ": larger than 1048576 bytes";

  make_huge(list_path);
  // When the list cannot be read, register fails before creating the handler entry.
  auto registered = register_scheme(handler, "ostrel");
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().message, list_path + too_large);
  EXPECT_FALSE(std::filesystem::exists(entry_path)) << "nothing is written when the list cannot be read";
  auto asked = is_registered(handler, "ostrel");
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.error().message, list_path + too_large);
  auto unregistered = unregister_scheme(handler, "ostrel");
  ASSERT_FALSE(unregistered.ok());
  EXPECT_EQ(unregistered.error().message, list_path + too_large);
  // The failed calls leave the oversized file at its full size, neither truncated nor replaced.
  EXPECT_EQ(std::filesystem::file_size(list_path), std::uintmax_t{4} << 30);

  std::filesystem::remove(list_path);
  // Now the entry itself is oversized: register fails naming it and never creates the list.
  make_huge(entry_path);
  registered = register_scheme(handler, "ostrel");
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().message, entry_path + too_large);
  EXPECT_EQ(std::filesystem::file_size(entry_path), std::uintmax_t{4} << 30);
  EXPECT_FALSE(std::filesystem::exists(list_path));

  // Over all these calls, peak memory may grow by less than 64 MiB, far below the 4 GiB that
  // reading a file whole would take.
  EXPECT_LT(peak_memory() - before, 64L << 20);
}

#endif

}  // namespace
}  // namespace fw::plugins::deep_link
