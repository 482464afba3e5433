// What every test shares to leave nothing behind: a private temporary folder
// removed with its contents, an environment variable set for one scope and
// restored after it, and a bounded wait on a condition.
#pragma once

#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

// A fresh folder under the temporary directory ($TMPDIR, else /tmp), removed
// with everything in it at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ostrel-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, unsets) an environment variable until the end of the
// scope, then puts back what was there. It changes the whole process: use it
// where no other thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// For a death test: its child may end before any destructor or TearDown runs,
// so whatever the child makes goes into a folder of the parent's, which the
// parent removes. While it lives, TMPDIR names that folder; a child started
// meanwhile inherits it.
class ChildTempDir {
 public:
  ChildTempDir() : dir_("ostrel-death-test"), env_("TMPDIR", dir_.path().string()) {}

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Polls `done` every few milliseconds until it holds or `limit` passes;
// answers whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    ::poll(nullptr, 0, 2);
  }
  return done();
}

}  // namespace test_support
