// The app runs on its own window shell. On this machine the platform under the
// shell is the stand-in, and its driver plays the user and the system when
// the app is driven by automation.
#include "linux_system/system_driver.hpp"
#include "src/main/app_main.hpp"
#include "zorv/runtime/shell_runtime.hpp"

int main() {
  linux_system::prepare_machine();
  zorv::runtime::Options options;
  options.system = linux_system::system_driver();
  ostrel::app_main(std::make_shared<zorv::runtime::ShellRuntime>(std::move(options)));
}
