// A small headless app for the tests that need a process of its own: no window,
// automation from OSTREL_AUTOMATION. It prints "ready" once set up.
#include <cstdio>

#include "tests/framework/core/support.hpp"

int main() {
  fw::Builder builder;
  builder.runtime(fw::headless::make_runtime()).setup([](fw::App&) -> fw::Result<void> {
    std::puts("ready");
    std::fflush(stdout);
    return {};
  });
  auto app = builder.build(fwtest::test_context());
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().message.c_str());
    return 1;
  }
  app->run();
}
