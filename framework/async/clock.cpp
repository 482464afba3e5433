/*
 * Implements the clock interface twice. SystemClock sleeps on an Asio steady timer. ManualClock
 * keeps its sleepers in a map ordered by (deadline, sequence id) and wakes them only when advance
 * or advance_to_next moves its time. A sleeper leaves the map when it is due, when its coroutine's
 * cancellation slot fires, or when the clock is destroyed. Every completion is posted to the
 * sleeper's own executor after the mutex is released, so no handler runs under the lock.
 */
#include "framework/async/clock.hpp"

#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fw::async {

namespace {

// Completions never run inside the call that produced them: they are posted to
// the waiting coroutine's own executor.
template <class Sleeper>
void complete(Sleeper sleeper, boost::system::error_code ec) {
  auto ex = sleeper.executor;
  asio::post(ex, [h = std::move(sleeper.handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

// now() is read once at the call, so on a ManualClock the deadline is relative to the time at
// which the sleep began.
asio::awaitable<void> Clock::sleep_for(duration d) {
  co_await sleep_until(now() + d);
}

Clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SystemClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<Clock> system_clock() {
  // A function-local static is initialized once, in a thread-safe way, and every caller shares the
  // same instance.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(time_point start) : now_(start) {}

ManualClock::~ManualClock() {
  // Whoever still sleeps here would never wake: end their waits as cancelled.
  std::map<Key, Sleeper> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(sleepers_);
  }
  // Each remaining sleeper's co_await throws operation_aborted.
  for (auto& [key, sleeper] : left) complete(std::move(sleeper), asio::error::operation_aborted);
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [this, deadline](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        enqueue(deadline, Sleeper{std::move(ex), std::move(handler)}, slot);
      },
      asio::use_awaitable);
}

void ManualClock::enqueue(time_point deadline, Sleeper sleeper, asio::cancellation_slot slot) {
  std::unique_lock lock(mutex_);
  // A deadline that has already come completes at once, is never entered in the map and never
  // connects the slot.
  if (deadline <= now_) {
    lock.unlock();
    complete(std::move(sleeper), {});
    return;
  }
  // next_id_ keeps keys unique when deadlines are equal, so sleepers wake in arrival order. For
  // example, two sleeps until the same time get ids 0 and 1 and wake in that order.
  Key key{deadline, next_id_++};
  // The slot belongs to the waiting coroutine and is only touched on its
  // executor, which is where this initiation runs.
  if (slot.is_connected()) {
    slot.assign([this, key](asio::cancellation_type) { cancel(key); });
  }
  sleepers_.emplace(key, std::move(sleeper));
  // Lets wait_for_sleepers re-check the count.
  changed_.notify_all();
}

void ManualClock::cancel(Key key) {
  std::optional<Sleeper> sleeper;
  {
    std::lock_guard lock(mutex_);
    auto it = sleepers_.find(key);
    // Also covers a second cancel of the same key.
    if (it == sleepers_.end()) return;  // already woken
    sleeper.emplace(std::move(it->second));
    sleepers_.erase(it);
    changed_.notify_all();
  }
  complete(std::move(*sleeper), asio::error::operation_aborted);
}

void ManualClock::advance(duration d) {
  {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  wake_due();
}

bool ManualClock::advance_to_next() {
  {
    std::lock_guard lock(mutex_);
    if (sleepers_.empty()) return false;
    // std::max keeps time from moving backward if the earliest deadline already lies behind now_.
    now_ = std::max(now_, sleepers_.begin()->first.first);
  }
  wake_due();
  return true;
}

void ManualClock::wake_due() {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(mutex_);
    // The map's first entry is always the earliest key, so the loop pops sleepers in deadline
    // order and stops at the first future deadline. With now_ at 10 and deadlines 5, 10 and 12, it
    // wakes the first two.
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= now_) {
      due.push_back(std::move(sleepers_.begin()->second));
      sleepers_.erase(sleepers_.begin());
    }
    if (!due.empty()) changed_.notify_all();
  }
  for (auto& sleeper : due) complete(std::move(sleeper), {});
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first.first;
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // On timeout, wait_for returns the predicate's value, so the result reports whether the count
  // was reached.
  return changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= count; });
}

}  // namespace fw::async
