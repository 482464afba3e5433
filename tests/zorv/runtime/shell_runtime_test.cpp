// The framework's runtime over the shell, without running its loop: windows
// made from the framework's settings, window messages run as the shell's
// operations, queries answered from AppKit, and messages to a window that has
// gone.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "linux_system/system_driver.hpp"
#include "macsim/driver.hpp"
#include "util/panic.hpp"
#include "zorv/bridge/bridge.hpp"
#include "zorv/runtime/shell_runtime.hpp"
#include "zorv/fullscreen.hpp"
#include "zorv/view.hpp"
#include "zorv/window_delegate.hpp"

namespace {

namespace driver = macsim::driver;
using K = fw::WindowMessageKind;

// Fixture for the runtime without its loop: each test gets a freshly reset macsim machine on the
// virtual clock, an open autorelease pool and a runtime, plus helpers to make windows, ask queries
// and send commands. Nothing drains the main queue here except explicit calls to
// driver::run_until_idle, so work the runtime posts there waits until a test settles it.
class ShellRuntimeTest : public ::testing::Test {
 protected:
  // The driver is reset and the machine prepared before the runtime is made, so the runtime starts
  // against the prepared screens rather than whatever an earlier test left behind.
  void SetUp() override {
    driver::reset();
    driver::use_virtual_clock();
    linux_system::prepare_machine();  // 1920 x 1080 under a 25-point menu bar
    // The pool opens before the runtime exists and, in TearDown, closes only after the runtime is
    // gone, so objects autoreleased while the runtime is made or used are drained inside this
    // test.
    pool_.emplace();
    zorv::runtime::Options options;
    options.automation_from_env = false;
    runtime_ = std::make_unique<zorv::runtime::ShellRuntime>(std::move(options));
  }
  // Teardown runs in the reverse order of SetUp: the runtime is dropped while its pool and the
  // machine still exist, then the pool is drained, then the driver is reset so no window, screen
  // or queued work reaches the next test.
  void TearDown() override {
    runtime_.reset();
    pool_.reset();
    driver::reset();
  }

  // Makes a hidden 800 x 600 window titled "Demo" with a hidden title and a 640 x 400 minimum, and
  // returns the runtime's id for it. Labels must differ within one test, because a second create
  // with a taken label fails.
  fw::WindowId make(const std::string& label, fw::TitleBarStyle bar = fw::TitleBarStyle::Overlay) {
    fw::PendingWindow p;
    p.window.label = label;
    p.window.title = "Demo";
    p.window.inner_size = fw::LogicalSize{800, 600};
    p.window.min_inner_size = fw::LogicalSize{640, 400};
    p.window.title_hidden = true;
    p.window.title_bar_style = bar;
    // Windows start hidden so each test chooses when to show them, and visibility queries start
    // from false.
    p.window.visible = false;
    p.url = "local://localhost/index.html";
    auto id = runtime_->create_window(std::move(p));
    EXPECT_TRUE(id) << id.error().message;
    return *id;
  }
  // Sends a query with a reply sender and waits on the receiver. For a window that no longer
  // exists the sender is dropped unanswered, so the result is an error rather than an answer.
  fw::Result<fw::QueryAnswer> ask(fw::WindowId id, K kind, fw::MessageArgs args = {}) {
    auto [sender, receiver] = fw::reply_channel();
    runtime_->handle_window_message(id, fw::WindowMessage{kind, std::move(args), std::move(sender)});
    return receiver.wait();
  }
  // Commands carry no reply sender, and anything they post to the main queue stays pending until a
  // test calls run_until_idle.
  void tell(fw::WindowId id, K kind, fw::MessageArgs args = {}) {
    runtime_->handle_window_message(id, fw::WindowMessage::command(kind, std::move(args)));
  }

 public:
  // A command, and what it posted to the main queue run.
  void tell_and_settle(fw::WindowId id, K kind, fw::MessageArgs args = {}) {
    // Public so that a MessageRow's arrange callback, which gets the fixture by reference, can
    // send a command and let its posted work run before the message under test.
    tell(id, kind, std::move(args));
    driver::run_until_idle();
  }

 protected:
  // Linear search over the runtime's JSON descriptions for the first one with this label.
  nlohmann::json describe(const std::string& label) {
    for (auto& w : runtime_->describe_windows())
      if (w["label"] == label) return w;
    // JSON null stands for "no such window", which tests compare against nullptr to show that a
    // window is gone.
    return nullptr;
  }

  // Held in an optional so SetUp and TearDown choose exactly when the pool opens and drains,
  // rather than leaving it to the fixture's lifetime.
  std::optional<objc::AutoreleasePool> pool_;
  // Held by pointer for the same reason: TearDown must destroy it before the pool is drained.
  std::unique_ptr<zorv::runtime::ShellRuntime> runtime_;
};

TEST_F(ShellRuntimeTest, TheFrameworksSettingsAreReadBackFromTheWindow) {
  // make uses its default Overlay title bar style here, which the description reports as a number.
  const fw::WindowId id = make("main");
  fw::PendingWindow again;
  again.window.label = "main";
  EXPECT_FALSE(runtime_->create_window(std::move(again)));  // a label is taken once
  const auto w = describe("main");
  EXPECT_EQ(w["visible"], false);
  EXPECT_EQ(w["title"], "Demo");
  EXPECT_EQ(w["titleHidden"], true);
  EXPECT_EQ(w["titleBarStyle"], 2);
  // Sizes appear in the description as doubles; whole values compare exactly.
  EXPECT_EQ(w["size"], nlohmann::json({{"width", 800.0}, {"height", 600.0}}));
  EXPECT_EQ(w["minSize"], nlohmann::json({{"width", 640.0}, {"height", 400.0}}));
  EXPECT_EQ(w["url"], "local://localhost/index.html");
  EXPECT_EQ(std::get<bool>(*ask(id, K::IsVisible)), false);
  EXPECT_EQ(std::get<std::string>(*ask(id, K::Title)), "Demo");
}

// The app's own sequence for a short screen: the new size, then centring.
TEST_F(ShellRuntimeTest, SetSizeThenCenterCentresTheNewSize) {
  const fw::WindowId id = make("main");
  // No run_until_idle between the two commands or before the queries: the new size is already in
  // place when Center runs, and the queries see both without the main queue running.
  tell(id, K::SetSize, fw::Size{fw::LogicalSize{1280, 820}});
  tell(id, K::Center);
  EXPECT_EQ(std::get<fw::PhysicalSize>(*ask(id, K::InnerSize)), (fw::PhysicalSize{1280, 820}));
  const auto outer = std::get<fw::PhysicalSize>(*ask(id, K::OuterSize));
  const auto at = std::get<fw::PhysicalPosition>(*ask(id, K::OuterPosition));
  // Centred on the visible frame: 1920 wide, 1055 high below the menu bar.
  EXPECT_EQ(at.x, static_cast<std::int32_t>((1920 - outer.width) / 2));
  // A tolerance of one because halving can leave half a point; for example, an outer height of 848
  // gives 25 + 103.5 = 128.5, which may round either way.
  EXPECT_NEAR(at.y, 25 + (1055.0 - outer.height) / 2, 1);
}

// The framework's centre flag centres the new window on the visible frame of
// its screen, over the position it asked for; without it the window stands at
// that position.
TEST_F(ShellRuntimeTest, TheCentreFlagCentresTheNewWindow) {
  // Both cases share one runtime, so each uses its own label, since a label can be taken only
  // once.
  for (const bool centred : {true, false}) {
    SCOPED_TRACE(centred);
    const std::string label = centred ? "centred" : "as placed";
    fw::PendingWindow p;
    p.window.label = label;
    p.window.inner_size = fw::LogicalSize{800, 600};
    p.window.position = fw::LogicalPosition{10, 40};
    p.window.center = centred;
    p.window.visible = false;
    auto id = runtime_->create_window(std::move(p));
    ASSERT_TRUE(id) << id.error().message;
    // Lets any placement work the runtime posted while creating the window run before the geometry
    // is read back.
    driver::run_until_idle();
    const auto outer = std::get<fw::PhysicalSize>(*ask(*id, K::OuterSize));
    const auto at = std::get<fw::PhysicalPosition>(*ask(*id, K::OuterPosition));
    if (centred) {
      // 1920 wide, 1055 high below the 25-point menu bar.
      EXPECT_EQ(at.x, static_cast<std::int32_t>((1920 - outer.width) / 2));
      EXPECT_NEAR(at.y, 25 + (1055.0 - outer.height) / 2, 1);
    } else {
      // The position places the content's top-left corner.
      EXPECT_EQ(std::get<fw::PhysicalPosition>(*ask(*id, K::InnerPosition)), (fw::PhysicalPosition{10, 40}));
    }
  }
}

// The framework itself only asks for borderless full screen, but a window the
// shell holds in exclusive full screen may still be dropped by it: the captured
// display is given back in its own mode.
TEST_F(ShellRuntimeTest, DestroyingAWindowInExclusiveFullScreenGivesTheDisplayBack) {
  // A second display to the right of the main one, offering two modes. The entry at index 1, 1280
  // x 720, is the one chosen below.
  driver::ScreenSpec spec;
  spec.frame = NSMakeRect(1920, 0, 1920, 1080);
  spec.modes = {{1920, 1080, 1920, 1080, 60, 32}, {1280, 720, 1280, 720, 60, 32}};
  const CGDirectDisplayID second = driver::add_screen(spec);
  const fw::WindowId wid = make("main");
  tell_and_settle(wid, K::Show);
  // The window handle answer is the view's pointer as an integer; turning it back into an id gives
  // a way to reach the AppKit window through the view.
  id view = reinterpret_cast<id>(static_cast<std::uintptr_t>(std::get<std::uint64_t>(*ask(wid, K::WindowHandle))));
  id window = ns::view::window(view);
  ASSERT_NE(window, nil);
  {
    // The delegate's state holds the native window weakly. Ending the block releases this strong
    // reference before destroy_window, so the test does not itself keep the native window alive.
    std::shared_ptr<zorv::NativeWindow> native = zorv::window_delegate_state(ns::window::delegate(window)).window.lock();
    ASSERT_NE(native, nullptr);
    // The Copy call returns an owned array, which adopt takes over. Index 1 here is the same mode
    // that display_state later reports as current_mode 1.
    const auto modes = cf::Owned<CFArrayRef>::adopt(CGDisplayCopyAllDisplayModes(second, nullptr));
    auto* mode = static_cast<CGDisplayModeRef>(const_cast<void*>(CFArrayGetValueAtIndex(modes.get(), 1)));
    // Exclusive full screen is set directly on the native window, not through a framework message,
    // because the framework never asks for it.
    zorv::set_fullscreen(*native, zorv::Fullscreen{zorv::Fullscreen::Exclusive{
                                      zorv::VideoMode({1280, 720}, 32, 60, zorv::Monitor{second}, mode)}});
  }
  // Posted work runs first, then the virtual clock passes the full-screen animation, then the work
  // that finishes the transition runs, so the window is fully in full screen before it is
  // destroyed.
  driver::run_until_idle();
  driver::advance_clock(driver::kFullScreenAnimationSeconds);
  driver::run_until_idle();
  ASSERT_EQ(driver::full_screen_record(window).phase, driver::FullScreenPhase::FullScreen);
  ASSERT_TRUE(driver::display_state(second).captured);
  ASSERT_EQ(driver::display_state(second).current_mode, 1u);

  // Destroying the window while it holds the display should release the capture and restore mode
  // 0, the mode the display started in.
  runtime_->destroy_window(wid);
  driver::run_until_idle();
  EXPECT_FALSE(driver::display_state(second).captured);
  EXPECT_EQ(driver::display_state(second).current_mode, 0u);
}

// Once a window is destroyed, every route to it reports absence instead of failing: queries error,
// commands vanish, the description disappears and no URL is given.
TEST_F(ShellRuntimeTest, MessagesToAWindowThatHasGoneAreDropped) {
  const fw::WindowId id = make("main");
  runtime_->destroy_window(id);
  EXPECT_FALSE(ask(id, K::IsVisible));  // the reply channel closes unanswered
  tell(id, K::Show);                    // dropped without error
  EXPECT_EQ(describe("main"), nullptr);
  // The URL lookup for the old id comes back empty.
  EXPECT_FALSE(runtime_->webview_url(id));
}

TEST_F(ShellRuntimeTest, CommandsReachAppKit) {
  const fw::WindowId id = make("main");
  // Show by itself makes the window key, which is why the focus query answers true straight away.
  tell(id, K::Show);
  EXPECT_EQ(std::get<bool>(*ask(id, K::IsFocused)), true);
  // Negative counts are shown as given, so -5 becomes the badge text "-5".
  tell(id, K::SetBadgeCount, std::optional<std::int64_t>(-5));
  EXPECT_EQ(describe("main")["badge"], "-5");
  // An empty optional clears the badge, and the description then holds null for it; the theme
  // below follows the same pattern.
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

// Enabling is the framework's bookkeeping, kept per window by the runtime.
TEST_F(ShellRuntimeTest, SetEnabledIsAnsweredByIsEnabledPerWindow) {
  const fw::WindowId a = make("a");
  const fw::WindowId b = make("b");
  EXPECT_EQ(std::get<bool>(*ask(a, K::IsEnabled)), true);
  tell(a, K::SetEnabled, false);
  EXPECT_EQ(std::get<bool>(*ask(a, K::IsEnabled)), false);
  // Window b keeps its own enabled state while a is disabled.
  EXPECT_EQ(std::get<bool>(*ask(b, K::IsEnabled)), true);
  tell(a, K::SetEnabled, true);
  EXPECT_EQ(std::get<bool>(*ask(a, K::IsEnabled)), true);
}


// ---------------------------------------------------------------- every message kind

// What a row sees: the window, its view, its description before the message,
// and a query's answer.
struct Seen {
  // Both start as nil and are filled from the window handle before each row runs.
  id window = nil;
  id view = nil;
  // Starts as an error, so a check that reads an answer after a command records a failure instead
  // of reading stale data.
  fw::Result<fw::QueryAnswer> answer = fw::make_error("not a query");
};

id app() { return ns::app::shared_application(); }
NSRect frame_of(id w) { return ns::window::frame(w); }
// AppKit derives the content rect from the frame and the style mask, so it excludes the title bar.
NSRect content_of(id w) { return ns::window::content_rect_for_frame_rect(w, ns::window::frame(w)); }
NSWindowStyleMask mask_of(id w) { return ns::window::style_mask(w); }
// Clears only the given bits and keeps the rest of the style mask.
void clear_style_bits(id w, NSWindowStyleMask bits) { ns::window::set_style_mask(w, mask_of(w) & ~bits); }
std::optional<std::string> badge() {
  id label = ns::dock_tile::badge_label(ns::app::dock_tile(app()));
  // A nil label means no badge, which is kept apart from an empty label.
  return label == nil ? std::nullopt : std::optional<std::string>(ns::string::to_std(label));
}
// The main display's height, for flipping AppKit's y upwards into the shell's y downwards.
constexpr double kMainHeight = 1080;

// A second display to the right of the main one.
void add_right_display() {
  // A 1280 x 800 display whose left edge is at x 1920. In the shell's y-downwards coordinates its
  // top is at 1080 - 800 = 280, which is why monitors on it are expected at (1920, 280).
  driver::ScreenSpec spec;
  spec.frame = NSMakeRect(1920, 0, 1280, 800);
  // The visible frame equals the frame, so nothing on this display is set aside for a menu bar.
  spec.visible_frame = NSMakeRect(1920, 0, 1280, 800);
  driver::add_screen(spec);
}
// A monitor's top-left corner is in the shell's coordinates, y downwards
// from the top of the main display.
fw::Monitor monitor_at(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  // The name is left empty and the scale fixed at 1.0, because expect_monitor compares only
  // position and size.
  return fw::Monitor{std::nullopt, {width, height}, {x, y}, 1.0};
}
// Monitors compared by place and size (names are the system's).
void expect_monitor(const std::optional<fw::Monitor>& got, const fw::Monitor& want) {
  // An ASSERT in a void helper returns from the helper only; the row's check goes on with whatever
  // follows.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->position, want.position);
  EXPECT_EQ(got->size, want.size);
}

template <class T>
const T& answer_as(const Seen& s) {
  // Static, so the reference returned after a failure stays valid. The default value also lets the
  // caller's own EXPECT run, and for most checks that adds a second failure.
  static const T none{};
  if (!s.answer) {
    ADD_FAILURE() << "no answer: " << s.answer.error().message;
    return none;
  }
  // get_if picks out the alternative only if it has exactly type T; any other alternative counts
  // as the wrong type.
  const T* value = std::get_if<T>(&*s.answer);
  if (value == nullptr) {
    ADD_FAILURE() << "answer of another type: " << fw::to_json(*s.answer).dump();
    return none;
  }
  return *value;
}

// One table row per message kind: the message's arguments, optional setup, an optional boolean
// answer expected before setup, and a check of the effect.
struct MessageRow {
  K kind;
  // The arguments sent with the message, or the query's parameters, such as the point for
  // MonitorFromPoint.
  fw::MessageArgs args;
  // Run on the fresh window before the message (and, for a boolean query,
  // between its two answers: `initially` is the answer before it).
  std::function<void(id window, ShellRuntimeTest&, fw::WindowId)> arrange;
  std::optional<bool> initially;
  // Reads the effect back; none: the kind leaves AppKit as it was.
  std::function<void(const Seen&)> check;
};

// Lets googletest print a row by the name of its kind instead of its raw bytes.
void PrintTo(const MessageRow& row, std::ostream* out) { *out << fw::to_string(row.kind); }

// Builds a fresh table on each call. The instantiation below and the coverage test each call it
// separately.
std::vector<MessageRow> message_rows() {
  using L = fw::LogicalSize;
  using P = fw::LogicalPosition;
  // Brings the window on screen through AppKit directly, not through a runtime message, so the
  // setup does not depend on the message being tested.
  const auto show = [](id w, ShellRuntimeTest&, fw::WindowId) { ns::window::order_front(w, nil); };
  const auto yes = [](const Seen& s) { EXPECT_EQ(answer_as<bool>(s), true); };
  const auto no = [](const Seen& s) { EXPECT_EQ(answer_as<bool>(s), false); };
  // Only adds the display, leaving the window on the main one, for rows whose answer does not
  // depend on the window.
  const auto second_display = [](id, ShellRuntimeTest&, fw::WindowId) { add_right_display(); };
  // The window stands on a second display, right of the main one.
  const auto on_second_display = [](id w, ShellRuntimeTest&, fw::WindowId) {
    add_right_display();
    // AppKit x 2000 lies within the second display's range of 1920 to 3200, so the window's
    // current monitor becomes the second one.
    ns::window::set_frame(w, NSMakeRect(2000, 100, 400, 300), NO);
  };
  // Rows are grouped as queries, then geometry and state commands, then cursor, dock and
  // appearance commands, then kinds with no AppKit effect.
  return {
      // Queries.
      {K::ScaleFactor, {}, [](id, ShellRuntimeTest&, fw::WindowId) { driver::set_screen_scale(CGMainDisplayID(), 2); },
       std::nullopt, [](const Seen& s) { EXPECT_EQ(answer_as<double>(s), 2.0); }},
      {K::InnerPosition, {}, nullptr, std::nullopt,
       [](const Seen& s) {
         const NSRect c = content_of(s.window);
         // This makes sure a title bar sits above the content, so the inner position really
         // differs from the outer one.
         ASSERT_LT(c.origin.y + c.size.height, frame_of(s.window).origin.y + frame_of(s.window).size.height);
         // The content's top-left is flipped into y downwards: a content rect at AppKit y 400 with
         // a height of 600 gives 1080 - 400 - 600 = 80.
         EXPECT_EQ(answer_as<fw::PhysicalPosition>(s),
                   (fw::PhysicalPosition{static_cast<std::int32_t>(std::lround(c.origin.x)),
                                         static_cast<std::int32_t>(std::lround(kMainHeight - c.origin.y - c.size.height))}));
       }},
      {K::OuterPosition, {}, nullptr, std::nullopt,
       [](const Seen& s) {
         const NSRect f = frame_of(s.window);
         // The same flip applied to the whole frame, title bar included.
         EXPECT_EQ(answer_as<fw::PhysicalPosition>(s),
                   (fw::PhysicalPosition{static_cast<std::int32_t>(std::lround(f.origin.x)),
                                         static_cast<std::int32_t>(std::lround(kMainHeight - f.origin.y - f.size.height))}));
       }},
      {K::InnerSize, {}, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_EQ(answer_as<fw::PhysicalSize>(s), (fw::PhysicalSize{800, 600})); }},
      {K::OuterSize, {}, nullptr, std::nullopt,
       [](const Seen& s) {
         const NSRect f = frame_of(s.window);
         ASSERT_GT(f.size.height, 600);  // the title bar is part of the frame
         // The casts truncate the frame's size to whole pixels.
         EXPECT_EQ(answer_as<fw::PhysicalSize>(s),
                   (fw::PhysicalSize{static_cast<std::uint32_t>(f.size.width), static_cast<std::uint32_t>(f.size.height)}));
       }},
      {K::IsFullscreen, {},
       [](id w, ShellRuntimeTest&, fw::WindowId) {
         // The full-screen button is clicked on a window that is on screen. The row's first
         // answer, false, is asked before this runs.
         ns::window::order_front(w, nil);
         ASSERT_TRUE(driver::click_full_screen_button(w));
       },
       false, yes},
      {K::IsMinimized, {}, [](id w, ShellRuntimeTest&, fw::WindowId) { ns::window::miniaturize(w, nil); }, false, yes},
      {K::IsMaximized, {}, [](id w, ShellRuntimeTest&, fw::WindowId) { ns::window::zoom(w, nil); }, false, yes},
      {K::IsFocused, {}, [](id w, ShellRuntimeTest&, fw::WindowId) { ns::window::make_key_and_order_front(w, nil); },
       false, yes},
      {K::IsDecorated, {},
       [](id, ShellRuntimeTest& t, fw::WindowId id) { t.tell_and_settle(id, K::SetDecorations, false); }, true, no},
      {K::IsResizable, {}, [](id w, ShellRuntimeTest&, fw::WindowId) { clear_style_bits(w, NSWindowStyleMaskResizable); },
       true, no},
      {K::IsMaximizable, {},
       [](id w, ShellRuntimeTest&, fw::WindowId) {
         // Only the zoom button is disabled, with the style mask untouched, so the maximizable
         // answer must come from the button.
         msg_send<void>(ns::window::standard_window_button(w, NSWindowZoomButton), objc::sel<"setEnabled:">(), NO);
       },
       true, no},
      {K::IsMinimizable, {},
       [](id w, ShellRuntimeTest&, fw::WindowId) { clear_style_bits(w, NSWindowStyleMaskMiniaturizable); }, true, no},
      {K::IsClosable, {}, [](id w, ShellRuntimeTest&, fw::WindowId) { clear_style_bits(w, NSWindowStyleMaskClosable); },
       true, no},
      {K::IsVisible, {}, show, false, yes},
      {K::IsAlwaysOnTop, {}, [](id w, ShellRuntimeTest&, fw::WindowId) { ns::window::set_level(w, 5); }, false, yes},
      {K::IsEnabled, {}, [](id, ShellRuntimeTest& t, fw::WindowId id) { t.tell_and_settle(id, K::SetEnabled, false); },
       true, no},
      {K::Title, {},
       [](id w, ShellRuntimeTest&, fw::WindowId) {
         objc::AutoreleasePool pool;
         // A local pool drains the temporary string made for the title.
         ns::window::set_title(w, ns::string::make("Other"));
       },
       std::nullopt, [](const Seen& s) { EXPECT_EQ(answer_as<std::string>(s), "Other"); }},
      {K::CurrentMonitor, {}, on_second_display, std::nullopt,
       [](const Seen& s) { expect_monitor(answer_as<std::optional<fw::Monitor>>(s), monitor_at(1920, 280, 1280, 800)); }},
      {K::PrimaryMonitor, {}, on_second_display, std::nullopt,
       [](const Seen& s) { expect_monitor(answer_as<std::optional<fw::Monitor>>(s), monitor_at(0, 0, 1920, 1080)); }},
      {K::MonitorFromPoint, fw::Position{P{2000, 400}}, second_display, std::nullopt,
       [](const Seen& s) { expect_monitor(answer_as<std::optional<fw::Monitor>>(s), monitor_at(1920, 280, 1280, 800)); }},
      {K::AvailableMonitors, {}, second_display, std::nullopt,
       [](const Seen& s) {
         // The main display comes first, then the second one at (1920, 280).
         const auto& all = answer_as<std::vector<fw::Monitor>>(s);
         ASSERT_EQ(all.size(), 2u);
         expect_monitor(all[0], monitor_at(0, 0, 1920, 1080));
         expect_monitor(all[1], monitor_at(1920, 280, 1280, 800));
       }},
      {K::WindowHandle, {}, nullptr, std::nullopt,
       [](const Seen& s) {
         // Must equal the pointer taken from the same query at the start of the test, so the
         // handle stays the same for a window.
         EXPECT_EQ(answer_as<std::uint64_t>(s), static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s.view)));
       }},
      {K::Theme, {},
       [](id, ShellRuntimeTest& t, fw::WindowId id) {
         // The theme is set through the runtime's own command and settled before the query.
         t.tell_and_settle(id, K::SetTheme, std::optional<fw::Theme>(fw::Theme::Dark));
       },
       std::nullopt,
       [](const Seen& s) { EXPECT_EQ(answer_as<std::optional<fw::Theme>>(s), std::optional<fw::Theme>(fw::Theme::Dark)); }},

      // Commands on the window's state and geometry.
      {K::Center, {}, [](id w, ShellRuntimeTest&, fw::WindowId) { ns::window::set_frame_top_left_point(w, NSMakePoint(0, 1055)); },
       std::nullopt,
       [](const Seen& s) {
         // The arrange step moves the window's top-left to (0, 1055), flush against the left edge,
         // so centring has to move it; only the horizontal placement is checked.
         const NSRect f = frame_of(s.window);
         EXPECT_NEAR(f.origin.x, (1920 - f.size.width) / 2, 1);
       }},
      {K::RequestUserAttention, std::optional<fw::UserAttentionType>(fw::UserAttentionType::Critical),
       [](id, ShellRuntimeTest&, fw::WindowId) {
         // The arrange step makes one request, which is numbered 1. A request made after the
         // message is numbered 3, so the message made exactly one request in between.
         EXPECT_EQ(msg_send<NSInteger>(app(), objc::sel<"requestUserAttention:">(), NSUInteger{10}), 1);
       },
       std::nullopt,
       [](const Seen&) {
         // AppKit numbers the requests: the message made the second.
         EXPECT_EQ(msg_send<NSInteger>(app(), objc::sel<"requestUserAttention:">(), NSUInteger{10}), 3);
       }},
      {K::SetResizable, false, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_EQ(mask_of(s.window) & NSWindowStyleMaskResizable, 0u); }},
      {K::SetMaximizable, false, nullptr, std::nullopt,
       [](const Seen& s) {
         // Maximizable is switched off through the zoom button alone; the resizable bit must stay
         // set, as the next check shows.
         id zoom = ns::window::standard_window_button(s.window, NSWindowZoomButton);
         EXPECT_FALSE(msg_send<BOOL>(zoom, objc::sel<"isEnabled">()));
         EXPECT_NE(mask_of(s.window) & NSWindowStyleMaskResizable, 0u);
       }},
      {K::SetMinimizable, false, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_EQ(mask_of(s.window) & NSWindowStyleMaskMiniaturizable, 0u); }},
      {K::SetClosable, false, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_EQ(mask_of(s.window) & NSWindowStyleMaskClosable, 0u); }},
      {K::SetTitle, std::string("Renamed"), nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_EQ(ns::string::to_std(ns::window::title(s.window)), "Renamed"); }},
      {K::Maximize, {}, nullptr, std::nullopt, [](const Seen& s) { EXPECT_TRUE(ns::window::is_zoomed(s.window)); }},
      {K::Unmaximize, {}, [](id w, ShellRuntimeTest&, fw::WindowId) { ns::window::zoom(w, nil); }, std::nullopt,
       [](const Seen& s) { EXPECT_FALSE(ns::window::is_zoomed(s.window)); }},
      {K::Minimize, {}, show, std::nullopt, [](const Seen& s) { EXPECT_TRUE(ns::window::is_miniaturized(s.window)); }},
      {K::Unminimize, {},
       [](id w, ShellRuntimeTest&, fw::WindowId) {
         // The window is put on screen first and then minimized, giving Unminimize something to
         // undo.
         ns::window::order_front(w, nil);
         ns::window::miniaturize(w, nil);
       },
       std::nullopt, [](const Seen& s) { EXPECT_FALSE(ns::window::is_miniaturized(s.window)); }},
      {K::Show, {}, nullptr, std::nullopt,
       [](const Seen& s) {
         // Show must both reveal the window and make it key.
         EXPECT_TRUE(ns::window::is_visible(s.window));
         EXPECT_TRUE(ns::window::is_key_window(s.window));
       }},
      {K::Hide, {}, [](id w, ShellRuntimeTest&, fw::WindowId) { ns::window::make_key_and_order_front(w, nil); },
       std::nullopt, [](const Seen& s) { EXPECT_FALSE(ns::window::is_visible(s.window)); }},
      {K::SetDecorations, false, nullptr, std::nullopt,
       [](const Seen& s) {
         // Removing decorations drops the titled and closable bits but keeps the window resizable.
         EXPECT_EQ(mask_of(s.window) & (NSWindowStyleMaskTitled | NSWindowStyleMaskClosable), 0u);
         EXPECT_NE(mask_of(s.window) & NSWindowStyleMaskResizable, 0u);
       }},
      {K::SetShadow, false, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_FALSE(driver::window_record(s.window).has_shadow); }},
      {K::SetAlwaysOnBottom, true, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_EQ(ns::window::level(s.window), -1); }},
      {K::SetAlwaysOnTop, true, nullptr, std::nullopt, [](const Seen& s) { EXPECT_EQ(ns::window::level(s.window), 5); }},
      {K::SetVisibleOnAllWorkspaces, true, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_EQ(driver::window_record(s.window).collection_behavior & 1u, 1u); }},
      {K::SetContentProtected, true, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_EQ(driver::window_record(s.window).sharing_type, 0u); }},
      {K::SetSize, fw::Size{L{500, 400}}, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_TRUE(NSEqualSizes(content_of(s.window).size, NSMakeSize(500, 400))); }},
      {K::SetMinSize, std::optional<fw::Size>(L{300, 200}), nullptr, std::nullopt,
       [](const Seen& s) {
         // The minimum is stored as a frame size: the content minimum plus the difference between
         // frame and content heights. With a 28-point difference the stored minimum would be 300 x
         // 228.
         const NSRect f = frame_of(s.window), c = content_of(s.window);
         EXPECT_TRUE(NSEqualSizes(driver::window_record(s.window).min_size,
                                  NSMakeSize(300, 200 + f.size.height - c.size.height)));
       }},
      {K::SetMaxSize, std::optional<fw::Size>(L{900, 700}), nullptr, std::nullopt,
       [](const Seen& s) {
         const NSRect f = frame_of(s.window), c = content_of(s.window);
         EXPECT_TRUE(NSEqualSizes(driver::window_record(s.window).max_size,
                                  NSMakeSize(900, 700 + f.size.height - c.size.height)));
       }},
      {K::SetSizeConstraints, fw::SizeConstraints{300, std::nullopt, std::nullopt, 700}, nullptr, std::nullopt,
       [](const Seen& s) {
         const NSRect f = frame_of(s.window), c = content_of(s.window);
         const auto r = driver::window_record(s.window);
         // Only the minimum width and maximum height are given. The maximum height is stored as a
         // frame height, like SetMaxSize.
         EXPECT_EQ(r.min_size.width, 300);
         EXPECT_EQ(r.max_size.height, 700 + f.size.height - c.size.height);
       }},
      {K::SetPosition, fw::Position{P{120, 80}}, nullptr, std::nullopt,
       [](const Seen& s) {
         // Unlike a position given when a window is created, this command places the frame's
         // top-left: x 120, with the top edge 80 below the top of the main display, which is
         // AppKit y 1000.
         const NSRect f = frame_of(s.window);
         EXPECT_EQ(f.origin.x, 120);
         EXPECT_EQ(f.origin.y + f.size.height, kMainHeight - 80);
       }},
      {K::SetFullscreen, true, show, std::nullopt,
       [](const Seen& s) {
         // The clock is never advanced past the animation, so after settling the window is still
         // entering full screen.
         EXPECT_EQ(driver::full_screen_record(s.window).phase, driver::FullScreenPhase::Entering);
       }},
      {K::SetSimpleFullscreen, true, nullptr, std::nullopt,
       [](const Seen& s) {
         // Simple full screen stretches the frame over the whole main display, menu bar area
         // included, while the driver still records the window as windowed.
         EXPECT_TRUE(NSEqualRects(frame_of(s.window), NSMakeRect(0, 0, 1920, 1080)));
         EXPECT_EQ(ns::app::presentation_options(app()), 5u);
         EXPECT_EQ(driver::full_screen_record(s.window).phase, driver::FullScreenPhase::Windowed);
       }},
      {K::SetFocus, {}, show, std::nullopt,
       [](const Seen& s) {
         // Focusing makes the window key and activates the application exactly once.
         EXPECT_TRUE(ns::window::is_key_window(s.window));
         EXPECT_EQ(driver::application_record().activations, 1);
       }},
      {K::SetFocusable, false, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_FALSE(msg_send<BOOL>(s.window, objc::sel<"canBecomeKeyWindow">())); }},
      {K::RequestRedraw, {}, [](id, ShellRuntimeTest&, fw::WindowId) { driver::reset_stats(); }, std::nullopt,
       [](const Seen&) { EXPECT_EQ(driver::stats().wake_up_calls, 1); }},

      // Commands on cursor, dock, appearance and dragging.
      {K::SetCursorGrab, true,
       [](id, ShellRuntimeTest&, fw::WindowId) { (void)CGAssociateMouseAndMouseCursorPosition(1); }, std::nullopt,
       [](const Seen&) { EXPECT_FALSE(driver::mouse_associated()); }},
      {K::SetCursorVisible, false, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_FALSE(zorv::view_state(s.view).cursor_state->lock()->visible); }},
      {K::SetCursorIcon, std::string("text"), nullptr, std::nullopt,
       [](const Seen& s) {
         // The view's cursor state is shared and sits behind a lock; the icon name "text" maps to
         // the Text cursor.
         EXPECT_EQ(zorv::view_state(s.view).cursor_state->lock()->cursor, zorv::cursor_for_icon(zorv::CursorIcon::Text));
       }},
      {K::SetCursorPosition, fw::Position{P{10, 20}}, nullptr, std::nullopt,
       [](const Seen& s) {
         // From the content's top-left corner, taken in whole pixels.
         const NSRect c = content_of(s.window);
         // The offset counts from the content's top-left in whole pixels. A content rect at AppKit
         // x 560.4, y 240, height 600 gives top = round(1080 - 240 - 600) = 240, so the pointer is
         // expected at x 570 and AppKit y 1080 - 260 = 820.
         const double top = std::round(kMainHeight - c.origin.y - c.size.height);
         const NSPoint at = driver::mouse_location();  // AppKit's y upwards
         EXPECT_EQ(at.x, std::round(c.origin.x) + 10);
         EXPECT_EQ(at.y, kMainHeight - (top + 20));
       }},
      {K::SetIgnoreCursorEvents, true, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_TRUE(driver::full_screen_record(s.window).ignores_mouse_events); }},
      {K::SetBadgeCount, std::optional<std::int64_t>(7), nullptr, std::nullopt,
       [](const Seen&) { EXPECT_EQ(badge(), std::optional<std::string>("7")); }},
      {K::SetBadgeLabel, std::optional<std::string>("new"), nullptr, std::nullopt,
       [](const Seen&) { EXPECT_EQ(badge(), std::optional<std::string>("new")); }},
      {K::SetProgressBar, fw::ProgressBarState{fw::ProgressBarStatus::Normal, 40}, nullptr, std::nullopt,
       [](const Seen&) {
         // The progress bar lives in the dock tile's content view; exactly one progress indicator,
         // showing 40, is expected among its subviews.
         id content = ns::dock_tile::content_view(ns::app::dock_tile(app()));
         ASSERT_NE(content, nil);
         std::vector<double> values;
         ns::array::for_each(ns::view::subviews(content), [&values](id v) {
           if (ns::object::is_kind_of_class(v, objc::cls<"NSProgressIndicator">())) {
             values.push_back(ns::progress_indicator::double_value(v));
           }
         });
         EXPECT_EQ(values, std::vector<double>{40});
       }},
      {K::SetTitleBarStyle, fw::TitleBarStyle::Transparent, nullptr, std::nullopt,
       [](const Seen& s) {
         // A transparent title bar is set without turning on the full-size content view bit.
         EXPECT_TRUE(driver::window_record(s.window).titlebar_appears_transparent);
         EXPECT_EQ(mask_of(s.window) & NSWindowStyleMaskFullSizeContentView, 0u);
       }},
      {K::SetTrafficLightPosition, fw::Position{P{12, 16}}, nullptr, std::nullopt,
       [](const Seen& s) {
         // The traffic-light offset is kept on the view's state exactly as given, in logical
         // points.
         EXPECT_EQ(zorv::view_state(s.view).traffic_light_inset, (zorv::LogicalPosition<double>{12, 16}));
       }},
      {K::SetTheme, std::optional<fw::Theme>(fw::Theme::Dark), nullptr, std::nullopt,
       [](const Seen&) {
         id appearance = ns::app::appearance(app());
         ASSERT_NE(appearance, nil);
         EXPECT_TRUE(ns::string::is_equal_to_string(ns::appearance::name(appearance), NSAppearanceNameDarkAqua));
       }},
      {K::SetBackgroundColor, std::optional<fw::Color>(fw::Color{255, 0, 51, 255}), nullptr, std::nullopt,
       [](const Seen& s) {
         // Each component is divided by 255, so 51 becomes 0.2 and 255 becomes 1.0.
         const auto c = driver::color_info(driver::window_record(s.window).background_color);
         EXPECT_EQ(c.red, 1.0);
         EXPECT_EQ(c.green, 0.0);
         EXPECT_EQ(c.blue, 0.2);
         EXPECT_EQ(c.alpha, 1.0);
       }},
      {K::DragWindow, {}, nullptr, std::nullopt,
       [](const Seen& s) { EXPECT_EQ(driver::window_record(s.window).window_drags, 1); }},

      // Kinds without an operation of the window: AppKit is left as it was.
      {K::SetIcon, {}, nullptr, std::nullopt, nullptr},
      {K::SetOverlayIcon, {}, nullptr, std::nullopt, nullptr},
      {K::SetSkipTaskbar, true, nullptr, std::nullopt, nullptr},
      {K::ResizeDragWindow, std::string("east"), nullptr, std::nullopt, nullptr},
      {K::AddEventListener, {}, nullptr, std::nullopt, nullptr},
      {K::SetEnabled, false, nullptr, std::nullopt, nullptr},
  };
}

// Each row runs as its own test on a fresh fixture, so no row sees windows, displays or settings
// left by another.
class WindowMessageEffect : public ShellRuntimeTest, public ::testing::WithParamInterface<MessageRow> {};

// A fresh window with a title bar above its content, hidden, for each kind:
// the message runs, the main queue runs what it posted, and AppKit shows the
// effect the kind has (a query answers from AppKit).
TEST_P(WindowMessageEffect, EachKindHasItsAppKitEffect) {
  const MessageRow& row = GetParam();
  // A visible title bar puts the content below it, which the position and size rows depend on.
  const fw::WindowId wid = make("w", fw::TitleBarStyle::Visible);
  Seen seen;
  // The window is found through the view behind the handle, the same way other tests reach AppKit.
  seen.view = reinterpret_cast<id>(static_cast<std::uintptr_t>(std::get<std::uint64_t>(*ask(wid, K::WindowHandle))));
  seen.window = ns::view::window(seen.view);
  ASSERT_NE(seen.window, nil);
  // Settles any work left from creating the window, so later pending-queue counts cover only the
  // message under test.
  driver::run_until_idle();
  // For boolean queries, the answer before setup is checked, proving that the setup is what
  // changes it.
  if (row.initially) {
    EXPECT_EQ(std::get<bool>(*ask(wid, row.kind, row.args)), *row.initially) << "before";
  }
  if (row.arrange) row.arrange(seen.window, *this, wid);
  // Lets any runtime work the setup posted run before the description is taken.
  driver::run_until_idle();
  // The description is taken after setup, so rows without a check are compared only against the
  // message's own effect.
  const nlohmann::json before = describe("w");
  // Queries go through ask and keep their answer; every other kind is sent as a command.
  if (fw::is_query(row.kind)) {
    seen.answer = ask(wid, row.kind, row.args);
  } else {
    tell(wid, row.kind, row.args);
  }
  // Checked before the queue runs, so anything the message posted still counts as pending.
  if (!row.check) {
    EXPECT_EQ(driver::pending_main_queue_items(), 0u) << "a kind without an effect posts nothing";
  }
  driver::run_until_idle();
  if (row.check) {
    row.check(seen);
  } else {
    // Kinds without an effect must leave the runtime's description exactly as it was.
    EXPECT_EQ(describe("w"), before);
  }
}

// Test names come from kind names, so a kind listed twice would produce clashing names; the test
// below also rejects duplicates.
INSTANTIATE_TEST_SUITE_P(EveryKind, WindowMessageEffect, ::testing::ValuesIn(message_rows()),
                         [](const ::testing::TestParamInfo<MessageRow>& info) {
                           return std::string(fw::to_string(info.param.kind));
                         });

// Makes sure the table lists each kind at most once and leaves out none but Close and Destroy.
TEST(WindowMessageKinds, EveryKindHasARowButTheFrameworksOwn) {
  std::set<K> covered;
  // insert reports false for a kind already seen, which marks a duplicate row.
  for (const auto& row : message_rows()) EXPECT_TRUE(covered.insert(row.kind).second) << fw::to_string(row.kind);
  // Walks the integers 0 through K::Destroy and casts each one back to a kind.
  for (int k = 0; k <= static_cast<int>(K::Destroy); ++k) {
    const auto kind = static_cast<K>(k);
    if (kind == K::Close || kind == K::Destroy) continue;
    EXPECT_TRUE(covered.count(kind)) << fw::to_string(kind);
  }
}

// Closing and destroying are the framework's before a message reaches the runtime.
TEST_F(ShellRuntimeTest, CloseAndDestroyReachingTheHandlerStop) {
  const fw::WindowId id = make("main");
  // Each kind should throw util::Panic instead of being handled; reaching the next line means it
  // was handled.
  for (const K kind : {K::Close, K::Destroy}) {
    try {
      tell(id, kind);
      ADD_FAILURE() << fw::to_string(kind) << " was handled";
    } catch (const util::Panic& e) {
      // The panic text names the message kind and the main thread.
      EXPECT_EQ(e.what(), "cannot handle `WindowMessage::" + std::string(fw::to_string(kind)) + "` on the main thread");
    }
  }
  // Neither message removed or showed the window: it still answers, and is still hidden.
  EXPECT_EQ(std::get<bool>(*ask(id, K::IsVisible)), false);  // still there
}

}  // namespace
