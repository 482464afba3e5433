// The machine connection's bodies as the app's core calls them, on an app on
// the headless runtime: the connect answers through the page call's resolver
// and the self-update can see it running.
#include "fixture.hpp"
#include "src/connect/running.hpp"
#include "src/main/subsystems.hpp"
#include "tests/main/app_fixture.hpp"

namespace {

using namespace connect_test;
using testing_app::json;

class Seam : public testing_app::AppFixture {};

TEST_F(Seam, AConnectIsInProgressUntilItAnswers) {
  // The tools check waits on a pipe until the test lets it answer.
  Gate gate(root_ / "gate");
  write_script(root_ / "fakes" / "xcode-select", "read x < \"$HOME/gate\"\n");
  start();
  EXPECT_FALSE(ostrel::connect::connect_in_progress(app()));

  auto replied = std::make_shared<std::promise<testing_app::Reply>>();
  std::thread caller([&] {
    replied->set_value(reply("connect_this_machine",
                             {{"knownDeviceIds", json::array()}, {"teamId", 7}, {"progress", {{"$channel", 1}}}}));
  });
  gate.reached();
  EXPECT_TRUE(ostrel::connect::connect_in_progress(app()));
  gate.release();
  caller.join();

  // This test program has no "tmux" beside it, so the staging fails.
  auto r = replied->get_future().get();
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.value.is_object()) << r.value.dump();
  EXPECT_EQ(r.value["step"], "tools");
  EXPECT_NE(r.value["detail"].get<std::string>().find("tmux"), std::string::npos) << r.value.dump();
  EXPECT_FALSE(ostrel::connect::connect_in_progress(app()));
}

TEST_F(Seam, NoCommandOfTheMachineConnectionIsMissing) {
  start();
  EXPECT_EQ(reply("this_device", json::object()).value, nullptr);
  EXPECT_EQ(reply("enrollment_profiles", json::object()).value, json::object());
  auto sleep = reply("prevent_sleep", {{"enabled", "yes"}});
  EXPECT_FALSE(sleep.ok);
  EXPECT_NE(sleep.value.get<std::string>().find("invalid args `enabled` for command `prevent_sleep`"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new connect_test::ChildPathEnvironment);
  return RUN_ALL_TESTS();
}
