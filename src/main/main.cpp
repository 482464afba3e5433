// The app runs on its own window shell. On this machine the platform under the
// shell is the stand-in, and its driver plays the user and the system when
// the app is driven by automation.
#include <cstdlib>  // defines __GLIBC__ on glibc
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "framework/async/runtime.hpp"
#include "linux_system/system_driver.hpp"
#include "src/main/app_main.hpp"
#include "src/main/signals.hpp"
#include "zorv/runtime/shell_runtime.hpp"

int main() {
  // First of all: from here on a line on standard error that nobody reads any
  // more fails instead of ending the process.
  ostrel::ignore_broken_pipes();
#ifdef __GLIBC__
  // One malloc arena for every thread. glibc gives a thread that finds the
  // arenas busy one of its own (up to eight per core), and each arena keeps
  // its freed pages: with notices connected the arenas of the async runtime's
  // workers, idle nearly always, held 0.2 to 0.9 MiB of private memory
  // between them (tests/e2e/notices_memory_bench). The app allocates little
  // and seldom from several threads at once, so sharing costs no measurable
  // time. Set before the app starts its threads.
  mallopt(M_ARENA_MAX, 1);
#endif
  // Two task workers, not one per processor. The app's tasks spend their
  // lives waiting on sockets, pipes and timers; what blocks (installs, file
  // work, waits for children) runs on the blocking pool, and nothing on the
  // main thread waits for a worker. Two keep a task runnable while another
  // one's step runs long. Each further worker would only add a thread to
  // start: eight of them cost the app a third of a millisecond of its start,
  // on the main thread and in page faults beside it (tests/e2e/shell_bench.py).
  // The runtime itself starts with its first use, once the app is built.
  fw::async::RuntimeOptions tasks;
  tasks.worker_threads = 2;
  fw::async::configure_runtime(std::move(tasks));
  linux_system::prepare_machine();
  zorv::runtime::Options options;
  options.system = linux_system::system_driver();
  ostrel::app_main(std::make_shared<zorv::runtime::ShellRuntime>(std::move(options)));
}
