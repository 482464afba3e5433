/*
 * Maps each alternative of the ExecutorStatus variant to one fixed JSON text, chosen by type at
 * compile time.
 */
#include "src/executor/status.hpp"

#include <type_traits>

namespace executor {

std::string executor_status_json(const ExecutorStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ExecutorStatus::Idle>) {
          return R"({"state":"idle"})";
        } else if constexpr (std::is_same_v<T, ExecutorStatus::Fetching>) {
          // A present figure prints as decimal digits; an absent one prints as JSON null.
          std::string percent = s.percent ? std::to_string(static_cast<unsigned>(*s.percent)) : "null";
          return R"({"state":"fetching","percent":)" + percent + "}";
        } else if constexpr (std::is_same_v<T, ExecutorStatus::Ready>) {
          return R"({"state":"ready"})";
        } else {
          // Anything not named above must be Failed, so a new alternative stops compilation here
          // instead of reading as failed.
          static_assert(std::is_same_v<T, ExecutorStatus::Failed>);
          return R"({"state":"failed"})";
        }
      },
      status.value);
}

}  // namespace executor
