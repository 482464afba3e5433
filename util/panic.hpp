// A broken invariant stops the operation that meets it by throwing `Panic`.
// One type for every layer, so that whoever catches a panic (the framework's
// main loop, a task of the async runtime, the shell's run-loop passes) catches
// them all. What a caught panic does to the process is the catcher's choice.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace util {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// Throws a Panic carrying `message`. Any thread.
[[noreturn]] inline void panic(std::string_view message) { throw Panic(std::string(message)); }

}  // namespace util
