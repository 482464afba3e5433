#include "framework/async/blocking.hpp"

#include <algorithm>

namespace fw::async {

std::string JoinError::text() const {
  if (is_panic()) return "blocking task panicked: " + message;
  return "blocking task was cancelled";
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
  std::vector<std::thread> ended;
  Job dropped;  // destroyed after the lock is released: it may report a cancel
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      dropped = std::move(job);
    } else {
      queue_.push_back(std::move(job));
      if (idle_ >= queue_.size()) {
        wake_.notify_one();
      } else if (live_ < max_threads_) {
        ++live_;
        threads_.emplace_back(&BlockingPool::worker, this);
      }
      // Otherwise the job waits for the next thread that becomes free.
    }
    // Threads that ended for idleness are joined here, out of their own way.
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        ended.push_back(std::move(*it));
        threads_.erase(it);
      }
    }
    finished_.clear();
  }
  for (auto& t : ended) t.join();
}

void BlockingPool::worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      bool ready = wake_.wait_for(lock, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_ || !ready) {
        --live_;
        if (!stopping_) finished_.push_back(std::this_thread::get_id());
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    finished_.clear();
    wake_.notify_all();
  }
  dropped.clear();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a job shutting down its own pool: it ends when it returns
    } else {
      t.join();
    }
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

}  // namespace fw::async
