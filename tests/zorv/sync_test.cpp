#include "zorv/sync.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zorv {
namespace {

TEST(Mutex, LeavingByAnExceptionPoisonsTheLockForEveryLaterUser) {
  Mutex<int> value(1);
  {
    auto guard = value.lock();
    *guard = 2;
  }
  EXPECT_FALSE(value.is_poisoned());

  try {
    auto guard = value.lock();
    *guard = 3;
    panic("half-way through");
  } catch (const Panic&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_THROW(value.lock(), Panic);
  EXPECT_THROW(value.lock(), Panic);  // stays poisoned
}

TEST(Mutex, ExceptionThatStartedBeforeTheLockDoesNotPoisonIt) {
  // A lock taken and released during unwinding (a destructor cleaning up)
  // ends normally and leaves the lock sound.
  Mutex<int> value(0);
  struct Cleanup {
    Mutex<int>& m;
    ~Cleanup() { *m.lock() += 1; }
  };
  try {
    Cleanup cleanup{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(*value.lock(), 1);
}

}  // namespace
}  // namespace zorv
