/*
 * Checks the channel from its public side: values come out of try_recv in the order they were
 * sent, and try_recv answers Empty while any sender lives and Disconnected once every sender is
 * gone and the queue is drained. A send to a dropped receiver hands its value back. Several
 * threads sending at once each keep their own order.
 */
#include "zorv/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zorv {
namespace {

TEST(Channel, DeliversInSendOrderThenReportsEmptyOrDisconnected) {
  auto [sender, receiver] = make_channel<std::string>();
  // An empty optional from send means the value was accepted.
  EXPECT_FALSE(sender.send("A").has_value());
  EXPECT_FALSE(sender.send("B").has_value());
  EXPECT_EQ(std::get<std::string>(receiver.try_recv()), "A");
  EXPECT_EQ(std::get<std::string>(receiver.try_recv()), "B");
  EXPECT_TRUE(std::holds_alternative<Empty>(receiver.try_recv()));

  {
    Sender<std::string> clone = sender;
    EXPECT_FALSE(clone.send("C").has_value());
  }
  // Values sent before the last sender went away are still received.
  { auto gone = std::move(sender); }
  // C was sent by a copy of the sender that is already destroyed, yet it is still queued, and
  // Disconnected comes only after it has been taken.
  EXPECT_EQ(std::get<std::string>(receiver.try_recv()), "C");
  EXPECT_TRUE(std::holds_alternative<Disconnected>(receiver.try_recv()));
}

TEST(Channel, SendAfterReceiverIsGoneHandsTheSameValueBack) {
  auto channel = make_channel<std::unique_ptr<int>>();
  Sender<std::unique_ptr<int>> sender = std::move(channel.first);
  auto value = std::make_unique<int>(42);
  int* const address = value.get();
  { auto receiver = std::move(channel.second); }
  auto back = sender.send(std::move(value));
  ASSERT_TRUE(back.has_value());
  // The pointer is the same address that was sent, so send returned the very unique_ptr that was
  // moved in, not a new one.
  EXPECT_EQ(back->get(), address);
}

TEST(Channel, ManyThreadsKeepPerThreadOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the sender, so the channel disconnects only after every
    // thread ends and the original is dropped.
    threads.emplace_back([t, s = sender] {
      for (int i = 0; i < kPerThread; ++i) s.send({t, i});
    });
  }
  { auto drop = std::move(sender); }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  // Empty results match neither branch and are skipped, so this polls until Disconnected.
  for (;;) {
    auto item = receiver.try_recv();
    if (std::holds_alternative<Disconnected>(item)) break;
    if (auto* p = std::get_if<std::pair<int, int>>(&item)) {
      // Within one thread the indices must arrive as 0, 1, 2 and so on; threads may interleave
      // freely.
      ASSERT_EQ(p->second, next[p->first]) << "thread " << p->first;
      ++next[p->first];
      ++received;
    }
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(received, kThreads * kPerThread);
}

}  // namespace
}  // namespace zorv
