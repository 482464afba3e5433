// The framework's runtime over the shell, without running its loop: windows
// made from the framework's settings, window messages run as the shell's
// operations, queries answered from AppKit, and messages to a window that has
// gone.
#include <gtest/gtest.h>

#include "linux_system/system_driver.hpp"
#include "macsim/driver.hpp"
#include "zorv/bridge/bridge.hpp"
#include "zorv/runtime/shell_runtime.hpp"

namespace {

namespace driver = macsim::driver;
using K = fw::WindowMessageKind;

class ShellRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver::reset();
    driver::use_virtual_clock();
    linux_system::prepare_machine();  // 1920 x 1080 under a 25-point menu bar
    pool_.emplace();
    zorv::runtime::Options options;
    options.automation_from_env = false;
    runtime_ = std::make_unique<zorv::runtime::ShellRuntime>(std::move(options));
  }
  void TearDown() override {
    runtime_.reset();
    pool_.reset();
    driver::reset();
  }

  fw::WindowId make(const std::string& label) {
    fw::PendingWindow p;
    p.window.label = label;
    p.window.title = "Demo";
    p.window.inner_size = fw::LogicalSize{800, 600};
    p.window.min_inner_size = fw::LogicalSize{640, 400};
    p.window.title_hidden = true;
    p.window.title_bar_style = fw::TitleBarStyle::Overlay;
    p.window.visible = false;
    p.url = "local://localhost/index.html";
    auto id = runtime_->create_window(std::move(p));
    EXPECT_TRUE(id) << id.error().message;
    return *id;
  }
  fw::Result<fw::QueryAnswer> ask(fw::WindowId id, K kind) {
    auto [sender, receiver] = fw::reply_channel();
    runtime_->handle_window_message(id, fw::WindowMessage{kind, {}, std::move(sender)});
    return receiver.wait();
  }
  void tell(fw::WindowId id, K kind, fw::MessageArgs args = {}) {
    runtime_->handle_window_message(id, fw::WindowMessage::command(kind, std::move(args)));
  }
  nlohmann::json describe(const std::string& label) {
    for (auto& w : runtime_->describe_windows())
      if (w["label"] == label) return w;
    return nullptr;
  }

  std::optional<objc::AutoreleasePool> pool_;
  std::unique_ptr<zorv::runtime::ShellRuntime> runtime_;
};

TEST_F(ShellRuntimeTest, TheFrameworksSettingsAreReadBackFromTheWindow) {
  const fw::WindowId id = make("main");
  fw::PendingWindow again;
  again.window.label = "main";
  EXPECT_FALSE(runtime_->create_window(std::move(again)));  // a label is taken once
  const auto w = describe("main");
  EXPECT_EQ(w["visible"], false);
  EXPECT_EQ(w["title"], "Demo");
  EXPECT_EQ(w["titleHidden"], true);
  EXPECT_EQ(w["titleBarStyle"], 2);
  EXPECT_EQ(w["size"], nlohmann::json({{"width", 800.0}, {"height", 600.0}}));
  EXPECT_EQ(w["minSize"], nlohmann::json({{"width", 640.0}, {"height", 400.0}}));
  EXPECT_EQ(w["url"], "local://localhost/index.html");
  EXPECT_EQ(std::get<bool>(*ask(id, K::IsVisible)), false);
  EXPECT_EQ(std::get<std::string>(*ask(id, K::Title)), "Demo");
}

// The app's own sequence for a short screen: the new size, then centring.
TEST_F(ShellRuntimeTest, SetSizeThenCenterCentresTheNewSize) {
  const fw::WindowId id = make("main");
  tell(id, K::SetSize, fw::Size{fw::LogicalSize{1280, 820}});
  tell(id, K::Center);
  EXPECT_EQ(std::get<fw::PhysicalSize>(*ask(id, K::InnerSize)), (fw::PhysicalSize{1280, 820}));
  const auto outer = std::get<fw::PhysicalSize>(*ask(id, K::OuterSize));
  const auto at = std::get<fw::PhysicalPosition>(*ask(id, K::OuterPosition));
  // Centred on the visible frame: 1920 wide, 1055 high below the menu bar.
  EXPECT_EQ(at.x, static_cast<std::int32_t>((1920 - outer.width) / 2));
  EXPECT_NEAR(at.y, 25 + (1055.0 - outer.height) / 2, 1);
}

TEST_F(ShellRuntimeTest, MessagesToAWindowThatHasGoneAreDropped) {
  const fw::WindowId id = make("main");
  runtime_->destroy_window(id);
  EXPECT_FALSE(ask(id, K::IsVisible));  // the reply channel closes unanswered
  tell(id, K::Show);                    // dropped without error
  EXPECT_EQ(describe("main"), nullptr);
  EXPECT_FALSE(runtime_->webview_url(id));
}

TEST_F(ShellRuntimeTest, CommandsReachAppKit) {
  const fw::WindowId id = make("main");
  tell(id, K::Show);
  EXPECT_EQ(std::get<bool>(*ask(id, K::IsFocused)), true);
  tell(id, K::SetBadgeCount, std::optional<std::int64_t>(-5));
  EXPECT_EQ(describe("main")["badge"], "-5");
  tell(id, K::SetBadgeCount, std::optional<std::int64_t>());
  EXPECT_EQ(describe("main")["badge"], nullptr);
  tell(id, K::SetTheme, std::optional<fw::Theme>(fw::Theme::Dark));
  EXPECT_EQ(describe("main")["theme"], "dark");
  tell(id, K::SetTheme, std::optional<fw::Theme>());
  EXPECT_EQ(describe("main")["theme"], nullptr);
  tell(id, K::Minimize);
  EXPECT_EQ(std::get<bool>(*ask(id, K::IsMinimized)), true);
  tell(id, K::Unminimize);
  EXPECT_EQ(std::get<bool>(*ask(id, K::IsMinimized)), false);
  tell(id, K::Hide);
  EXPECT_EQ(std::get<bool>(*ask(id, K::IsVisible)), false);
}

}  // namespace
