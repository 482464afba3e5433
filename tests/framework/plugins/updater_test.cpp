// The self-updater's core: minisign signatures made by the CLI, the manifest,
// HTTPS transfers against a local server, and the install's staging and swap.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "framework/plugins/updater.hpp"
#include "tests/updates/packages.hpp"
#include "tests/updates/support.hpp"

namespace {

using namespace fw::plugins::updater;
using namespace update_test;
// Not the system call of that name.
using update_test::symlink;

// ------------------------------------------------------------ signatures

class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    data_ = std::string("package bytes \0 with a nul and more", 35);
    write_file(*dir_ / "package", data_);
    other_ = new Key(make_key(dir_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete dir_;
  }
  static PublicKey key() {
    auto k = parse_public_key(test_key().config_form());
    EXPECT_TRUE(k) << k.error().message;
    return *k;
  }
  static inline TempDir* dir_ = nullptr;
  static inline Key* other_ = nullptr;
  static inline std::string data_;
};

std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
  std::istringstream in(text);
  std::string out, current;
  for (std::size_t i = 0; std::getline(in, current); ++i) out += (i == index ? line : current) + "\n";
  return out;
}

TEST_F(SignatureTest, VerifiesWhatTheCliSignedAndRejectsEveryTampering) {
  const std::string prehashed = sign(*dir_ / "package", test_key(), false, "timestamp:1\tfile:package");
  const std::string legacy = sign(*dir_ / "package", test_key(), true, "timestamp:1\tfile:package");
  const std::string foreign = sign(*dir_ / "package", *other_, false);
  std::string tampered_data = data_;
  tampered_data[3] ^= 0x01;

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    const char* error;  // null: verifies
  };
  const Case cases[] = {
      {"prehashed ED", data_, prehashed, nullptr},
      {"legacy Ed", data_, legacy, nullptr},
      {"signature file without its final line break", data_, prehashed.substr(0, prehashed.size() - 1), nullptr},
      {"tampered package, prehashed", tampered_data, prehashed, "signature does not verify"},
      {"tampered package, legacy", tampered_data, legacy, "signature does not verify"},
      {"one byte more", data_ + "x", prehashed, "signature does not verify"},
      {"signed by another key", data_, foreign, "signed with another key"},
      {"tampered trusted comment", data_, replace_line(prehashed, 2, "trusted comment: timestamp:2\tfile:package"),
       "trusted comment's signature does not verify"},
      {"trusted comment of a legacy signature", data_, replace_line(legacy, 2, "trusted comment: other"),
       "trusted comment's signature does not verify"},
      {"truncated after the signature line", data_, prehashed.substr(0, prehashed.find("trusted comment:")),
       "incomplete"},
      {"truncated inside the signature line", data_, prehashed.substr(0, prehashed.find('\n') + 20), "incomplete"},
      {"global signature cut short", data_, prehashed.substr(0, prehashed.size() - 10), "malformed"},
      {"empty", data_, "", "incomplete"},
  };
  const PublicKey k = key();
  for (const auto& c : cases) {
    auto r = verify_signature(k, c.data, c.signature);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
}

TEST_F(SignatureTest, AnUnknownAlgorithmIsRefused) {
  std::string signature = sign(*dir_ / "package", test_key());
  // "RUS" is the Base64 start of "ED"; "RXS" decodes to another algorithm id.
  auto at = signature.find("\nRUS");
  ASSERT_NE(at, std::string::npos);
  signature[at + 2] = 'X';
  auto r = verify_signature(key(), data_, signature);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("unsupported algorithm"), std::string::npos) << r.error().message;
}

TEST(PublicKeyTest, ReadsTheConfigurationForm) {
  const Key k = test_key();
  std::string form = k.config_form();
  ASSERT_EQ(form.size(), 152u);
  auto key = parse_public_key(form);
  ASSERT_TRUE(key) << key.error().message;
  // The file's comment names the id as minisign shows it: little-endian hex.
  std::string comment = read_file(k.pub).substr(0, read_file(k.pub).find('\n'));
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", key->key_id[7 - i]);
  EXPECT_NE(comment.find(hex), std::string::npos) << comment;

  struct Case {
    const char* name;
    std::string form;
  };
  const Case bad[] = {
      {"empty", ""},
      {"not Base64", std::string(152, '*')},
      {"one line only", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"},
      {"key line alone", read_file(k.pub).substr(read_file(k.pub).find('\n') + 1)},
      {"cut short", form.substr(0, 148)},
  };
  for (const auto& c : bad) EXPECT_FALSE(parse_public_key(c.form)) << c.name;
}

// ------------------------------------------------------------ manifest

TEST(ManifestTest, ReadsStrictly) {
  const std::string sig = "untrusted comment: x\nRUS\ntrusted comment: y\nabc\n";
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // null: reads
  };
  const Case cases[] = {
      {"complete", manifest("0.2.0", "https://h/p.tar.gz", sig), nullptr},
      {"without notes and date",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})", nullptr},
      {"other platforms beside", R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://h/m","signature":"t"},
         "linux-x86_64":{"url":"https://h/p","signature":"s"}}})", nullptr},
      {"not JSON", "{", "not valid JSON"},
      {"an array", "[]", "not a JSON object"},
      {"key twice", R"({"version":"1.0.0","version":"2.0.0","platforms":{}})", "not valid JSON"},
      {"unknown key", R"({"version":"1.0.0","extra":1,"platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
       "unknown key \"extra\""},
      {"no version", R"({"platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})", "lacks \"version\""},
      {"version with a v", R"({"version":"v1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
       "not a semantic version"},
      {"version as a number", R"({"version":1,"platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
       "not a text"},
      {"notes as a number", R"({"version":"1.0.0","notes":3,"platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
       "not a text"},
      {"no platforms", R"({"version":"1.0.0"})", "lacks the \"platforms\""},
      {"no entry for this platform", R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://h/p","signature":"s"}}})",
       "no package for linux-x86_64"},
      {"entry without signature", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
       "lacks \"signature\""},
      {"unknown key in the entry",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s","size":1}}})",
       "unknown key \"size\""},
      {"plain http package", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://h/p","signature":"s"}}})",
       "not https"},
      // What the peer wrote is quoted with its control characters escaped, so
      // that an error stays one line.
      {"unknown key with a line break",
       R"({"version":"1.0.0","a\nb":1,"platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
       R"(unknown key "a\nb")"},
      {"version with a line break", R"({"version":"1.0.0\r\n","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
       R"(not a semantic version: "1.0.0\r\n")"},
      {"platform name with a tab", R"({"version":"1.0.0","platforms":{"x\ty":3}})", R"(platform "x\ty" is not an object)"},
      {"plain http package with a secret query",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://h/p?token=SECRET\n#x","signature":"s"}}})",
       "not https: http://h/p"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text, "linux-x86_64");
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      const std::string& message = r.error().message;
      EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message;
      EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](unsigned char ch) { return ch < 0x20; }))
          << c.name << ": " << message;
      EXPECT_EQ(message.find("SECRET"), std::string::npos) << c.name << ": " << message;
    }
  }
  auto complete = parse_manifest(manifest("0.2.0", "https://h/p.tar.gz", sig), "linux-x86_64");
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->version, "0.2.0");
  EXPECT_EQ(complete->url, "https://h/p.tar.gz");
  EXPECT_EQ(complete->signature, sig);
}

TEST(ManifestTest, QuotesOnlyAnExcerptOfWhatThePeerWrote) {
  const std::string digits(50000, '7');
  const std::string letters(50000, 'k');
  const std::string entry = R"("linux-x86_64":{"url":"https://h/p","signature":"s"})";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"a number of 50 000 digits", R"({"version":"1.0.0","n":)" + digits + R"(,"platforms":{)" + entry + "}}",
       "not valid JSON"},
      {"a key of 50 000 letters", R"({"version":"1.0.0",")" + letters + R"(":1,"platforms":{)" + entry + "}}",
       "unknown key \"kkk"},
      {"a version of 50 000 digits", R"({"version":")" + digits + R"(","platforms":{)" + entry + "}}",
       "not a semantic version: \"777"},
      {"a platform of 50 000 letters", R"({"version":"1.0.0","platforms":{")" + letters + R"(":3}})",
       "platform \"kkk"},
      {"a plain http URL of 50 000 letters",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://h/)" + letters + R"(","signature":"s"}}})",
       "not https: http://h/kkk"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text, "linux-x86_64");
    ASSERT_FALSE(r) << c.name;
    const std::string& message = r.error().message;
    EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message.substr(0, 300);
    EXPECT_LE(message.size(), 400u) << c.name << ": " << message.substr(0, 300);
    EXPECT_NE(message.find("[cut, "), std::string::npos) << c.name << ": " << message.substr(0, 300);
  }
  // Short texts are quoted whole, without a mark.
  EXPECT_EQ(escape_controls("0.1.x\n"), "0.1.x\\n");
  const std::string cut = escape_controls(std::string(250, 'a') + "\n");
  EXPECT_EQ(cut.rfind(std::string(kQuoteLimit, 'a') + "...[cut, 251 bytes in all]", 0), 0u) << cut;
}

TEST(DisplayUrlTest, ShowsWhereButNotTheCredentialsAndStaysOneLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example/downloads/p.tar.gz", "https://h.example/downloads/p.tar.gz"},
      {"https://h.example/p.tar.gz?X-Signature=abc&Expires=1#part", "https://h.example/p.tar.gz"},
      {"https://h.example/p#only-a-fragment", "https://h.example/p"},
      {"https://user:password@h.example:8443/p", "https://h.example:8443/p"},
      {"https://h.example/a\nb\a", R"(https://h.example/a\nb\u0007)"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(display_url(url), shown) << url;
}

TEST(ConfigTest, NeedsOneHttpsEndpointAndAKey) {
  const nlohmann::json complete = {
      {"endpoints", {"https://h/latest.json"}}, {"pubkey", "k"}, {"windows", {{"installMode", "passive"}}}};
  auto read = read_config(&complete);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->endpoint, "https://h/latest.json");
  EXPECT_EQ(read->pubkey, "k");

  struct Case {
    const char* name;
    nlohmann::json entry;
    std::string error;
  };
  const Case cases[] = {
      {"two endpoints", {{"endpoints", {"https://a/", "https://b/"}}, {"pubkey", "k"}},
       "the updater's configuration needs exactly one endpoint"},
      {"no endpoint", {{"endpoints", nlohmann::json::array()}, {"pubkey", "k"}},
       "the updater's configuration needs exactly one endpoint"},
      {"endpoint not a text", {{"endpoints", {1}}, {"pubkey", "k"}},
       "the updater's configuration needs exactly one endpoint"},
      {"http endpoint", {{"endpoints", {"http://h/latest.json"}}, {"pubkey", "k"}},
       "the updater's endpoint is not an https URL: http://h/latest.json"},
      {"no key", {{"endpoints", {"https://h/latest.json"}}}, "the updater's configuration has no public key"},
      {"key not a text", {{"endpoints", {"https://h/latest.json"}}, {"pubkey", 1}},
       "the updater's configuration has no public key"},
      {"not an object", nlohmann::json::array(), "the updater has no configuration"},
  };
  for (const auto& c : cases) {
    auto got = read_config(&c.entry);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
  auto none = read_config(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "the updater has no configuration");
}

// ------------------------------------------------------------ install


// The options the updater installs with: the stamp, the program, and the
// versions when given.
InstallOptions app_options(std::optional<util::Version> announced = std::nullopt, util::Version running = {}) {
  InstallOptions options;
  options.stamp = "app-directory";
  options.required_executable = "ostrel";
  options.announced = std::move(announced);
  options.running = std::move(running);
  return options;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = tmp_ / "Ostrel";
    write_file(app_ / "ostrel", "old program");
    fs::permissions(app_ / "ostrel", fs::perms::owner_all);
    write_file(app_ / "tmux", "old tmux");
    write_file(app_ / "app-directory", "stamp");
  }
  // The names in the app directory's parent, which must hold nothing but the
  // app directory after any install.
  std::set<std::string> siblings() const {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(tmp_.path())) names.insert(e.path().filename().string());
    return names;
  }
  TempDir tmp_;
  fs::path app_;
};

TEST_F(InstallTest, SwapsInTheNewDirectoryAndRemovesTheOld) {
  const std::string package = archive_of({
      dir("./"),
      file("./app-directory", "stamp"),
      file("./ostrel", "new program", 0755),
      dir("./lib"),
      file("./lib/data.txt", "data"),
      symlink("./lib/current", "data.txt"),
      symlink("./up", "lib/../ostrel"),
      hardlink("./same", "lib/data.txt"),
      // Links through links that stay inside.
      symlink("./here", "."),
      symlink("./deeper", "here/lib/../lib"),
  });
  auto r = install_package(package, app_, app_options());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(snapshot(app_), (std::map<std::string, std::string>{{"app-directory", "file:stamp"},
                                                                {"ostrel", "file:new program"},
                                                                {"lib", "dir"},
                                                                {"lib/data.txt", "file:data"},
                                                                {"lib/current", "link:data.txt"},
                                                                {"up", "link:lib/../ostrel"},
                                                                {"same", "file:data"},
                                                                {"here", "link:."},
                                                                {"deeper", "link:here/lib/../lib"}}));
  EXPECT_TRUE((fs::status(app_ / "ostrel").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"});
}

TEST_F(InstallTest, RefusedPackagesLeaveTheAppDirectoryUntouched) {
  const Entry program = file("ostrel", "new program", 0755);
  const Entry stamp = file("app-directory", "stamp");
  struct Case {
    const char* name;
    std::string package;
    const char* error;
  };
  const Case cases[] = {
      {"a .. component", archive_of({stamp, program, file("../escaped", "x")}), "\"..\" component"},
      {"a .. inside the path", archive_of({stamp, program, file("lib/../../escaped", "x")}), "\"..\" component"},
      {"an absolute path", archive_of({stamp, program, file("/tmp/ostrel-escaped", "x")}), "absolute path"},
      {"a link climbing out", archive_of({stamp, program, symlink("lib/out", "../../etc")}), "link leading outside"},
      {"an absolute link", archive_of({stamp, program, symlink("passwd", "/etc/passwd")}), "link leading outside"},
      // Each link alone reads as inside; resolved through the other one, it
      // leads to the app directory's parent.
      {"a chain of links out", archive_of({stamp, program, symlink("a", "."), symlink("b", "a/..")}),
       "link leading outside"},
      {"a chain of links out, laid in reverse", archive_of({stamp, program, symlink("b", "a/.."), symlink("a", ".")}),
       "link leading outside"},
      {"a chain through a folder's link", archive_of({stamp, program, dir("lib"), symlink("lib/up", ".."),
                                                      symlink("c", "lib/up/..")}),
       "link leading outside"},
      {"a chain through a link made later", archive_of({stamp, program, dir("lib"), symlink("c", "lib/up/.."),
                                                        symlink("lib/up", "..")}),
       "link leading outside"},
      {"links in a loop", archive_of({stamp, program, symlink("x", "y"), symlink("y", "x")}), "loop"},
      {"a hard link out", archive_of({stamp, program, hardlink("h", "../Ostrel/tmux")}), "\"..\" component"},
      {"a FIFO", archive_of({stamp, program, special("pipe", AE_IFIFO)}), "a FIFO"},
      {"a device", archive_of({stamp, program, special("null", AE_IFCHR)}), "character device"},
      {"no executable", archive_of({stamp, file("tmux", "t")}), "no executable ostrel"},
      {"no stamp", archive_of({program}), "not an app directory"},
      {"a program that cannot run", archive_of({stamp, file("ostrel", "x", 0644)}), "no executable ostrel"},
      {"not an archive", "definitely not gzip", "not a gzip-compressed tar"},
      {"a cut archive", archive_of({stamp, program, file("big", noise(100000))}).substr(0, 50000), "runcated"},
      {"empty", archive_of({}), "empty"},
  };
  const auto before = snapshot(app_);
  for (const auto& c : cases) {
    auto r = install_package(c.package, app_, app_options());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_EQ(snapshot(app_), before) << c.name;
    EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"}) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/ostrel-escaped"));
}

TEST_F(InstallTest, APackageInstallsOnlyAsTheAnnouncedVersionAndNewer) {
  const Entry program = file("ostrel", "new program", 0755);
  const auto v = [](const char* text) { return *util::parse_version(text); };
  struct Case {
    const char* name;
    std::string stamp;
    const char* announced;
    const char* error;  // null: installs
  };
  const Case cases[] = {
      {"another version than announced", stamp_text("0.1.173"), "0.1.174", "holds version 0.1.173, not 0.1.174"},
      {"an older one than announced", stamp_text("0.1.9"), "0.1.174", "holds version 0.1.9, not 0.1.174"},
      {"announced and held, but not newer", stamp_text("0.1.173"), "0.1.173", "not newer than the running 0.1.173"},
      {"older than the running one", stamp_text("0.1.172"), "0.1.172", "not newer than the running 0.1.173"},
      {"another pre-release than announced", stamp_text("0.1.174-rc.1"), "0.1.174", "holds version 0.1.174-rc.1, not 0.1.174"},
      {"a stamp without a version", "Ostrel app directory\n", "0.1.174", "names no version"},
      {"a version that is not one", "Ostrel app directory\nversion: 0.1\n", "0.1.174", "not a semantic version"},
      {"the announced newer version", stamp_text("0.1.174"), "0.1.174", nullptr},
      // Build metadata does not count: the install rules stamp the numbers only.
      {"announced with build metadata", stamp_text("0.1.174"), "0.1.174+build.7", nullptr},
      {"build metadata differs", stamp_text("0.1.174+b2"), "0.1.174+b1", nullptr},
  };
  for (const auto& c : cases) {
    const auto before = snapshot(app_);
    auto r = install_package(archive_of({file("app-directory", c.stamp), program}), app_,
                             app_options(v(c.announced), v("0.1.173")));
    EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"}) << c.name;
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(read_file(app_ / "app-directory"), c.stamp) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_EQ(snapshot(app_), before) << c.name;
    // Read from the package without unpacking it, the same answer.
    const std::string package = archive_of({file("./app-directory", c.stamp), program});
    auto stamp = read_package_stamp(package, "app-directory");
    ASSERT_TRUE(stamp) << c.name << ": " << stamp.error().message;
    EXPECT_EQ(*stamp, c.stamp) << c.name;
    auto checked = check_package_version(*stamp, v(c.announced), v("0.1.173"));
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message, r.error().message) << c.name;
  }
  EXPECT_FALSE(read_package_stamp(archive_of({program}), "app-directory"));
}

TEST_F(InstallTest, LeftoversOfAnInterruptedInstallAreRemovedAtTheNext) {
  // An install killed half-way leaves a whole copy of the app beside it.
  write_file(tmp_ / ".Ostrel.staging-a1B2c3" / "ostrel", "half unpacked");
  write_file(tmp_ / ".Ostrel.old-Zz9yX8" / "ostrel", "older program");
  // Not of our naming, not a directory, or a link: left alone.
  write_file(tmp_ / ".Ostrel.staging-longer1" / "kept", "x");
  write_file(tmp_ / ".Other.staging-a1B2c3" / "kept", "x");
  write_file(tmp_ / "Ostrel.staging-a1B2c3" / "kept", "x");
  write_file(tmp_ / ".Ostrel.staging-f1le00", "a file");
  TempDir elsewhere;
  write_file(elsewhere / "kept", "x");
  fs::create_directory_symlink(elsewhere.path(), tmp_ / ".Ostrel.old-l1nk00");

  auto r = install_package(archive_of({file("app-directory", "stamp"), file("ostrel", "new program", 0755)}), app_,
                           app_options());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(app_ / "ostrel"), "new program");
  EXPECT_EQ(siblings(), (std::set<std::string>{"Ostrel", ".Ostrel.staging-longer1", ".Other.staging-a1B2c3",
                                               "Ostrel.staging-a1B2c3", ".Ostrel.staging-f1le00", ".Ostrel.old-l1nk00"}));
  EXPECT_EQ(read_file(elsewhere / "kept"), "x");
}

TEST_F(InstallTest, TheAppDirectoryTakesThePackagesRootModeOrKeepsItsOwn) {
  struct Case {
    const char* name;
    bool root_entry;
    fs::perms app_mode;
    fs::perms expected;
  };
  const auto rwxr_x___ = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  const auto rwxr_xr_x = rwxr_x___ | fs::perms::others_read | fs::perms::others_exec;
  const Case cases[] = {
      {"the package's root entry", true, rwxr_x___, rwxr_xr_x},
      // A fresh staging directory is private; without a root entry the new
      // directory keeps the mode the app directory had.
      {"no root entry", false, rwxr_x___, rwxr_x___},
      {"no root entry, open to all", false, rwxr_xr_x, rwxr_xr_x},
  };
  for (const auto& c : cases) {
    fs::permissions(app_, c.app_mode);
    std::vector<Entry> entries = {file("app-directory", "stamp"), file("ostrel", "new program", 0755)};
    if (c.root_entry) entries.insert(entries.begin(), dir("./"));
    auto r = install_package(archive_of(entries), app_,
                             app_options());
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(fs::status(app_).permissions(), c.expected) << c.name;
  }
}

TEST_F(InstallTest, ADirectoryWithoutTheStampIsNeverReplaced) {
  // A build tree, say, that the executable runs from.
  fs::remove(app_ / "app-directory");
  const auto before = snapshot(app_);
  auto r = install_package(archive_of({file("app-directory", "stamp"), file("ostrel", "new", 0755)}), app_,
                           app_options());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("is not an installed app directory"), std::string::npos) << r.error().message;
  EXPECT_EQ(snapshot(app_), before);
  EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"});
}

TEST_F(InstallTest, AFailingSwapKeepsTheOldDirectory) {
  const std::string package = archive_of({file("app-directory", "stamp"), file("ostrel", "new program", 0755)});
  const auto before = snapshot(app_);
  using Rename = InstallOptions::Rename;
  struct Case {
    const char* name;
    int exchange_errno;  // 0: the exchange works
    int failing_move;    // which plain rename fails (1 or 2), 0: none
    const char* error;
  };
  const Case cases[] = {
      {"the exchange fails", EACCES, 0, "Permission denied"},
      // A file system without an exchange: two renames, either of which fails.
      {"no exchange, moving the old one aside fails", EINVAL, 1, "Permission denied"},
      {"no exchange, moving the new one in fails", EINVAL, 2, "Permission denied"},
  };
  for (const auto& c : cases) {
    int moves = 0;
    InstallOptions options = app_options();
    options.rename = [&](const char* from, const char* to, Rename how) {
      if (how == Rename::Exchange) {
        errno = c.exchange_errno;
        return -1;
      }
      if (++moves == c.failing_move) {
        errno = EACCES;
        return -1;
      }
      return ::rename(from, to);
    };
    auto r = install_package(package, app_, options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_EQ(snapshot(app_), before) << c.name;
    EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"}) << c.name;
  }
  // Without an exchange, two renames that work install all the same.
  InstallOptions options = app_options();
  options.rename = [](const char* from, const char* to, Rename how) {
    if (how == Rename::Exchange) {
      errno = EINVAL;
      return -1;
    }
    return ::rename(from, to);
  };
  auto r = install_package(package, app_, options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(app_ / "ostrel"), "new program");
  EXPECT_EQ(siblings(), std::set<std::string>{"Ostrel"});
}

// ------------------------------------------------------------ over HTTPS

class TransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trust_ = new test_support::TrustTestCa();
    dir_ = new TempDir();
    fs::create_directories(*dir_ / "site");
    server_ = new HttpsServer(*dir_ / "site");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    delete trust_;
  }
  // An updater at version `current` reading the manifest at /latest.json.
  static Updater updater(const std::string& current, std::size_t manifest_limit = kManifestLimit,
                         std::size_t package_limit = kPackageLimit) {
    Updater::Options options;
    options.app_dir = *dir_ / "app";
    options.executable_name = "ostrel";
    options.manifest_limit = manifest_limit;
    options.package_limit = package_limit;
    auto u = Updater::build({server_->url("/latest.json"), test_key().config_form()}, *util::parse_version(current),
                            options);
    EXPECT_TRUE(u) << u.error().message;
    return std::move(*u);
  }
  static void publish(const std::string& version, const std::string& package_bytes, const Key& key, bool legacy = false) {
    write_file(server_->root() / "package.tar.gz", package_bytes);
    std::string signature = sign(server_->root() / "package.tar.gz", key, legacy);
    write_file(server_->root() / "latest.json", manifest(version, server_->url("/package.tar.gz"), signature));
  }
  static inline test_support::TrustTestCa* trust_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline HttpsServer* server_ = nullptr;
};

TEST_F(TransferTest, NewerIsDecidedBySemanticVersionPrecedence) {
  struct Case {
    const char* current;
    const char* published;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.173", "0.1.174", true},   {"0.1.173", "0.1.173", false},      {"0.1.173", "0.1.172", false},
      {"0.1.173", "0.2.0", true},     {"0.1.173", "0.1.174-beta.1", true}, {"0.1.174", "0.1.174-beta.1", false},
      {"0.1.9", "0.1.10", true},      {"0.1.173", "0.1.173+build.2", false}, {"1.0.0-alpha", "1.0.0-alpha.1", true},
  };
  for (const auto& c : cases) {
    publish(c.published, "bytes", test_key());
    auto found = updater(c.current).check();
    ASSERT_TRUE(found) << c.published << ": " << found.error().message;
    EXPECT_EQ(found->has_value(), c.newer) << c.current << " -> " << c.published;
    if (*found) {
      EXPECT_EQ((*found)->version, c.published);
    }
  }
}

TEST_F(TransferTest, DownloadAnswersVerifiedBytesOfTheAnnouncedVersionOnly) {
  const std::string bytes = archive_of({file("app-directory", stamp_text("9.0.0")), file("ostrel", noise(300000), 0755)});
  struct Case {
    const char* name;
    bool legacy;
    bool other_key;
    bool tamper;
    std::string package;  // empty: `bytes`
    const char* error;
  };
  TempDir keys;
  const Key other = make_key(keys.path(), "other");
  const Case cases[] = {
      {"prehashed", false, false, false, "", nullptr},
      {"legacy", true, false, false, "", nullptr},
      {"another key", false, true, false, "", "another key"},
      {"package changed after signing", false, false, true, "", "does not verify"},
      // Correctly signed, but the package of another release.
      {"the running version's package", false, false, false,
       archive_of({file("app-directory", stamp_text("0.1.173")), file("ostrel", "x", 0755)}),
       "holds version 0.1.173, not 9.0.0"},
      {"a package without a stamp", false, false, false, archive_of({file("ostrel", "x", 0755)}), "no app-directory"},
  };
  for (const auto& c : cases) {
    const std::string& package = c.package.empty() ? bytes : c.package;
    publish("9.0.0", package, c.other_key ? other : test_key(), c.legacy);
    if (c.tamper) write_file(server_->root() / "package.tar.gz", package + "!");
    auto u = updater("0.1.173");
    auto found = u.check();
    ASSERT_TRUE(found && *found) << c.name;
    std::size_t received = 0;
    bool finished = false;
    auto got = u.download(**found, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; },
                          [&] { finished = true; });
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, package) << c.name;
      EXPECT_EQ(received, package.size()) << c.name;
      EXPECT_TRUE(finished) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.name << ": " << got.error().message;
    }
  }
}

TEST_F(TransferTest, SlowOrStalledPeersAreEndedByTheLimits) {
  const std::string body(2000, 'm');
  write_file(server_->root() / "slow.bin", body);
  const TransferLimits whole_second{std::chrono::milliseconds(5000), std::chrono::milliseconds(1000), 1,
                                    std::chrono::seconds(60)};
  const TransferLimits floor_of_500{std::chrono::milliseconds(5000), std::chrono::milliseconds(0), 500,
                                    std::chrono::seconds(1)};
  struct Case {
    const char* name;
    std::string path;
    TransferLimits limits;
    const char* error;  // null: arrives
  };
  const Case cases[] = {
      {"trickle past the whole-transfer bound", "/trickle/slow.bin", whole_second, "timed out"},
      {"trickle under the speed floor", "/trickle/slow.bin", floor_of_500, "too slow"},
      {"stall under the speed floor", "/stall/slow.bin", floor_of_500, "too slow"},
      {"a fast peer within both", "/slow.bin", whole_second, nullptr},
      {"a fast peer over the floor", "/slow.bin", floor_of_500, nullptr},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = https_get(server_->url(c.path), 10000, c.limits);
    const auto took = std::chrono::steady_clock::now() - start;
    // Each limit ends the transfer soon after it is hit (the trickle alone
    // would take 500 seconds, the stall for ever).
    EXPECT_LT(took, std::chrono::seconds(8)) << c.name;
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, body) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
}

TEST_F(TransferTest, TransferFailuresAreErrors) {
  publish("9.0.0", std::string(5000, 'p'), test_key());
  struct Case {
    const char* name;
    std::function<fw::Result<std::string>()> run;
    const char* error;
  };
  const Case cases[] = {
      {"missing file", [] { return https_get(server_->url("/nothing.json"), 1000); }, "HTTP status 404"},
      {"plain http", [] { return https_get("http://127.0.0.1:1/latest.json", 1000); }, "not https"},
      {"over the limit", [] { return https_get(server_->url("/package.tar.gz"), 4999); }, "larger than 4999"},
      {"refused connection", [] { return https_get("https://127.0.0.1:1/latest.json", 1000); }, "could not fetch"},
      {"redirect to http", [] { return https_get(server_->url("/to-http/package.tar.gz"), 10000); },
       "redirected to a URL that is not https"},
      // A signed URL's query and fragment stay out of the error.
      {"missing file with a signed query",
       [] { return https_get(server_->url("/nothing.json?token=SECRET#SECRET"), 1000); },
       "could not fetch https://127.0.0.1:"},
      {"plain http with a signed query", [] { return https_get("http://127.0.0.1:1/p?token=SECRET", 1000); },
       "not https: http://127.0.0.1:1/p"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << c.name << ": " << r.error().message;
  }
  EXPECT_TRUE(https_get(server_->url("/package.tar.gz"), 5000));

  auto small = updater("0.1.173", 10);
  auto check = small.check();
  ASSERT_FALSE(check);
  EXPECT_NE(check.error().message.find("larger than 10"), std::string::npos) << check.error().message;

  auto tight = updater("0.1.173", kManifestLimit, 4000);
  auto found = tight.check();
  ASSERT_TRUE(found && *found);
  auto got = tight.download(**found);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("larger than 4000"), std::string::npos) << got.error().message;
}

TEST(UpdaterBuildTest, RefusesABadConfiguration) {
  Updater::Options options;
  auto http = Updater::build({"http://h/latest.json", test_key().config_form()}, {}, options);
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message, "the updater's endpoint is not an https URL: http://h/latest.json");
  auto bad_key = Updater::build({"https://h/latest.json", "not a key"}, {}, options);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message, "the update public key is not Base64");
  auto not_a_key_file = Updater::build({"https://h/latest.json", "aGVsbG8="}, {}, options);  // "hello"
  ASSERT_FALSE(not_a_key_file);
  EXPECT_EQ(not_a_key_file.error().message, "the update public key is not a minisign public-key file");
  EXPECT_TRUE(Updater::build({"https://h/latest.json", test_key().config_form()}, {}, options));
}

}  // namespace
