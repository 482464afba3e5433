// Runs a read of a file on a thread of its own, so that a read that blocks
// fails the test instead of hanging it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

namespace testing_files {

// Answers what `read` answers. When it has not returned after the guard's
// wait, the test fails and a writer opens `path`, which lets an open of a FIFO
// that blocked return.
template <class F>
auto read_guarded(const std::filesystem::path& path, F read) {
  auto pending = std::async(std::launch::async, std::move(read));
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << path << ": the read blocked";
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return pending.get();
}

}  // namespace testing_files
