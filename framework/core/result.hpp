// The framework's names for the shared failure vocabulary: failures travel as
// values; a broken invariant stops the operation that meets it.
#pragma once

#include "util/panic.hpp"
#include "util/result.hpp"

namespace fw {

using util::Error;
using util::make_error;
template <class T>
using Result = util::Result<T>;

// On the main thread the framework writes a panic's message to standard error
// and ends the process with status 101; a task of the async runtime or a helper
// thread that catches it ends only itself.
using util::Panic;
using util::panic;

// Exit status of a process ended by a panic.
inline constexpr int kPanicExitCode = 101;

}  // namespace fw
