// The one notices task of the process. Starting a new task aborts the one
// held here; stopping takes it out and aborts it.
#pragma once

#include <mutex>
#include <optional>

#include "framework/async/runtime.hpp"

namespace notices {

// `task` is the latest notices task started, under `lock`: none before the
// first start and after a stop. A task that ended by itself stays here.
struct Notices {
  std::mutex lock;
  std::optional<fw::async::AbortHandle> task;
};

// Takes the held task out (leaving none) and aborts it; does nothing when
// there is none. Answers whether there was one.
bool abort_notices_task(Notices& notices);

}  // namespace notices
