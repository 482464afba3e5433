// What every macsim test starts from: a reset platform on the virtual clock,
// and a trail of what happened, in order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "macsim/driver.hpp"

namespace macsim_test {

// A shared, ordered record of what callouts saw; emptied as each test starts.
inline std::vector<std::string>& trail() {
  static std::vector<std::string> t;
  return t;
}

class Platform : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    macsim::driver::reset();
    macsim::driver::use_virtual_clock(1000.0);
    pool_ = objc_autoreleasePoolPush();
    trail().clear();
  }
  void TearDown() override {
    objc_autoreleasePoolPop(pool_);
    macsim::driver::reset();
  }

 private:
  void* pool_ = nullptr;
};

// Adds a 1440x900 main display with a 25-point menu bar.
inline CGDirectDisplayID add_main_screen() {
  macsim::driver::ScreenSpec screen;
  screen.frame = NSMakeRect(0, 0, 1440, 900);
  screen.visible_frame = NSMakeRect(0, 0, 1440, 875);
  return macsim::driver::add_screen(screen);
}

// Declares a class under `superclass` with the methods `add` puts on it.
template <class F>
Class declare(const char* name, Class superclass, F add) {
  Class cls = objc_getClass(name);
  if (cls != nullptr) return cls;  // declared by an earlier test of this process
  cls = objc_allocateClassPair(superclass, name, 0);
  add(cls);
  objc_registerClassPair(cls);
  return cls;
}

}  // namespace macsim_test
