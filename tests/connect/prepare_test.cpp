// A connect on an app whose executable is unknown: without a resource
// directory there is no tmux to stage, so the connect stops before it owns the
// machine-connection record and before any program runs.
#include "fixture.hpp"
#include "src/connect/running.hpp"
#include "src/main/subsystems.hpp"
#include "tests/main/app_fixture.hpp"

namespace {

using namespace connect_test;
using testing_app::json;

class Prepare : public testing_app::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    executable_ = std::filesystem::path();
  }
};

TEST_F(Prepare, AnUnknownResourceDirectoryRejectsBeforeTheRecordIsTaken) {
  // Should a connect go past the resource directory, its tools check leaves a trace.
  write_script(root_ / "fakes" / "xcode-select", "touch \"$HOME/tools-checked\"\n");
  start();
  ASSERT_FALSE(app().resource_dir().ok());

  // The second connect finds the record free: it fails the same way, not as "busy".
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = reply("connect_this_machine",
                   {{"knownDeviceIds", json::array()}, {"teamId", 7}, {"progress", {{"$channel", 1}}}});
    EXPECT_FALSE(r.ok) << attempt;
    EXPECT_EQ(r.value.dump(), R"({"detail":"the executable's path is unknown","step":"prepare"})") << attempt;
    EXPECT_FALSE(ostrel::connect::connect_in_progress(app())) << attempt;
  }
  EXPECT_FALSE(fs::exists(root_ / "tools-checked"));
}

}  // namespace
