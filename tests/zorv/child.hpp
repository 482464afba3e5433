// Runs a piece of a test in a forked child process and brings back its exit
// status and the lines it reported.
//
// The event loop is once per process (AppState, the shared application and
// the registered classes live as long as the process) and its `run` ends the
// process, so every scenario that runs the loop runs in a child of its own.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace zorv::testing {

// Writes whole lines to the parent; safe to use up to the child's last moment
// (also from atexit handlers), since nothing is buffered.
class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}
  void line(const std::string& text) const {
    std::string data = text + "\n";
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct ChildResult {
  bool exited = false;   // ended through exit, not a signal
  int status = -1;       // exit status when exited
  int signal = 0;        // terminating signal otherwise
  std::vector<std::string> lines;

  std::string text() const {
    std::ostringstream out;
    for (const auto& l : lines) out << l << '\n';
    return out.str();
  }
};

// Exit status of a child whose body let an exception escape.
inline constexpr int kEscapedException = 101;
// Exit status of a child whose body returned normally.
inline constexpr int kReturned = 100;
// Real seconds a child may take before it is killed.
inline constexpr unsigned kChildSeconds = 60;

inline ChildResult run_in_child(const std::function<void(const Report&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    // A child that hangs (a deadlock) dies by SIGALRM and fails its test.
    ::alarm(kChildSeconds);
    const Report report(fds[1]);
    try {
      body(report);
    } catch (const std::exception& e) {
      report.line(std::string("escaped: ") + e.what());
      ::_exit(kEscapedException);
    } catch (...) {
      report.line("escaped: (unknown)");
      ::_exit(kEscapedException);
    }
    ::_exit(kReturned);
  }
  ::close(fds[1]);
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ChildResult result;
  if (WIFEXITED(wstatus)) {
    result.exited = true;
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  std::istringstream lines(data);
  for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
  return result;
}

}  // namespace zorv::testing
