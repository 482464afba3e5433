// The single-instance tests' stand-in for a running instance's lock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "framework/plugins/single_instance.hpp"

namespace fw::plugins::testing {

// What a running instance holds for as long as its process lives.
class InstanceLock {
 public:
  explicit InstanceLock(const std::string& socket)
      : fd_(::open(single_instance::instance_lock_path(socket).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~InstanceLock() { ::close(fd_); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_;
};

}  // namespace fw::plugins::testing
