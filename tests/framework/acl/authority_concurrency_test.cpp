// Readers decide calls on several threads while the main thread adds capabilities.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/acl/authority.hpp"
#include "tests/framework/acl/fixture.hpp"

namespace fw::acl {
namespace {

TEST(AuthorityConcurrency, ReadersSeeEachCapabilityOnceAddedAndNeverLoseIt) {
  constexpr int kWindows = 64;
  constexpr int kReaders = 4;
  Authority authority(testing::seed());
  // added[i] is set after the capability for window "w<i>" has been added.
  std::vector<std::atomic<bool>> added(kWindows);
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::vector<bool> seen(kWindows, false);
      while (!done.load()) {
        for (int i = r; i < kWindows + r; ++i) {
          const int w = i % kWindows;
          const bool was_added = added[w].load();
          const bool admitted =
              authority.resolve_access("do_thing", "w" + std::to_string(w), Origin::local()).allowed;
          // Admitted only once added; refused never again once seen admitted.
          if ((was_added && !admitted) || (seen[w] && !admitted)) ++violations;
          seen[w] = seen[w] || admitted;
        }
        (void)authority.capabilities();
      }
    });
  }

  for (int w = 0; w < kWindows; ++w) {
    auto error = authority.add_capability(
        testing::capability("cap-" + std::to_string(w), {"allow-do-thing", "tools:default"},
                            {"w" + std::to_string(w)}));
    ASSERT_EQ(error, std::nullopt);
    added[w].store(true);
  }
  done.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(authority.capabilities().size(), static_cast<std::size_t>(kWindows));
  EXPECT_FALSE(authority.resolve_access("do_thing", "w64", Origin::local()).allowed);
}

}  // namespace
}  // namespace fw::acl
