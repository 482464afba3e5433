// What the machine-connection tests share: a fresh home per test (HOME points
// at it; children inherit it), a directory of stand-in programs first on the
// children's PATH, and a runtime to run the asynchronous operations on.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/async/runtime.hpp"
#include "tests/support/scoped.hpp"
#include "tests/support/stand_in_host.hpp"

namespace connect_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

inline void write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body, fs::perms(0755));
}

// The lines of a file, without their breaks.
inline std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The stand-in programs live in one directory for the whole test program (the
// children's PATH is read once); each only hands over to "$HOME/fakes/<name>"
// when the test put one there, and fails otherwise.
inline const fs::path& fake_bin() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "ostrel-connect-bin-XXXXXX").string();
    fs::path d = ::mkdtemp(pattern.data());
    for (const char* name : {"xcode-select", "osascript", "curl", "xattr"}) {
      write_script(d / name, std::string("f=\"$HOME/fakes/") + name +
                                 "\"\n[ -x \"$f\" ] && exec \"$f\" \"$@\"\necho \"" + name + ": not here\" >&2\nexit 127\n");
    }
    return d;
  }();
  return dir;
}

// Sets the children's PATH for this test program; call before any run.
class ChildPathEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string path = fake_bin().string() + ":/usr/bin:/bin";
    ::setenv("OSTREL_TEST_CHILD_PATH", path.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(fake_bin()); }
};

// A named pipe that a stand-in program waits on (`read x < "$HOME/<name>"`)
// until the test lets it go on: no timing, only the pipe's own rendezvous.
class Gate {
 public:
  explicit Gate(fs::path path) : path_(std::move(path)) { EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_; }
  ~Gate() {
    if (fd_ >= 0) ::close(fd_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Returns once the program has opened the gate: it is running and waiting there.
  void reached() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << path_;
  }
  // Lets the program go on (waiting first until it reached the gate).
  void release() {
    reached();
    EXPECT_EQ(::write(fd_, "\n", 1), 1);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Runs a coroutine on the process-wide runtime and waits for its value.
template <class F>
auto run(F make) {
  using T = typename decltype(make())::value_type;
  std::optional<T> out;
  fw::async::runtime().block_on([&]() -> boost::asio::awaitable<void> { 
    auto operation = make();
    out.emplace(co_await std::move(operation));
  });
  return std::move(*out);
}

// Runs `make()` on the runtime for at most `limit`: none when it has not ended
// by then (a run that hangs fails its test instead of stalling the suite).
template <class F>
auto within(std::chrono::seconds limit, F make) {
  using T = typename decltype(make())::value_type;
  auto out = std::make_shared<std::optional<T>>();
  auto task = fw::async::runtime().spawn([make, out]() -> boost::asio::awaitable<void> {
    auto operation = make();
    out->emplace(co_await std::move(operation));
  });
  return task.wait(std::chrono::duration_cast<std::chrono::milliseconds>(limit)) ? std::move(*out) : std::nullopt;
}

// A fresh HOME for one test.
class TempHome {
 public:
  TempHome() : root_(dir_.path()), home_env_("HOME", root_.string()) {}
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& path() const { return root_; }
  fs::path host_dir() const { return root_ / "Library/Application Support/ostrel"; }
  fs::path fakes() const { return root_ / "fakes"; }
  fs::path host_program() const { return root_ / ".local/bin/ostrelhost"; }

  // A host program that records its arguments, one per line, in "host-args"
  // (a blank line after each run), then runs `body`.
  void host(const std::string& body) const {
    write_script(host_program(), stand_in_host::kRecordArgs + body);
  }
  // The argument lists of every host-program run so far.
  std::vector<std::vector<std::string>> host_runs() const {
    return stand_in_host::runs_of(read_text(root_ / "host-args"));
  }
  void profile(const std::string& name, const std::string& config_json) const {
    fs::path file = name == "default" ? host_dir() / "config.json" : host_dir() / "profiles" / name / "config.json";
    write_text(file, config_json);
  }

 private:
  test_support::TempDir dir_{"ostrel-connect-home"};
  fs::path root_;
  test_support::ScopedEnv home_env_;
};

}  // namespace connect_test
