// Whole-file reads: what counts as a file to read, the size limit, and that
// nothing standing in a file's place can stall the reader.
#include "util/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

}  // namespace
