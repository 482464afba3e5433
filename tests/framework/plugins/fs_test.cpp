// Atomic file replacement next to other threads: the umask is the whole
// process's, so the writer may not change it even for a moment; what another
// thread creates meanwhile would be open to everybody.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "framework/plugins/fs.hpp"
#include "tests/framework/plugins/test_support.hpp"

namespace fw::plugins {
namespace {

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// A folder in memory when there is one: syncing a file costs nothing there, so
// the writes come quickly one after the other.
class FastDir {
 public:
  FastDir() {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string tmpl = base + "/fw-fs-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~FastDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(WriteFileAtomically, OtherThreadsCreateWithTheUmaskMeanwhile) {
  FastDir dir;
  UmaskScope mask(022);
  const int writes = 20000;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < writes; ++i)
      if (!write_file_atomically(dir / "settings.json", "{\"n\": " + std::to_string(i) + "}\n")) ++failures;
    writing = false;
  });
  // Meanwhile this thread creates files (0666 less the umask), as another part
  // of the app would.
  int made = 0;
  int open_to_others = 0;
  const std::string probe = dir / "probe";
  while (writing) {
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 022) != 0) ++open_to_others;
    ::close(fd);
    ::unlink(probe.c_str());
    ++made;
  }
  writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(made, 0);
  EXPECT_EQ(open_to_others, 0) << "of " << made << " files made while the settings were being written";

  struct stat st {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the file itself: 0666 less the umask";
  EXPECT_EQ(testing::slurp(dir / "settings.json"), "{\"n\": " + std::to_string(writes - 1) + "}\n");
}

// The most memory this process has held at once so far, in bytes.
long peak_memory() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

TEST(ReadFile, StopsAtItsLimitWithoutTakingTheFileWhole) {
  testing::TempDir dir;
  const std::string small = dir / "small";
  testing::write_text(small, "0123456789");
  // A file that says it holds 4 GiB without taking room on disk.
  const std::string huge = dir / "huge";
  int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
  ::close(fd);
  const long before = peak_memory();

  EXPECT_EQ(read_file(small, 10).value(), "0123456789");
  auto over = read_file(small, 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, small + ": larger than 9 bytes");
  // Without a limit of its own a read still has one, far above any file the
  // plugins read, yet far below what the file claims.
  auto whole = read_file(huge);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().message, huge + ": larger than " + std::to_string(kReadLimit) + " bytes");
  EXPECT_LT(peak_memory() - before, 64L << 20);
}

}  // namespace
}  // namespace fw::plugins
