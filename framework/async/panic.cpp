/*
 * Turns whatever ended a task into display text and writes a one-line panic report to standard
 * error, looping on the raw write call until every byte is out.
 */
#include "framework/async/panic.hpp"

#include <unistd.h>

#include <cerrno>

namespace fw::async {

std::string panic_message(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_panic(std::string_view who, std::string_view message) {
  std::string line;
  // Twelve covers the eleven characters of " panicked: " plus the newline, so the appends below
  // never reallocate.
  line.reserve(who.size() + message.size() + 12);
  line.append(who).append(" panicked: ").append(message).push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace fw::async
