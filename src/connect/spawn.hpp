// Starting a child with pipes, reading those pipes and waiting for the child:
// what both ways of running a child stand on. For the machine connection's own
// files only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "framework/core/result.hpp"
#include "src/connect/child_process.hpp"

namespace ostrel::connect {

// Closes a descriptor when it goes out of scope, unless released.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A started child and the app's ends of its pipes.
struct Child {
  pid_t pid = 0;
  OwnedFd in, out, err;
};

// Starts `command` with standard output and error on pipes whose app ends do
// not block, and standard input on a channel the app writes (`pipe_stdin`) or
// from the null device; as the leader of a process group of its own when asked.
fw::Result<Child> start_child(const Command& command, bool pipe_stdin, bool own_process_group);

// Owns a started child until it is reaped; every way of running a child waits
// for it here. A run that ends on another path (a failed write of a script, an
// aborted task) leaves the child to be reaped in the background whenever it exits.
class ChildReaper {
 public:
  ChildReaper(boost::asio::any_io_executor executor, pid_t pid) : executor_(std::move(executor)), pid_(pid) {}
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Waits for the exit without holding a worker; `exited` runs while the
  // child is still unreaped (its process id, and with it its process group id,
  // cannot be taken by another process yet), then it is reaped. Answers its
  // raw wait status, or the operating-system error's text.
  boost::asio::awaitable<fw::Result<int>> wait(std::function<void()> exited = {});

 private:
  boost::asio::any_io_executor executor_;
  pid_t pid_;
};

// One read of at most the buffer's size from a pipe that start_child made:
// what the pipe holds is taken at once, without a round trip through the
// reactor, and only an empty pipe waits for readiness. Every few reads in a row
// (counted in `streak`) the task lets its other reader run, so a child that
// writes one stream without pause cannot hold the other back. Answers 0 at the
// end of the stream or on an error.
boost::asio::awaitable<std::size_t> read_chunk(boost::asio::posix::stream_descriptor& pipe,
                                               boost::asio::mutable_buffer buffer, unsigned& streak);

// Appends `data` to `out` and keeps at most the last `keep` bytes of the
// whole. The front is dropped once the text holds twice that, so that each
// byte is moved a bounded number of times; `trim_to_tail` ends with exactly the
// last `keep` bytes.
void append_tail(std::string& out, std::string_view data, std::size_t keep);
void trim_to_tail(std::string& out, std::size_t keep);

// Reads a pipe to its end, keeping its last `keep` bytes in `out`.
boost::asio::awaitable<void> read_to_end(boost::asio::posix::stream_descriptor& pipe, std::string& out,
                                         std::size_t keep);

// The text of an operating-system error number.
std::string os_error_text(int error);

}  // namespace ostrel::connect
