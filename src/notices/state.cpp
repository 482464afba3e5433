#include "src/notices/state.hpp"

namespace notices {

bool abort_notices_task(Notices& notices) {
  std::optional<fw::async::AbortHandle> task;
  {
    std::lock_guard guard(notices.lock);
    task.swap(notices.task);
    // Aborting only asks the task to stop at its next suspension point, so it
    // is safe under the lock and keeps the swap and the abort in one order
    // with a concurrent start.
    if (task) task->abort();
  }
  return task.has_value();
}

}  // namespace notices
