// The user and the system of this machine, for automation of the app on the
// shell: macsim's driver does what a click, the dock or the system would do
// on a Mac. Only the Linux build links this; the shell never sees it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zorv/runtime/shell_runtime.hpp"

namespace linux_system {

// The machine the app finds: one display of 1920 x 1080 points under a
// 25-point menu bar. Main thread, before the runtime is made.
void prepare_machine();

// A driver for the shell runtime's automation ops.
std::shared_ptr<zorv::runtime::SystemDriver> system_driver();

}  // namespace linux_system
