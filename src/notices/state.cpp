#include "src/notices/state.hpp"

#include <chrono>

#include "context/build_constants.hpp"
#include "util/url.hpp"

namespace notices {

std::string service_host_of(std::string_view site_origin) {
  auto url = util::parse_url(site_origin);
  if (!url) return {};
  return url->host();
}

NoticesSettings build_settings() {
  NoticesSettings settings;
  settings.service_host = service_host_of(context::site_origin());
  settings.wall_nanoseconds = []() -> std::optional<std::uint32_t> {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return std::nullopt;
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return static_cast<std::uint32_t>(nanos % 1'000'000'000);
  };
  return settings;
}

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
