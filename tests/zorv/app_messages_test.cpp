// Application messages over macsim: each one read back from what AppKit holds
// afterwards (activation policy, dock transforms, hidden state, appearance),
// the pointer on a 2x main display, a window made and answered, and the exit
// request that must never reach the shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/zorv/window_fixture.hpp"
#include "zorv/app_messages.hpp"
#include "zorv/window_commands.hpp"

namespace zorv::testing {
namespace {

namespace driver = macsim::driver;
using ::testing::ElementsAre;
using ::testing::EndsWith;

NSUInteger app_window_count() { return ns::array::count(ns::app::windows(ns::app::shared_application())); }

class AppMessagesTest : public WindowTest {};

TEST_F(AppMessagesTest, ActivationPolicyIsTheOneTheMessageCarried) {
  // Each case starts from the previous one's policy, so a read-back equal to
  // the request means the request was applied.
  const std::pair<ActivationPolicy, NSApplicationActivationPolicy> cases[] = {
      {ActivationPolicy::Accessory, NSApplicationActivationPolicyAccessory},
      {ActivationPolicy::Prohibited, NSApplicationActivationPolicyProhibited},
      {ActivationPolicy::Regular, NSApplicationActivationPolicyRegular},
  };
  for (const auto& [policy, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(policy));
    handle_app_message({AppMessage::SetActivationPolicy{policy}});
    EXPECT_EQ(ns::app::activation_policy(ns::app::shared_application()), expected);
  }
}

TEST_F(AppMessagesTest, DockVisibilityGoesThroughTheShellsDelegateOnly) {
  id app = ns::app::shared_application();
  id own = ns::app::delegate(app);
  ASSERT_NE(own, nullptr);
  TestWindow& w = create("a");
  ASSERT_TRUE(ns::window::can_hide(w.window()));

  // Hiding: no dock icon, no menu bar, and the windows may no longer be hidden
  // with the app. Showing again a second later.
  handle_app_message({AppMessage::SetDockVisibility{false}});
  EXPECT_THAT(driver::process_transforms(), ElementsAre(kProcessTransformToUIElementApplication));
  EXPECT_FALSE(ns::window::can_hide(w.window()));
  driver::advance_clock(1.0);
  handle_app_message({AppMessage::SetDockVisibility{true}});
  EXPECT_THAT(driver::process_transforms(),
              ElementsAre(kProcessTransformToUIElementApplication, kProcessTransformToForegroundApplication));

  // No delegate, or one that is not the shell's (it has no dock state to
  // keep): the dock is left as it is.
  objc::AutoreleasePool pool;
  id foreign = ns::object::autorelease(ns::object::init(ns::object::alloc(objc::cls<"NSObject">())));
  const struct {
    const char* name;
    id delegate;
  } without[] = {{"none", nullptr}, {"foreign", foreign}};
  for (const auto& c : without) {
    SCOPED_TRACE(c.name);
    ns::app::set_delegate(app, c.delegate);
    driver::advance_clock(1.0);
    handle_app_message({AppMessage::SetDockVisibility{false}});
    handle_app_message({AppMessage::SetDockVisibility{true}});
    EXPECT_THAT(driver::process_transforms(),
                ElementsAre(kProcessTransformToUIElementApplication, kProcessTransformToForegroundApplication));
  }
  ns::app::set_delegate(app, own);
}

TEST_F(AppMessagesTest, HideAndShowTheApplication) {
  id app = ns::app::shared_application();
  ASSERT_FALSE(ns::app::is_hidden(app));
  handle_app_message({AppMessage::HideApplication{}});
  EXPECT_TRUE(ns::app::is_hidden(app));
  handle_app_message({AppMessage::HideApplication{}});
  EXPECT_TRUE(ns::app::is_hidden(app));
  handle_app_message({AppMessage::ShowApplication{}});
  EXPECT_FALSE(ns::app::is_hidden(app));
}

TEST_F(AppMessagesTest, ApplicationThemeSetsTheWholeApplicationsAppearance) {
  id app = ns::app::shared_application();
  auto appearance_name = [app]() -> std::string {
    id appearance = ns::app::appearance(app);
    return appearance == nullptr ? "(system)" : ns::string::to_std(ns::appearance::name(appearance));
  };
  // Each case starts from a different appearance than the one it asks for.
  const struct {
    std::optional<Theme> before;
    std::optional<Theme> theme;
    std::string name;
  } cases[] = {
      {std::nullopt, Theme::Dark, "NSAppearanceNameDarkAqua"},
      {Theme::Dark, Theme::Light, "NSAppearanceNameAqua"},
      {Theme::Dark, std::nullopt, "(system)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handle_app_message({AppMessage::SetApplicationTheme{c.before}});
    handle_app_message({AppMessage::SetApplicationTheme{c.theme}});
    EXPECT_EQ(appearance_name(), c.name);
    TestWindow& w = create(c.name);  // a window without a theme of its own follows it
    EXPECT_EQ(window_theme(*w.native), c.theme.value_or(Theme::Light));
  }
}

TEST_F(AppMessagesTest, CursorPositionIsInPhysicalPixelsFromTheMainDisplaysTop) {
  finish();
  start(2.0);  // the main display: 1440 x 900 points at 2x
  // A second display to the left of the main one and higher up, at 1x: the
  // main display's scale and height still govern.
  driver::ScreenSpec left;
  left.frame = NSMakeRect(-800, 300, 800, 700);
  driver::add_screen(left);
  const struct {
    NSPoint location;  // AppKit's: from the main display's bottom left, in points
    PhysicalPosition<double> expected;
  } cases[] = {
      {{100, 200}, {200, 1400}},
      {{0, 900}, {0, 0}},
      {{1439.5, 0.25}, {2879, 1799.5}},
      {{-300, 950}, {-600, -100}},  // on the left display, above the main one's top
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.location.x << ", " << c.location.y);
    driver::set_mouse_location(c.location);
    auto [sender, receiver] = make_channel<PhysicalPosition<double>>();
    handle_app_message({AppMessage::CursorPosition{std::move(sender)}});
    auto answer = receiver.try_recv();
    ASSERT_TRUE(std::holds_alternative<PhysicalPosition<double>>(answer));
    EXPECT_EQ(std::get<PhysicalPosition<double>>(answer), c.expected);
  }
}

TEST_F(AppMessagesTest, CreateWindowAnswersTheWindowMadeFromTheCarriedAttributes) {
  const NSUInteger before = app_window_count();
  WindowAttributes a = attributes();
  a.title = "made by message";
  a.inner_size = LogicalSize<double>{320, 240};
  a.resizable = false;
  PlatformWindowAttributes p;
  p.title_hidden = true;
  auto [sender, receiver] = make_channel<std::variant<CreatedWindow, OsError>>();
  handle_app_message({AppMessage::CreateWindow{std::move(a), std::move(p), std::move(sender)}});

  auto answer = receiver.try_recv();
  auto* result = std::get_if<std::variant<CreatedWindow, OsError>>(&answer);
  ASSERT_NE(result, nullptr);
  auto* created = std::get_if<CreatedWindow>(result);
  ASSERT_NE(created, nullptr) << std::get<OsError>(*result);
  windows_.push_back(std::make_unique<TestWindow>(TestWindow{std::move(created->delegate), std::move(created->window)}));
  NativeWindow& w = *windows_.back()->native;
  EXPECT_EQ(window_title(w), "made by message");
  const NSRect content = ns::window::content_rect_for_frame_rect(w.ns_window(), ns::window::frame(w.ns_window()));
  EXPECT_EQ(content.size.width, 320);
  EXPECT_EQ(content.size.height, 240);
  EXPECT_FALSE(is_resizable(w));
  EXPECT_EQ(msg_send<NSInteger>(w.ns_window(), objc::sel<"titleVisibility">()), 1);  // hidden
  EXPECT_EQ(app_window_count(), before + 1);
}

TEST_F(AppMessagesTest, AWindowWhoseRequesterHasGoneIsClosedAgain) {
  const NSUInteger before = app_window_count();
  {
    auto [sender, receiver] = make_channel<std::variant<CreatedWindow, OsError>>();
    { auto gone = std::move(receiver); }
    handle_app_message({AppMessage::CreateWindow{attributes(), {}, std::move(sender)}});
  }
  EXPECT_EQ(app_window_count(), before);
  // Whoever saw the window's first events also sees it go.
  const auto lines = flush();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), EndsWith(": Destroyed"));
}

TEST_F(AppMessagesTest, RequestExitStopsWithItsText) {
  try {
    handle_app_message({AppMessage::RequestExit{}});
    ADD_FAILURE() << "no panic";
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "cannot handle RequestExit on the main thread");
  }
}

}  // namespace
}  // namespace zorv::testing
