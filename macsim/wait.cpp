/*
 * Supplies the waiter that run loops sleep on: a nonblocking eventfd used as a counter, unless a
 * factory has been installed. wake adds one to the counter, and wait blocks in ppoll and then
 * reads the counter, which resets it to zero. Wakes that arrive before a wait therefore make the
 * next wait return at once, and several of them count as one. make_waiter checks the installed
 * factory under its lock on each call, so a factory set later only affects waiters made after it.
 */
#include "macsim/wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "macsim/internal.hpp"

namespace macsim {

namespace {

class EventfdWaiter final : public Waiter {
 public:
  EventfdWaiter() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) fatal(std::string("eventfd: ") + std::strerror(errno));
  }
  ~EventfdWaiter() override { ::close(fd_); }

  // The write is retried only when a signal interrupts it. On the nonblocking descriptor, a write
  // that would overflow the counter fails instead of blocking, and a wake is already pending in
  // that case.
  void wake() override {
    std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  bool wait(std::optional<std::chrono::nanoseconds> timeout) override {
    pollfd p{fd_, POLLIN, 0};
    timespec ts{};
    timespec* limit = nullptr;
    if (timeout) {
      // A negative timeout counts as zero, so ppoll only checks whether a wake is pending. For
      // example, 1500000000 ns becomes 1 s plus 500000000 ns.
      auto ns = timeout->count() < 0 ? 0 : timeout->count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      limit = &ts;
    }
    int n;
    do {
      n = ::ppoll(&p, 1, limit, nullptr);
    } while (n < 0 && errno == EINTR);
    // Zero means the timeout passed and a negative value is an error. Both count as not woken, and
    // the counter is left unread.
    if (n <= 0) return false;
    std::uint64_t count = 0;
    // The read takes the whole count and resets it to zero, so this one return uses up every wake
    // that is pending.
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    return true;
  }

 private:
  int fd_;
};

std::mutex g_factory_lock;
WaiterFactory g_factory;

}  // namespace

void set_waiter_factory(WaiterFactory factory) {
  std::lock_guard lock(g_factory_lock);
  g_factory = std::move(factory);
}

std::unique_ptr<Waiter> make_waiter() {
  {
    std::lock_guard lock(g_factory_lock);
    // The factory runs while the lock is held, so a factory must not call set_waiter_factory or
    // make_waiter itself.
    if (g_factory) return g_factory();
  }
  return std::make_unique<EventfdWaiter>();
}

}  // namespace macsim
