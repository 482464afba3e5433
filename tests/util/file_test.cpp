// Whole-file reads: what counts as a file to read, the size limit, and that
// nothing standing in a file's place can stall the reader. Replacing writes:
// a write that fails leaves the old file and no temporary, and temporaries
// that an interrupted write left are told apart from everything else.
#include "util/file.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/util/read_guard.hpp"

namespace {

namespace fs = std::filesystem;

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-file-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST_F(ReadFile, RegularFilesOnlyAndNoMoreThanTheLimit) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;
    std::size_t limit;
    std::optional<std::string> text;  // none: the read fails with `error`
    std::errc error = {};
  };
  const Case cases[] = {
      {"regular file", [](const fs::path& d) { write(d / "f", "abc"); return d / "f"; }, util::kNoSizeLimit, "abc"},
      {"empty file", [](const fs::path& d) { write(d / "f", ""); return d / "f"; }, 0, ""},
      {"exactly the limit", [](const fs::path& d) { write(d / "f", std::string(9000, 'x')); return d / "f"; }, 9000,
       std::string(9000, 'x')},
      {"one byte over the limit", [](const fs::path& d) { write(d / "f", std::string(9001, 'x')); return d / "f"; },
       9000, std::nullopt, std::errc::file_too_large},
      {"link to a regular file",
       [](const fs::path& d) {
         write(d / "target", "linked");
         fs::create_symlink(d / "target", d / "f");
         return d / "f";
       },
       util::kNoSizeLimit, "linked"},
      {"missing", [](const fs::path& d) { return d / "absent"; }, util::kNoSizeLimit, std::nullopt,
       std::errc::no_such_file_or_directory},
      {"directory",
       [](const fs::path& d) {
         fs::create_directories(d / "f");
         return d / "f";
       },
       util::kNoSizeLimit, std::nullopt, std::errc::is_a_directory},
      {"FIFO without a writer",
       [](const fs::path& d) {
         EXPECT_EQ(::mkfifo((d / "f").c_str(), 0600), 0);
         return d / "f";
       },
       util::kNoSizeLimit, std::nullopt, std::errc::invalid_argument},
      {"link to a device that never ends",
       [](const fs::path& d) {
         fs::create_symlink("/dev/zero", d / "f");
         return d / "f";
       },
       util::kNoSizeLimit, std::nullopt, std::errc::invalid_argument},
      // Files of /proc report size 0: the limit must hold while reading too.
      {"proc file over the limit", [](const fs::path&) { return fs::path("/proc/self/status"); }, 16, std::nullopt,
       std::errc::file_too_large},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto path = c.make(dir_);
    auto r = testing_files::read_guarded(path, [&] { return util::read_file(path, c.limit); });
    // Every case reports, whatever the earlier ones did.
    if (c.text && !r) {
      ADD_FAILURE() << c.name << ": " << r.error().message();
    } else if (c.text) {
      EXPECT_EQ(*r, *c.text) << c.name;
    } else if (r) {
      ADD_FAILURE() << c.name << ": read " << r->size() << " bytes";
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().message();
    }
  }
}

TEST_F(ReadFile, ProcFilesReadWhole) {
  // Size 0 in their metadata, yet they hold text: read to the end, not by size.
  auto r = util::read_file("/proc/self/cmdline");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("util_file_test"), std::string::npos);
}

// The names in a directory, sorted.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string content(const fs::path& path) {
  auto r = util::read_file(path);
  return r ? *r : "(unreadable: " + r.error().message() + ")";
}

using ReplaceFile = ReadFile;

TEST_F(ReplaceFile, AWriteThatFailsAfterItsTemporaryExistsRemovesIt) {
  // The rename is refused: a directory holds the name.
  fs::create_directories(dir_ / "taken" / "inside");
  auto refused = util::replace_file((dir_ / "taken").string(), "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::is_a_directory) << refused.error().message();
  EXPECT_EQ(entries(dir_), std::set<std::string>{"taken"});

  // The disk takes no more: the file-size limit stands in for a full disk, the
  // write fails part way with the temporary already there.
  write(dir_ / "kept", "old");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 8;
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto full = util::replace_file((dir_ / "kept").string(), "more than eight bytes");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), std::errc::file_too_large) << full.error().message();
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"kept", "taken"}));
  EXPECT_EQ(content(dir_ / "kept"), "old");
}

TEST(ReplacementTemporary, NamesAreToldApartExactly) {
  struct Case {
    std::string entry;
    std::optional<util::ReplacementTemporary> expected;
  };
  const Case cases[] = {
      {".notices.123.0123456789abcdef", util::ReplacementTemporary{"notices", 123}},
      {"..window-state.json.7.ffffffffffffffff", util::ReplacementTemporary{".window-state.json", 7}},
      {".notices-after-42.99999.0000000000000000", util::ReplacementTemporary{"notices-after-42", 99999}},
      {".a.b.1.0123456789abcdef", util::ReplacementTemporary{"a.b", 1}},
      {"notices.123.0123456789abcdef", std::nullopt},       // no leading dot
      {".notices.123.0123456789abcde", std::nullopt},       // 15 digits
      {".notices.123.0123456789abcdef0", std::nullopt},     // 17 digits
      {".notices.123.0123456789ABCDEF", std::nullopt},      // upper case: never written
      {".notices.12a.0123456789abcdef", std::nullopt},      // not a process id
      {".notices..0123456789abcdef", std::nullopt},         // no process id
      {".notices.0.0123456789abcdef", std::nullopt},        // no process has id 0
      {".notices.99999999999999999999.0123456789abcdef", std::nullopt},  // too large
      {"..123.0123456789abcdef", std::nullopt},             // no file name
      {".notices.123.0123456789abcdef.x", std::nullopt},
      {".notices", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parse_replacement_temporary(c.entry), c.expected) << c.entry;

  // What the writer names, the reader recognises.
  EXPECT_EQ(util::parse_replacement_temporary(util::replacement_temporary_name("notices")),
            (util::ReplacementTemporary{"notices", static_cast<long>(::getpid())}));
  EXPECT_NE(util::replacement_temporary_name("notices"), util::replacement_temporary_name("notices"));
}

TEST_F(ReplaceFile, LeftoverTemporariesAreRemovedAsTheCallerChooses) {
  for (const char* name : {".notices.123.0123456789abcdef", ".notices.456.0123456789abcdef", ".theme.123.0123456789abcdef",
                           "notices", ".notices.123.0123456789abcdeg", ".other.456.0123456789abcdef"}) {
    write(dir_ / name, "x");
  }
  // Only regular files are a writer's temporaries.
  fs::create_directories(dir_ / ".notices.77.0123456789abcdef" / "inside");
  fs::create_symlink(dir_ / "notices", dir_ / ".notices.78.0123456789abcdef");

  std::size_t removed = util::remove_replacement_temporaries(
      dir_.string(), [](const util::ReplacementTemporary& t) { return t.file_name == "notices" || t.pid == 123; },
      util::kNoSizeLimit);
  EXPECT_EQ(removed, 3u);
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"notices", ".notices.123.0123456789abcdeg", ".other.456.0123456789abcdef",
                                                  ".notices.77.0123456789abcdef", ".notices.78.0123456789abcdef"}));
}

TEST_F(ReplaceFile, TheSweepLooksAtNoMoreEntriesThanItIsGiven) {
  for (int i = 0; i < 10; ++i) write(dir_ / (".theme." + std::to_string(i + 1) + ".0123456789abcdef"), "x");
  EXPECT_EQ(util::remove_replacement_temporaries(dir_.string(), [](const auto&) { return true; }, 4), 4u);
  EXPECT_EQ(entries(dir_).size(), 6u);
  EXPECT_EQ(util::remove_replacement_temporaries((dir_ / "absent").string(), [](const auto&) { return true; }, 4), 0u);
}

}  // namespace
