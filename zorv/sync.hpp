// Broken invariants and the locks that guard the shell's shared records.
//
// A broken invariant stops the operation that meets it by throwing `Panic`.
// Nothing in the shell catches it except the two run-loop passes, which hold
// it until AppKit's `run` has returned and then rethrow it (see app_state.cpp).
//
// `Mutex<T>` is a poisoning lock: when a holder leaves its critical section
// by an exception, the lock is marked poisoned and every later `lock()`
// panics, so no one ever sees a record that was left half-written.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "util/panic.hpp"

namespace zorv {

// The panic every layer shares, so that whoever catches one catches them all.
using util::Panic;
using util::panic;

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Ends the critical section early; the guard is then empty.
    void unlock() { release(); }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner), uncaught_(std::uncaught_exceptions()) {}

    void release() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

    Mutex* owner_;
    int uncaught_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Guard lock() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      panic("lock poisoned: an earlier holder panicked inside it");
    }
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace zorv
