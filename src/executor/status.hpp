// The fetch-ahead executor's record: the run record of its child and the
// status of the last run, which the page reads and follows.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "src/connect/running.hpp"

namespace executor {

struct ExecutorStatus {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  // `percent` stays none until the first figure arrives.
  struct Fetching {
    std::optional<std::uint8_t> percent;
    bool operator==(const Fetching&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Failed {
    bool operator==(const Failed&) const = default;
  };

  std::variant<Idle, Fetching, Ready, Failed> value;

  bool operator==(const ExecutorStatus&) const = default;
};

// Compact JSON tagged by "state": {"state":"idle"}, {"state":"fetching","percent":40},
// {"state":"fetching","percent":null}, {"state":"ready"}, {"state":"failed"}.
std::string executor_status_json(const ExecutorStatus& status);

// `running` guards the fetch-ahead child (nothing cancels it); `status` is read
// and written only under `status_lock`.
struct Executor {
  ostrel::connect::Running running;
  std::mutex status_lock;
  ExecutorStatus status;
};

}  // namespace executor
