// An unbounded multi-producer, single-consumer FIFO channel.
//
// Sends never block. All sends appear to the receiver in one order, and the
// sends of one thread in the order that thread made them. A send fails, and
// hands the value back, once the receiving end is gone; a receive reports
// "disconnected" once the queue is empty and no sending end is left.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace zorv {

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { add_sender(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      std::swap(shared_, copy.shared_);
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // None on success; the same value back when the receiver is gone.
  std::optional<T> send(T value) const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive) return std::optional<T>(std::move(value));
    shared_->queue.push_back(std::move(value));
    return std::nullopt;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) { add_sender(); }
  void add_sender() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void drop() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->senders;
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

struct Empty {};
struct Disconnected {};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
    }
    // Values nobody will receive are destroyed outside the lock.
  }

  // The next value without waiting: a value, Empty, or Disconnected (empty and
  // no sender left).
  std::variant<T, Empty, Disconnected> try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->queue.empty()) {
      T value = std::move(shared_->queue.front());
      shared_->queue.pop_front();
      return value;
    }
    if (shared_->senders == 0) return Disconnected{};
    return Empty{};
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace zorv
