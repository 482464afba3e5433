// The primitive a run loop sleeps on. Pluggable: the default is an eventfd
// waited on with poll; a different one can be installed before run loops are
// made (each run loop makes its own waiter when it is created).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace macsim {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Any thread: makes the current or the next wait return. Wake-ups that
  // arrive while nobody waits are kept (several count as one).
  virtual void wake() = 0;
  // The owning thread: blocks until woken or until `timeout` passed (none:
  // no limit). Answers true when woken.
  virtual bool wait(std::optional<std::chrono::nanoseconds> timeout) = 0;
};

using WaiterFactory = std::function<std::unique_ptr<Waiter>()>;
void set_waiter_factory(WaiterFactory factory);  // null restores the eventfd waiter
std::unique_ptr<Waiter> make_waiter();

}  // namespace macsim
