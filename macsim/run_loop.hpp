// macsim's side of the CoreFoundation run loop: what NSApplication, the main
// dispatch queue and the driver need beyond the public CF functions.
#pragma once

#include <functional>
#include <string>

#include "zorv/bridge/corefoundation.hpp"
#include "macsim/driver.hpp"

namespace macsim::runloop {

// How a run treats a wait that finds nothing to do.
enum class IdleMode {
  Sleep,      // sleep (virtual time: idle handler, then jump to the next timer)
  UntilIdle,  // end the run instead of sleeping
  OneTurn,    // as UntilIdle, and end after one turn in any case
};
// The result of a run that ended because the loop went idle.
inline constexpr CFRunLoopRunResult kRunWentIdle = 100;

CFRunLoopRunResult run(CFRunLoopRef rl, const std::string& mode, CFTimeInterval seconds,
                       bool return_after_source_handled, IdleMode idle);

CFRunLoopRef main_loop();
std::string mode_name(CFStringRef mode);  // "kCFRunLoopDefaultMode" for null

// A source of the kind the window server's port is: serviced after the loop
// wakes (between the after-waiting observers and the end of the turn), when
// signalled. Answers a new reference; add it with CFRunLoopAddSource.
id make_port_source(CFIndex order, std::function<void()> perform);
// Any thread: marks the port source pending and wakes its run loop.
void signal_port_source(id source);

// Any thread: wakes `rl` if it sleeps, without counting as a wake-up call.
void rearm(CFRunLoopRef rl);
// Wakes every sleeping run loop to look at its timers again (the clock moved).
void rearm_all();

void set_idle_handler(driver::IdleHandler handler);
void set_stall_limit(double seconds);
driver::RunLoopStats stats();
void reset_stats();

}  // namespace macsim::runloop

namespace macsim::mainqueue {
bool pending();  // work waits on the main queue
std::size_t size();
void drain();    // runs the work queued so far (main thread)
}  // namespace macsim::mainqueue
