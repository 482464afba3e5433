// Where the app stands with updates: the status the page reads and follows,
// the downloaded update waiting to be installed, and the flag that lets one
// check run at a time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "framework/core/page_value.hpp"

namespace fw {
class App;
}

namespace updates {

struct UpdateStatus {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  struct Latest {
    bool operator==(const Latest&) const = default;
  };
  struct Downloading {
    std::string version;
    bool operator==(const Downloading&) const = default;
  };
  struct Ready {
    std::string version;
    bool operator==(const Ready&) const = default;
  };
  struct Failed {
    bool operator==(const Failed&) const = default;
  };
  struct InstallFailed {
    bool operator==(const InstallFailed&) const = default;
  };

  std::variant<Idle, Checking, Latest, Downloading, Ready, Failed, InstallFailed> value;

  bool operator==(const UpdateStatus&) const = default;
};

// Compact JSON with "state" first and, for downloading and ready, "version"
// second: {"state":"ready","version":"0.1.174"}.
std::string serialize_update_status(const UpdateStatus& status);

// The status as the JSON value of a command reply.
fw::PageValue update_status_reply(const UpdateStatus& status);

// The downloaded and verified update: the self-updater's handle and the
// package bytes. Defined with the self-updater.
struct PendingUpdate;

// `status` under `status_lock`; `pending` under `pending_lock` (none: nothing
// downloaded); `check_running` is set while a check runs.
struct Updates {
  std::mutex status_lock;
  UpdateStatus status;
  std::mutex pending_lock;
  std::shared_ptr<PendingUpdate> pending;
  std::atomic<bool> check_running{false};
};

// A copy of the current status, taken under its lock.
UpdateStatus get_update_status(const fw::App& app);

}  // namespace updates
