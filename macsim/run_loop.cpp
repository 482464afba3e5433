// The CoreFoundation run loop: modes (with the common modes), observers with
// activity masks and orders, timers with absolute fire dates and intervals,
// version-0 sources, port sources (the kind that carries window-server
// events), wake-ups from any thread, and the sleep between turns.
//
// One turn, as the loop runs it:
//   before timers, before sources, signalled version-0 sources,
//   [main-queue work left from the last turn, without waiting]
//   before waiting, the wait, after waiting        (skipped when polling)
//   what ended the wait: due timers, main-queue work, one port source, or a wake-up
// wrapped in entry ... exit for each run.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "macsim/clock.hpp"
#include "macsim/internal.hpp"
#include "macsim/run_loop.hpp"
#include "macsim/wait.hpp"

namespace macsim::runloop {

namespace {

// All run-loop state is guarded by this one lock; callouts run without it.
std::mutex g_lock;

constexpr std::string_view kDefaultMode = "kCFRunLoopDefaultMode";
// Passing this name to add or remove never names a mode of its own: it sets or clears the item's
// common flag, so the item follows whatever the loop's common set holds, including modes added
// later by CFRunLoopAddCommonMode.
constexpr std::string_view kCommonModes = "kCFRunLoopCommonModes";

struct LoopData;

// Fields shared by observers, timers and sources. loop stays null until the first add and is reset
// on detach; valid only ever goes from true to false; order, then seq, fix the callout order, and
// seq is taken from the loop at first attachment.
struct Item {
  LoopData* loop = nullptr;
  std::vector<std::string> modes;
  bool common = false;
  bool valid = true;
  CFIndex order = 0;
  std::uint64_t seq = 0;
};

// activities is tested against one activity at a time with a bitwise and; an observer with repeats
// false is invalidated right after its first callout.
struct ObserverData : Item {
  CFOptionFlags activities = 0;
  bool repeats = true;
  CFRunLoopObserverCallBack callout = nullptr;
  CFRunLoopObserverContext context{};
};

// fire_date is absolute; an interval of zero makes a one-shot timer, and CFRunLoopTimerCreate
// clamps negative intervals to zero.
struct TimerData : Item {
  CFAbsoluteTime fire_date = 0;
  CFTimeInterval interval = 0;
  CFRunLoopTimerCallBack callout = nullptr;
  CFRunLoopTimerContext context{};
};

// signalled is set by the signal calls and cleared just before the perform runs. Port sources run
// port_perform instead of context.perform, are taken only after a wait, and at most one of them is
// performed per turn.
struct SourceData : Item {
  bool signalled = false;
  bool port = false;
  CFRunLoopSourceContext context{};
  std::function<void()> port_perform;
};

struct LoopData {
  bool is_main = false;
  // A new loop counts the default mode as common, so items added with kCFRunLoopCommonModes run in
  // the default mode from the start.
  std::set<std::string> common_modes{std::string(kDefaultMode)};
  std::vector<id> observers;  // each retained by the loop
  std::vector<id> timers;
  std::vector<id> sources;
  // Nested runs push their mode here; the back entry is what CFRunLoopCopyCurrentMode reports.
  std::vector<std::string> mode_stack;
  // Consumed at the start of a run and after each turn, so one stop ends exactly one run.
  bool stop_requested = false;
  // Set by CFRunLoopWakeUp and CFRunLoopStop; ready_locked consumes it as a WakeUp reason.
  bool wake_pending = false;
  // True only while wait has dropped the lock to block or sleep; wake_locked pokes the waiter only
  // then, and CFRunLoopIsWaiting reports it.
  bool sleeping = false;
  // From the end of a wait to the start of the next turn wake-ups are ignored:
  // the loop is awake and will look at everything before it sleeps again.
  bool ignore_wakeups = false;
  std::uint64_t next_seq = 1;
  std::unique_ptr<Waiter> waiter = make_waiter();
};

Class g_loop_class, g_observer_class, g_timer_class, g_source_class;
// Each slot attaches per-object data to instances of the matching class; loop_of and the other
// accessors below look it up through these.
StateSlot<LoopData> g_loop_state;
StateSlot<ObserverData> g_observer_state;
StateSlot<TimerData> g_timer_state;
StateSlot<SourceData> g_source_state;

// Main-loop-only driver state.
driver::RunLoopStats g_stats;
// Main loop only: in virtual time it is called in place of sleeping when no timer is due within a
// microsecond.
driver::IdleHandler g_idle_handler;
// Keeps the handler from being entered again by a nested run started inside it.
bool g_in_idle_handler = false;
// Seconds of real time a virtual-time loop may block with no timer ahead before the stall is
// reported as fatal.
double g_stall_limit = 10.0;

LoopData& loop_of(CFRunLoopRef rl) { return g_loop_state.of(reinterpret_cast<id>(rl)); }
ObserverData& observer_of(id o) { return g_observer_state.of(o); }
TimerData& timer_of(id t) { return g_timer_state.of(t); }
SourceData& source_of(id s) { return g_source_state.of(s); }

// Invalid items are in no mode. A common item with an empty modes list matches
// kCFRunLoopDefaultMode because every new loop lists that mode as common.
bool in_mode(const Item& item, const std::string& mode, const LoopData& loop) {
  if (!item.valid) return false;
  if (item.common && loop.common_modes.count(mode) != 0) return true;
  return std::find(item.modes.begin(), item.modes.end(), mode) != item.modes.end();
}

// Holds a reference for the length of a callout sequence.
struct Held {
  id object;
  explicit Held(id o) : object(objc_retain(o)) {}
  Held(Held&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
  Held& operator=(Held&& other) noexcept {
    std::swap(object, other.object);
    return *this;
  }
  Held(const Held&) = delete;
  ~Held() { objc_release(object); }
};

// Invalid items are ignored without error, and attaching to a second loop is fatal. The first add
// to this loop retains the object once; later adds only record another mode, and a mode already
// recorded is not stored twice.
template <class Data, class Slot>
void add_item(std::vector<id>& list, LoopData& loop, id object, const Slot& slot, const std::string& mode) {
  Data& item = slot.of(object);
  if (!item.valid) return;
  if (item.loop != nullptr && item.loop != &loop) fatal("a run-loop item can belong to one run loop only");
  if (item.loop == nullptr) {
    item.loop = &loop;
    item.seq = loop.next_seq++;
    list.push_back(objc_retain(object));
  }
  if (mode == kCommonModes) {
    item.common = true;
  } else if (std::find(item.modes.begin(), item.modes.end(), mode) == item.modes.end()) {
    item.modes.push_back(mode);
  }
}

// Takes the item out of its loop (under the lock); answers the reference to release afterwards.
template <class Data>
id detach_item(std::vector<id>& list, Data& item, id object) {
  auto it = std::find(list.begin(), list.end(), object);
  if (it == list.end()) return nullptr;
  list.erase(it);
  item.loop = nullptr;
  item.modes.clear();
  item.common = false;
  return object;
}

// Removing a mode the item never had changes nothing. The item stays attached while it keeps its
// common flag or any named mode. Example: added to "A" and to common modes, removing "A" leaves it
// attached; removing common modes afterwards detaches it.
template <class Data, class Slot>
id remove_item(std::vector<id>& list, LoopData& loop, id object, const Slot& slot, const std::string& mode) {
  Data& item = slot.of(object);
  if (item.loop != &loop) return nullptr;
  if (mode == kCommonModes) {
    item.common = false;
  } else {
    item.modes.erase(std::remove(item.modes.begin(), item.modes.end(), mode), item.modes.end());
  }
  if (item.common || !item.modes.empty()) return nullptr;
  return detach_item(list, item, object);
}

// A loop that is not sleeping needs no poke: wait checks every reason under the lock before it
// sleeps, so it sees the change first.
void wake_locked(LoopData& loop) {
  if (loop.sleeping) loop.waiter->wake();
}

// Observers do not count. A mode with no sources and no timers makes run return
// kCFRunLoopRunFinished.
bool mode_is_empty_locked(LoopData& loop, const std::string& mode) {
  for (id s : loop.sources) {
    if (in_mode(source_of(s), mode, loop)) return false;
  }
  for (id t : loop.timers) {
    if (in_mode(timer_of(t), mode, loop)) return false;
  }
  // The main queue counts as a source of the main loop in its common modes.
  return !(loop.is_main && loop.common_modes.count(mode) != 0);
}

// The picked items are sorted by order, then seq, while the lock is held, and each one is
// retained, so callouts may invalidate or remove items without freeing one that is still pending
// in the same pass.
template <class Data, class Slot>
std::vector<Held> collect(const std::vector<id>& list, LoopData& loop, const std::string& mode, const Slot& slot,
                          bool (*wanted)(const Data&, const void*), const void* arg) {
  std::vector<id> picked;
  for (id o : list) {
    const Data& d = slot.of(o);
    if (in_mode(d, mode, loop) && wanted(d, arg)) picked.push_back(o);
  }
  std::stable_sort(picked.begin(), picked.end(), [&](id a, id b) {
    const Data& x = slot.of(a);
    const Data& y = slot.of(b);
    return x.order != y.order ? x.order < y.order : x.seq < y.seq;
  });
  std::vector<Held> held;
  held.reserve(picked.size());
  for (id o : picked) held.emplace_back(o);
  return held;
}

// Callout, info and repeats are read again under the lock just before each call, so an observer
// invalidated by an earlier callout in the same pass is skipped.
void do_observers(LoopData& loop, const std::string& mode, CFRunLoopActivity activity) {
  std::vector<Held> held;
  {
    std::lock_guard lock(g_lock);
    held = collect<ObserverData>(
        loop.observers, loop, mode, g_observer_state,
        +[](const ObserverData& o, const void* a) {
          return (o.activities & *static_cast<const CFRunLoopActivity*>(a)) != 0;
        },
        &activity);
  }
  for (auto& h : held) {
    CFRunLoopObserverCallBack callout;
    void* info;
    bool repeats;
    {
      std::lock_guard lock(g_lock);
      ObserverData& o = observer_of(h.object);
      if (!o.valid) continue;
      callout = o.callout;
      info = o.context.info;
      repeats = o.repeats;
    }
    if (callout != nullptr) callout(reinterpret_cast<CFRunLoopObserverRef>(h.object), activity, info);
    if (!repeats) CFRunLoopObserverInvalidate(reinterpret_cast<CFRunLoopObserverRef>(h.object));
  }
}

// The flag is cleared before perform runs, so a perform that signals its own source again is
// served on a later turn, not in this pass. A signalled source with a null perform still counts as
// handled and turns the next wait into a poll.
bool do_sources0(LoopData& loop, const std::string& mode) {
  std::vector<Held> held;
  {
    std::lock_guard lock(g_lock);
    held = collect<SourceData>(
        loop.sources, loop, mode, g_source_state,
        +[](const SourceData& s, const void*) { return !s.port && s.signalled; }, nullptr);
  }
  bool handled = false;
  for (auto& h : held) {
    void (*perform)(void*) = nullptr;
    void* info = nullptr;
    {
      std::lock_guard lock(g_lock);
      SourceData& s = source_of(h.object);
      if (!s.valid || !s.signalled) continue;
      s.signalled = false;
      perform = s.context.perform;
      info = s.context.info;
    }
    handled = true;
    if (perform != nullptr) perform(info);
  }
  return handled;
}

// Stops after the first signalled port source, lowest order first; the rest stay signalled and end
// the next wait at once.
bool do_port_source(LoopData& loop, const std::string& mode) {
  std::vector<Held> held;
  {
    std::lock_guard lock(g_lock);
    held = collect<SourceData>(
        loop.sources, loop, mode, g_source_state,
        +[](const SourceData& s, const void*) { return s.port && s.signalled; }, nullptr);
  }
  for (auto& h : held) {
    std::function<void()> perform;
    {
      std::lock_guard lock(g_lock);
      SourceData& s = source_of(h.object);
      if (!s.valid || !s.signalled) continue;
      s.signalled = false;
      perform = s.port_perform;
    }
    if (perform) perform();
    return true;  // one port message per turn
  }
  return false;
}

// Example: fired 10, interval 2, now 15.5: 12 is not past now, so k = floor(5.5 / 2) + 1 = 3 and
// the next date is 16. When rounding or overflow leaves the candidate infinite or not past now, it
// falls back to now + interval. Callers pass only positive intervals.
CFAbsoluteTime next_fire_after(CFAbsoluteTime fired, CFTimeInterval interval, CFAbsoluteTime now) {
  CFAbsoluteTime next = fired + interval;
  // Written as a negated comparison so that a NaN also takes the catch-up path.
  if (!(next > now)) {
    // Missed fires are skipped, keeping the timer's phase where arithmetic allows.
    double k = std::floor((now - fired) / interval) + 1;
    double candidate = fired + k * interval;
    next = (std::isfinite(candidate) && candidate > now) ? candidate : now + interval;
  }
  // An interval below a microsecond keeps the timer due: it fires on every
  // turn, however little time the turn took.
  if (next - now < 1e-6) next = now;
  return next;
}

// now is read once for the whole pass. Due timers are sorted by fire date; the stable sort keeps
// order and seq as the tie-break. A timer added or made due by a callout during the pass waits for
// a later turn.
void do_timers(LoopData& loop, const std::string& mode) {
  CFAbsoluteTime now = clock::absolute();
  std::vector<Held> held;
  {
    std::lock_guard lock(g_lock);
    held = collect<TimerData>(
        loop.timers, loop, mode, g_timer_state,
        +[](const TimerData& t, const void* a) { return t.fire_date <= *static_cast<const double*>(a); }, &now);
    std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
      return timer_of(a.object).fire_date < timer_of(b.object).fire_date;
    });
  }
  for (auto& h : held) {
    CFRunLoopTimerCallBack callout;
    void* info;
    bool repeating;
    {
      std::lock_guard lock(g_lock);
      TimerData& t = timer_of(h.object);
      // Checked again because an earlier callout in this pass may have moved this timer's date or
      // invalidated it.
      if (!t.valid || t.fire_date > now) continue;
      callout = t.callout;
      info = t.context.info;
      repeating = t.interval > 0;
      // The next date is stored before the callout runs, so a callout that sets its own timer's
      // date overrides it.
      if (repeating) t.fire_date = next_fire_after(t.fire_date, t.interval, now);
      if (loop.is_main) ++g_stats.timer_fires;
    }
    if (callout != nullptr) callout(reinterpret_cast<CFRunLoopTimerRef>(h.object), info);
    // A timer without an interval fires once: whatever date its callout gave
    // it, it is invalidated now.
    if (!repeating) CFRunLoopTimerInvalidate(reinterpret_cast<CFRunLoopTimerRef>(h.object));
  }
}

enum class Reason { None, Timer, Dispatch, Port, WakeUp, Timeout, Idle };

// What ends a wait, one thing per turn: main-queue work, then a port
// message, then due timers, then a plain wake-up.
Reason ready_locked(LoopData& loop, const std::string& mode, CFAbsoluteTime now) {
  if (loop.is_main && loop.common_modes.count(mode) != 0 && mainqueue::pending()) return Reason::Dispatch;
  for (id s : loop.sources) {
    const SourceData& d = source_of(s);
    if (d.port && d.signalled && in_mode(d, mode, loop)) return Reason::Port;
  }
  for (id t : loop.timers) {
    const TimerData& d = timer_of(t);
    if (in_mode(d, mode, loop) && d.fire_date <= now) return Reason::Timer;
  }
  if (loop.wake_pending) {
    loop.wake_pending = false;
    return Reason::WakeUp;
  }
  return Reason::None;
}

// Gives infinity when no timer is in the mode; dates already past are included, so a due timer
// yields a wake time at or before now.
CFAbsoluteTime next_timer_locked(LoopData& loop, const std::string& mode) {
  CFAbsoluteTime next = std::numeric_limits<double>::infinity();
  for (id t : loop.timers) {
    const TimerData& d = timer_of(t);
    if (in_mode(d, mode, loop)) next = std::min(next, d.fire_date);
  }
  return next;
}

// Each pass checks every reason under the lock before it sleeps. In real time it blocks on the
// waiter with a timeout and checks again. In virtual time it moves the clock forward to the next
// timer instead of sleeping, offers the idle handler a turn first, and with no timer ahead (or one
// beyond the clock's horizon) blocks for the stall limit and reports a stall as fatal.
Reason wait(LoopData& loop, const std::string& mode, bool poll, CFAbsoluteTime deadline, IdleMode idle) {
  bool slept = false;
  for (;;) {
    std::unique_lock lock(g_lock);
    loop.sleeping = false;
    CFAbsoluteTime now = clock::absolute();
    Reason r = ready_locked(loop, mode, now);
    // From here until the next turn begins, wake-ups are dropped: this turn will look at
    // everything before it sleeps again.
    if (r != Reason::None || poll) loop.ignore_wakeups = true;
    if (r != Reason::None) {
      // Counted only for real waits, never for polls.
      if (!poll && loop.is_main) ++(r == Reason::Timer ? g_stats.timer_wakeups : g_stats.other_wakeups);
      return r;
    }
    if (poll) return Reason::None;
    // The deadline is checked only when nothing is ready, so work that is ready at the deadline
    // still runs.
    if (now >= deadline) return Reason::Timeout;
    // Any mode other than Sleep returns Idle where it would otherwise sleep; run turns that into
    // kRunWentIdle.
    if (idle != IdleMode::Sleep) return Reason::Idle;
    CFAbsoluteTime wake_at = std::min(next_timer_locked(loop, mode), deadline);
    // Counted once per call, however many times the loop below blocks.
    if (!slept) {
      slept = true;
      if (loop.is_main) ++g_stats.sleeps;
    }
    // Set under the lock before unlocking, because wake_locked pokes the waiter only when this
    // flag is set.
    loop.sleeping = true;
    // Decided while the lock is held; the idle handler is used only on the main thread, only for
    // the main loop, and never from inside itself.
    bool use_idle_handler = loop.is_main && on_main_thread() && g_idle_handler && !g_in_idle_handler;
    lock.unlock();

    if (!clock::is_virtual()) {
      std::optional<std::chrono::nanoseconds> timeout;
      if (std::isfinite(wake_at) && wake_at < std::numeric_limits<double>::max()) {
        double seconds = std::max(0.0, wake_at - now);
        // Example: 0.25 s ahead gives 250,000,000 ns. Capping at 1e9 seconds keeps the product
        // within the range of long long; an infinite wake time leaves the timeout empty.
        timeout = std::chrono::nanoseconds(static_cast<long long>(std::min(seconds, 1e9) * 1e9));
      }
      loop.waiter->wait(timeout);
      continue;
    }
    // A timer due within a microsecond (a polling loop's timer) is waited for
    // without calling it idle.
    if (wake_at - now < 1e-6) {
      clock::advance_to(wake_at);
      continue;
    }
    if (use_idle_handler) {
      // Calls a copy, so set_idle_handler called from inside the handler cannot destroy the
      // function that is running. A true result checks everything again without moving the clock.
      driver::IdleHandler handler = g_idle_handler;
      g_in_idle_handler = true;
      bool again;
      try {
        again = handler();
      } catch (...) {
        g_in_idle_handler = false;
        // Clears sleeping before rethrowing, so the loop is not left looking asleep to
        // CFRunLoopIsWaiting and the wake calls.
        std::lock_guard relock(g_lock);
        loop.sleeping = false;
        throw;
      }
      g_in_idle_handler = false;
      if (again) continue;
    }
    if (std::isfinite(wake_at) && wake_at < std::numeric_limits<double>::max() && !clock::beyond_horizon(wake_at)) {
      clock::advance_to(wake_at);
      continue;
    }
    // Example: the default limit of 10.0 gives 10,000,000,000 ns of real time.
    auto limit = std::chrono::nanoseconds(static_cast<long long>(g_stall_limit * 1e9));
    // A false result is treated as the stall: nothing woke the loop within the limit.
    if (!loop.waiter->wait(limit)) {
      fatal("the " + std::string(loop.is_main ? "main" : "thread's") + " run loop sleeps in virtual time (mode " +
            mode + ") with no timer ahead and nothing woke it for " + std::to_string(g_stall_limit) + " s");
    }
  }
}

bool consume_stop(LoopData& loop) {
  std::lock_guard lock(g_lock);
  bool stop = loop.stop_requested;
  loop.stop_requested = false;
  return stop;
}

// Pops on every way out of run, including an exception thrown by a callout.
struct ModeScope {
  LoopData& loop;
  ModeScope(LoopData& l, const std::string& mode) : loop(l) {
    std::lock_guard lock(g_lock);
    loop.mode_stack.push_back(mode);
  }
  ~ModeScope() {
    std::lock_guard lock(g_lock);
    loop.mode_stack.pop_back();
  }
};

// Set once by main_loop; CFRunLoopSourceInvalidate uses it to pass the main loop to cancel
// callouts.
CFRunLoopRef g_main = nullptr;

CFRunLoopRef make_loop(bool is_main) {
  id obj = allocate_object(g_loop_class, 0);
  g_loop_state.of(obj).is_main = is_main;
  return reinterpret_cast<CFRunLoopRef>(obj);
}

// Thread-local holder: the thread's own loop is released when the thread exits; the main loop is
// immortal and never released here.
struct ThreadLoop {
  CFRunLoopRef loop = nullptr;
  ~ThreadLoop() {
    if (loop != nullptr && loop != g_main) objc_release(reinterpret_cast<id>(loop));
  }
};

}  // namespace

std::string mode_name(CFStringRef mode) { return mode == nullptr ? std::string(kDefaultMode) : string_value(cf_to_id(mode)); }

// The function-local static creates the main loop exactly once, even when several threads call
// this first at the same moment; it is made immortal so no release can free it.
CFRunLoopRef main_loop() {
  ensure_builtins();
  static CFRunLoopRef loop = [] {
    CFRunLoopRef rl = make_loop(true);
    make_immortal(reinterpret_cast<id>(rl));
    g_main = rl;
    return rl;
  }();
  return loop;
}

// A pending stop or an empty mode returns at once, without entry or exit observers. Zero or
// negative seconds polls: the deadline is now, and no turn sleeps. Durations above 504911232
// seconds get an infinite deadline, which is how CFRunLoopRun's 1e10 runs without end.
CFRunLoopRunResult run(CFRunLoopRef rl, const std::string& mode, CFTimeInterval seconds,
                       bool return_after_source_handled, IdleMode idle) {
  LoopData& loop = loop_of(rl);
  if (consume_stop(loop)) return kCFRunLoopRunStopped;
  {
    std::lock_guard lock(g_lock);
    if (mode_is_empty_locked(loop, mode)) return kCFRunLoopRunFinished;
  }
  CFAbsoluteTime deadline;
  if (seconds <= 0) {
    deadline = clock::absolute();
  } else if (seconds <= 504911232.0) {
    deadline = clock::absolute() + seconds;
  } else {
    deadline = std::numeric_limits<double>::infinity();
  }
  bool poll_only = seconds <= 0;

  ModeScope scope(loop, mode);
  do_observers(loop, mode, kCFRunLoopEntry);
  CFRunLoopRunResult result = 0;
  // Starts true, so the first turn takes main-queue work through wait. After a turn without a
  // drain, pending work runs without the waiting observers; after a drain, the next turn goes
  // through wait, so the waiting observers run between back-to-back drains.
  bool dispatched_last_turn = true;
  while (result == 0) {
    {
      std::lock_guard lock(g_lock);
      // Cleared at the start of each turn, so wake-ups from here on are kept.
      loop.ignore_wakeups = false;
      if (loop.is_main) ++g_stats.turns;
    }
    do_observers(loop, mode, kCFRunLoopBeforeTimers);
    do_observers(loop, mode, kCFRunLoopBeforeSources);
    bool handled = do_sources0(loop, mode);

    Reason reason;
    bool queue_waits = false;
    if (!dispatched_last_turn && loop.is_main) {
      std::lock_guard lock(g_lock);
      queue_waits = loop.common_modes.count(mode) != 0 && mainqueue::pending();
    }
    dispatched_last_turn = false;
    if (queue_waits) {
      reason = Reason::Dispatch;  // main-queue work goes first, without a wait
    } else {
      // After a version-0 source ran, this turn only polls; the waiting observers are skipped
      // because no wait happens.
      bool poll = handled || poll_only;
      if (!poll) do_observers(loop, mode, kCFRunLoopBeforeWaiting);
      reason = wait(loop, mode, poll, deadline, idle);
      // break skips the end-of-turn checks, but the exit observers below still run.
      if (reason == Reason::Idle) {
        result = kRunWentIdle;
        break;
      }
      if (!poll) do_observers(loop, mode, kCFRunLoopAfterWaiting);
    }

    // WakeUp, Timeout and None do nothing here beyond ending the turn.
    switch (reason) {
      case Reason::Timer:
        do_timers(loop, mode);
        break;
      case Reason::Dispatch:
        mainqueue::drain();
        dispatched_last_turn = true;
        break;
      case Reason::Port:
        if (do_port_source(loop, mode)) handled = true;
        break;
      default:
        break;
    }

    // Checked in this order: handled source, deadline, stop, empty mode. Example: a poll (seconds
    // 0) sets the deadline to its start time, so after one turn it returns kCFRunLoopRunTimedOut
    // unless a handled source ended it first.
    if (handled && return_after_source_handled) {
      result = kCFRunLoopRunHandledSource;
    } else if (clock::absolute() >= deadline) {
      result = kCFRunLoopRunTimedOut;
    } else if (consume_stop(loop)) {
      result = kCFRunLoopRunStopped;
    } else {
      std::lock_guard lock(g_lock);
      if (mode_is_empty_locked(loop, mode)) result = kCFRunLoopRunFinished;
    }
    // OneTurn ends the run after a single turn unless another result was already chosen.
    if (result == 0 && idle == IdleMode::OneTurn) result = kRunWentIdle;
  }
  do_observers(loop, mode, kCFRunLoopExit);
  return result;
}

// Returns an unattached source; the caller adds it with CFRunLoopAddSource. Its context stays
// zeroed, so there are no schedule, cancel or release callouts.
id make_port_source(CFIndex order, std::function<void()> perform) {
  ensure_builtins();
  id s = allocate_object(g_source_class, 0);
  SourceData& d = source_of(s);
  d.order = order;
  d.port = true;
  d.port_perform = std::move(perform);
  return s;
}

// Unlike CFRunLoopSourceSignal, this also wakes the loop the source is attached to. An unattached
// source stays signalled until a loop takes it.
void signal_port_source(id source) {
  std::lock_guard lock(g_lock);
  SourceData& d = source_of(source);
  if (!d.valid) return;
  d.signalled = true;
  if (d.loop != nullptr) wake_locked(*d.loop);
}

// Only pokes a sleeping loop; wake_pending is not set, so wait checks its reasons and timers again
// and goes back to sleep if nothing is ready.
void rearm(CFRunLoopRef rl) {
  std::lock_guard lock(g_lock);
  wake_locked(loop_of(rl));
}

void rearm_all() {
  // Only the main loop can be found from here; threads' loops look again on their own wake-ups.
  rearm(main_loop());
}

// These two setters take no lock.
void set_idle_handler(driver::IdleHandler handler) { g_idle_handler = std::move(handler); }
void set_stall_limit(double seconds) { g_stall_limit = seconds; }

driver::RunLoopStats stats() {
  std::lock_guard lock(g_lock);
  return g_stats;
}

void reset_stats() {
  std::lock_guard lock(g_lock);
  g_stats = {};
}

}  // namespace macsim::runloop

// ---------------------------------------------------------------------------
// The run loop's classes.

namespace macsim {

using namespace runloop;

// Each item class's dealloc calls its context's release callout once on info, balancing the retain
// callout applied at creation.
void declare_run_loop_classes() {
  g_loop_class = declare_class("__CFRunLoop", lookup_class("NSObject"), [](Class cls) {
    g_loop_state.add_to(cls, "_loop");
    // Unlinks every item under the lock, then releases them after unlocking, because an item's
    // dealloc calls its release callout.
    objc::add_method(cls, "dealloc", +[](id self, SEL) {
      std::vector<id> held;
      {
        std::lock_guard lock(g_lock);
        // peek gives null when this object never had loop state.
        if (LoopData* d = g_loop_state.peek(self)) {
          for (id o : d->observers) observer_of(o).loop = nullptr;
          for (id t : d->timers) timer_of(t).loop = nullptr;
          for (id s : d->sources) source_of(s).loop = nullptr;
          for (auto* list : {&d->observers, &d->timers, &d->sources}) {
            held.insert(held.end(), list->begin(), list->end());
            list->clear();
          }
        }
      }
      for (id o : held) objc_release(o);
      g_loop_state.destroy(self);
      super_dealloc(self, g_loop_class);
    });
  });
  g_observer_class = declare_class("__CFRunLoopObserver", lookup_class("NSObject"), [](Class cls) {
    g_observer_state.add_to(cls, "_observer");
    objc::add_method(cls, "dealloc", +[](id self, SEL) {
      ObserverData* d = g_observer_state.peek(self);
      if (d != nullptr && d->context.release != nullptr) d->context.release(d->context.info);
      g_observer_state.destroy(self);
      super_dealloc(self, g_observer_class);
    });
  });
  g_timer_class = declare_class("__CFRunLoopTimer", lookup_class("NSObject"), [](Class cls) {
    g_timer_state.add_to(cls, "_timer");
    objc::add_method(cls, "dealloc", +[](id self, SEL) {
      TimerData* d = g_timer_state.peek(self);
      if (d != nullptr && d->context.release != nullptr) d->context.release(d->context.info);
      g_timer_state.destroy(self);
      super_dealloc(self, g_timer_class);
    });
  });
  g_source_class = declare_class("__CFRunLoopSource", lookup_class("NSObject"), [](Class cls) {
    g_source_state.add_to(cls, "_source");
    objc::add_method(cls, "dealloc", +[](id self, SEL) {
      SourceData* d = g_source_state.peek(self);
      if (d != nullptr && d->context.release != nullptr) d->context.release(d->context.info);
      g_source_state.destroy(self);
      super_dealloc(self, g_source_class);
    });
  });
}

// Applies to the main loop only. Items are invalidated as well as detached, so later add calls
// ignore them; no cancel callouts are made, and the mode stack is left alone.
void reset_run_loops() {
  CFRunLoopRef rl = main_loop();
  std::vector<id> released;
  {
    std::lock_guard lock(g_lock);
    LoopData& loop = loop_of(rl);
    for (id o : loop.observers) {
      auto& d = observer_of(o);
      d.valid = false;
      d.loop = nullptr;
      released.push_back(o);
    }
    for (id t : loop.timers) {
      auto& d = timer_of(t);
      d.valid = false;
      d.loop = nullptr;
      released.push_back(t);
    }
    for (id s : loop.sources) {
      auto& d = source_of(s);
      d.valid = false;
      d.loop = nullptr;
      released.push_back(s);
    }
    loop.observers.clear();
    loop.timers.clear();
    loop.sources.clear();
    loop.common_modes = {std::string(kDefaultMode)};
    loop.stop_requested = false;
    loop.wake_pending = false;
    g_stats = {};
  }
  for (id o : released) objc_release(o);
  g_idle_handler = nullptr;
  g_stall_limit = 10.0;
}

// Lists the observers in the order they were attached, not in callout order.
std::vector<driver::ObserverRecord> driver::main_run_loop_observers() {
  std::lock_guard lock(g_lock);
  std::vector<driver::ObserverRecord> out;
  for (id o : loop_of(main_loop()).observers) {
    out.push_back({reinterpret_cast<CFRunLoopObserverRef>(o), observer_of(o).order});
  }
  return out;
}

}  // namespace macsim

// ---------------------------------------------------------------------------
// The C interface.

using namespace macsim;
using namespace macsim::runloop;

extern "C" {

CFRunLoopRef CFRunLoopGetMain(void) { return main_loop(); }

// Each other thread gets its own loop, made on that thread's first call.
CFRunLoopRef CFRunLoopGetCurrent(void) {
  if (on_main_thread()) return main_loop();
  ensure_builtins();
  thread_local ThreadLoop mine;
  if (mine.loop == nullptr) mine.loop = make_loop(false);
  return mine.loop;
}

// Returns only on a stop or an empty default mode; any other result starts another run.
void CFRunLoopRun(void) {
  CFRunLoopRef rl = CFRunLoopGetCurrent();
  for (;;) {
    CFRunLoopRunResult r = run(rl, "kCFRunLoopDefaultMode", 1e10, false, IdleMode::Sleep);
    if (r == kCFRunLoopRunStopped || r == kCFRunLoopRunFinished) return;
  }
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean return_after) {
  return run(CFRunLoopGetCurrent(), mode_name(mode), seconds, return_after != 0, IdleMode::Sleep);
}

// Stop ignores ignore_wakeups and also sets wake_pending, so a sleeping wait ends with WakeUp. A
// stop made while no run is active makes the next run return kCFRunLoopRunStopped at once.
void CFRunLoopStop(CFRunLoopRef rl) {
  std::lock_guard lock(g_lock);
  LoopData& loop = loop_of(rl);
  loop.stop_requested = true;
  loop.wake_pending = true;
  wake_locked(loop);
}

// Counted even when dropped; wake-ups are dropped from the end of a wait until the next turn
// starts.
void CFRunLoopWakeUp(CFRunLoopRef rl) {
  std::lock_guard lock(g_lock);
  LoopData& loop = loop_of(rl);
  if (loop.is_main) ++g_stats.wake_up_calls;
  if (loop.ignore_wakeups) return;
  loop.wake_pending = true;
  wake_locked(loop);
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef rl) {
  std::lock_guard lock(g_lock);
  return loop_of(rl).sleeping ? 1 : 0;
}

// in_mode reads the common set on every check, so common items belong to the new mode at once; no
// wake is sent.
void CFRunLoopAddCommonMode(CFRunLoopRef rl, CFRunLoopMode mode) {
  std::lock_guard lock(g_lock);
  loop_of(rl).common_modes.insert(mode_name(mode));
}

// Gives null when no run is active on the loop; otherwise a new string naming the innermost run's
// mode.
CFRunLoopMode CFRunLoopCopyCurrentMode(CFRunLoopRef rl) {
  std::string mode;
  {
    std::lock_guard lock(g_lock);
    LoopData& loop = loop_of(rl);
    if (loop.mode_stack.empty()) return nullptr;
    mode = loop.mode_stack.back();
  }
  return id_to_cfstring(new_string(mode));
}

// The allocator is ignored. The context is copied, and its retain callout, if any, is applied to
// info once.
CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef, CFOptionFlags activities, Boolean repeats,
                                             CFIndex order, CFRunLoopObserverCallBack callout,
                                             CFRunLoopObserverContext* context) {
  ensure_builtins();
  id o = allocate_object(g_observer_class, 0);
  ObserverData& d = observer_of(o);
  d.activities = activities;
  d.repeats = repeats != 0;
  d.order = order;
  d.callout = callout;
  if (context != nullptr) {
    d.context = *context;
    if (d.context.retain != nullptr) d.context.info = const_cast<void*>(d.context.retain(d.context.info));
  }
  return reinterpret_cast<CFRunLoopObserverRef>(o);
}

// No wake is sent: observers never end a wait.
void CFRunLoopAddObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFRunLoopMode mode) {
  std::lock_guard lock(g_lock);
  LoopData& loop = loop_of(rl);
  add_item<ObserverData>(loop.observers, loop, reinterpret_cast<id>(observer), g_observer_state, mode_name(mode));
}

void CFRunLoopRemoveObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFRunLoopMode mode) {
  id released;
  {
    std::lock_guard lock(g_lock);
    LoopData& loop = loop_of(rl);
    released = remove_item<ObserverData>(loop.observers, loop, reinterpret_cast<id>(observer), g_observer_state,
                                         mode_name(mode));
  }
  objc_release(released);
}

void CFRunLoopObserverInvalidate(CFRunLoopObserverRef observer) {
  id released = nullptr;
  {
    std::lock_guard lock(g_lock);
    id o = reinterpret_cast<id>(observer);
    ObserverData& d = observer_of(o);
    d.valid = false;
    if (d.loop != nullptr) released = detach_item(d.loop->observers, d, o);
  }
  objc_release(released);
}

Boolean CFRunLoopObserverIsValid(CFRunLoopObserverRef observer) {
  std::lock_guard lock(g_lock);
  return observer_of(reinterpret_cast<id>(observer)).valid ? 1 : 0;
}

// The allocator and flags are ignored; a negative interval becomes zero, making a one-shot timer.
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fire_date, CFTimeInterval interval,
                                       CFOptionFlags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
  ensure_builtins();
  id t = allocate_object(g_timer_class, 0);
  TimerData& d = timer_of(t);
  d.fire_date = fire_date;
  d.interval = interval > 0 ? interval : 0;
  d.order = order;
  d.callout = callout;
  if (context != nullptr) {
    d.context = *context;
    if (d.context.retain != nullptr) d.context.info = const_cast<void*>(d.context.retain(d.context.info));
  }
  return reinterpret_cast<CFRunLoopTimerRef>(t);
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
  std::lock_guard lock(g_lock);
  LoopData& loop = loop_of(rl);
  add_item<TimerData>(loop.timers, loop, reinterpret_cast<id>(timer), g_timer_state, mode_name(mode));
  // Wakes a sleeping loop so its wait computes a new wake time that includes this timer.
  wake_locked(loop);
}

void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
  id released;
  {
    std::lock_guard lock(g_lock);
    LoopData& loop = loop_of(rl);
    released =
        remove_item<TimerData>(loop.timers, loop, reinterpret_cast<id>(timer), g_timer_state, mode_name(mode));
  }
  objc_release(released);
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) {
  std::lock_guard lock(g_lock);
  return timer_of(reinterpret_cast<id>(timer)).fire_date;
}

// Invalid timers are ignored. The wake lets a sleeping loop recompute how long to sleep.
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fire_date) {
  std::lock_guard lock(g_lock);
  TimerData& d = timer_of(reinterpret_cast<id>(timer));
  if (!d.valid) return;
  d.fire_date = fire_date;
  if (d.loop != nullptr) wake_locked(*d.loop);
}

CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer) {
  std::lock_guard lock(g_lock);
  return timer_of(reinterpret_cast<id>(timer)).interval;
}

// The timer becomes invalid even when it is not attached, and calling this again does nothing
// more.
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
  id released = nullptr;
  {
    std::lock_guard lock(g_lock);
    id t = reinterpret_cast<id>(timer);
    TimerData& d = timer_of(t);
    d.valid = false;
    if (d.loop != nullptr) released = detach_item(d.loop->timers, d, t);
  }
  objc_release(released);
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) {
  std::lock_guard lock(g_lock);
  return timer_of(reinterpret_cast<id>(timer)).valid ? 1 : 0;
}

// A null context or any version but 0 is fatal.
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext* context) {
  ensure_builtins();
  if (context == nullptr || context->version != 0) fatal("CFRunLoopSourceCreate: only version-0 sources are served");
  id s = allocate_object(g_source_class, 0);
  SourceData& d = source_of(s);
  d.order = order;
  d.context = *context;
  if (d.context.retain != nullptr) d.context.info = const_cast<void*>(d.context.retain(d.context.info));
  return reinterpret_cast<CFRunLoopSourceRef>(s);
}

// schedule runs only on the first attachment, outside the lock, with the mode the caller passed.
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  void (*schedule)(void*, CFRunLoopRef, CFRunLoopMode) = nullptr;
  void* info = nullptr;
  {
    std::lock_guard lock(g_lock);
    LoopData& loop = loop_of(rl);
    id s = reinterpret_cast<id>(source);
    bool was_in = source_of(s).loop != nullptr;
    add_item<SourceData>(loop.sources, loop, s, g_source_state, mode_name(mode));
    if (!was_in && source_of(s).loop != nullptr) {
      schedule = source_of(s).context.schedule;
      info = source_of(s).context.info;
    }
  }
  if (schedule != nullptr) schedule(info, rl, mode);
}

// cancel runs only when this removal detaches the source entirely.
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  id released;
  void (*cancel)(void*, CFRunLoopRef, CFRunLoopMode) = nullptr;
  void* info = nullptr;
  {
    std::lock_guard lock(g_lock);
    LoopData& loop = loop_of(rl);
    id s = reinterpret_cast<id>(source);
    released = remove_item<SourceData>(loop.sources, loop, s, g_source_state, mode_name(mode));
    if (released != nullptr) {
      cancel = source_of(s).context.cancel;
      info = source_of(s).context.info;
    }
  }
  if (cancel != nullptr) cancel(info, rl, mode);
  objc_release(released);
}

// No wake is sent: a sleeping loop does not notice the signal until something else wakes it, such
// as CFRunLoopWakeUp. A signal on an unattached source is kept.
void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
  std::lock_guard lock(g_lock);
  SourceData& d = source_of(reinterpret_cast<id>(source));
  if (d.valid) d.signalled = true;
}

// The cancel callout receives the loop only for the main loop, null for a thread's loop, and
// always the common-modes name as its mode.
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
  id released = nullptr;
  void (*cancel)(void*, CFRunLoopRef, CFRunLoopMode) = nullptr;
  void* info = nullptr;
  CFRunLoopRef loop = nullptr;
  {
    std::lock_guard lock(g_lock);
    id s = reinterpret_cast<id>(source);
    SourceData& d = source_of(s);
    d.valid = false;
    d.signalled = false;
    if (d.loop != nullptr) {
      loop = d.loop->is_main ? g_main : nullptr;
      cancel = d.context.cancel;
      info = d.context.info;
      released = detach_item(d.loop->sources, d, s);
    }
  }
  if (cancel != nullptr) cancel(info, loop, kCFRunLoopCommonModes);
  objc_release(released);
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source) {
  std::lock_guard lock(g_lock);
  return source_of(reinterpret_cast<id>(source)).valid ? 1 : 0;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) { return clock::absolute(); }

// Any clock other than CLOCK_UPTIME_RAW is fatal.
std::uint64_t clock_gettime_nsec_np(int clock_id) {
  if (clock_id != CLOCK_UPTIME_RAW) fatal("clock_gettime_nsec_np: only the uptime clock is served");
  return clock::uptime_ns();
}

// Ticks of a 24 MHz counter, as on the machines this stands in for: 125/3
// nanoseconds each, so code that skips the conversion is caught here too.
std::uint64_t mach_absolute_time(void) {
  // Example: 1000 ns gives 8 * 3 + 0 = 24 ticks; 200 ns gives 1 * 3 + 75 * 3 / 125 = 3 + 1 = 4
  // ticks, the floor of 4.8.
  const std::uint64_t ns = clock::uptime_ns();
  return ns / 125 * 3 + ns % 125 * 3 / 125;  // ns * 3 / 125 without overflowing
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return 4;  // KERN_INVALID_ARGUMENT
  // Ticks times 125 / 3 gives nanoseconds, undoing mach_absolute_time: 24 ticks gives 1000 ns.
  info->numer = 125;
  info->denom = 3;
  return KERN_SUCCESS;
}

}  // extern "C"
