// A stop with a message. Inside a task of the async runtime or a blocking job it
// ends only that task or job: the message goes to standard error and everything
// else keeps running. Elsewhere it is an ordinary exception that the caller may
// turn into the process exit of its choice.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/core/result.hpp"

namespace fw::async {

// One kind of panic for every layer.
using util::Panic;
using util::panic;

// The displayable text of whatever ended a task: a Panic's message, another
// exception's what(), or a fixed text for anything that is not an exception.
std::string panic_message(const std::exception_ptr& error);

// Writes one line "<who> panicked: <message>" to standard error in one write,
// so that concurrent reports do not interleave.
void report_panic(std::string_view who, std::string_view message);

}  // namespace fw::async
