// The system opener really started: found on PATH, given its argument vector
// untouched by any shell, and reported when it cannot start.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "framework/plugins/opener.hpp"
#include "tests/framework/plugins/test_support.hpp"

namespace fw::plugins::opener {
namespace {

using fw::plugins::testing::ScopedEnv;
using fw::plugins::testing::TempDir;
using fw::plugins::testing::write_text;

// Everything written into the FIFO until the writer closes it; `limit` only
// guards against a writer that never comes. (Before any writer has opened the
// FIFO, poll reports nothing, so the first wake-up is the writer's.)
std::string read_fifo(const std::string& path, int limit_ms = 30000) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return "<open failed>";
  std::string data;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) break;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

TEST(OpenerSpawn, StartsXdgOpenFromPathWithTheExactArguments) {
  TempDir bin;
  std::string fifo = bin / "args.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A stand-in opener that reports its arguments, one per line, and the
  // standard input it got.
  write_text(bin / "xdg-open",
             "#!/bin/sh\n"
             "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
             "if read -r line; then echo stdin:$line; else echo stdin:empty; fi; } > '" + fifo + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");

  std::string tricky = "https://ostrelhq.com/a b?q=\"x\";$(touch " + bin.path() + "/pwned)&`id`";
  Opener opener;
  ASSERT_TRUE(opener.open_url(tricky).ok());
  EXPECT_EQ(read_fifo(fifo), tricky + "\nstdin:empty\n");
  EXPECT_FALSE(std::filesystem::exists(bin / "pwned")) << "no shell ever saw the URL";
}

TEST(OpenerSpawn, AnOpenerThatIsMissingIsReportedAtOnce) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  auto r = Opener().open_url("https://ostrelhq.com");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("xdg-open"), std::string::npos) << r.error().message;

  auto direct = spawn_detached({empty / "nothing-here", "x"});
  ASSERT_FALSE(direct.ok());
  EXPECT_NE(direct.error().message.find("nothing-here"), std::string::npos);
  EXPECT_FALSE(spawn_detached({}).ok());
}

TEST(OpenerSpawn, ALongRunningOpenerDoesNotHoldTheCaller) {
  TempDir bin;
  std::string fifo = bin / "started.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Reports that it runs, then waits on a FIFO that the test never writes.
  std::string gate = bin / "gate.fifo";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  write_text(bin / "slow-opener", "#!/bin/sh\necho running > '" + fifo + "'\nread x < '" + gate + "'\n");
  ::chmod((bin / "slow-opener").c_str(), 0755);
  ASSERT_TRUE(spawn_detached({bin / "slow-opener"}).ok());
  EXPECT_EQ(read_fifo(fifo), "running\n");
  // Release the opener so that it ends: opening the gate for writing and closing it.
  int w = ::open(gate.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ::close(w);
}

// A program the opener starts (a browser, often long-lived) gets the standard
// descriptors and nothing else of the app: not the sockets it listens on, not
// its connections, even those that nobody marked close-on-exec.
TEST(OpenerSpawn, TheProgramInheritsNoDescriptorOfTheApp) {
  TempDir bin;
  std::string fifo = bin / "fds.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int plain = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(plain, 0);
  int leaked = ::fcntl(plain, F_DUPFD, 100);  // well above what the shell opens for itself
  ::close(plain);
  ASSERT_GE(leaked, 100);
  const std::string n = std::to_string(leaked);
  write_text(bin / "report-fds",
             "#!/bin/sh\n"
             "{ for fd in 1 2 " + n + "; do if [ -e /proc/$$/fd/$fd ]; then echo \"$fd open\"; "
             "else echo \"$fd closed\"; fi; done; } > '" + fifo + "'\n");
  ::chmod((bin / "report-fds").c_str(), 0755);
  auto started = spawn_detached({bin / "report-fds"});
  ::close(leaked);
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(read_fifo(fifo), "1 open\n2 open\n" + n + " closed\n");
}

}  // namespace
}  // namespace fw::plugins::opener
