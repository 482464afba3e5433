/*
 * Tests the event types. ControlFlow defaults to Poll and compares both the variant and its
 * payload. Instant orders by seconds, then nanoseconds, and its subtraction stops at zero.
 * debug_string renders queued events, queues and app events in a fixed text form.
 * map_nonuser_event turns a StaticEvent into Event<Payload> with the same alternative and text,
 * and throws Panic for a user event.
 */
#include "zorv/event.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace zorv {
namespace {

// A user event type: equality lets EXPECT_EQ compare it, and the stream operator's format is the
// "Payload(A)" text that debug_string shows for a UserEvent.
struct Payload {
  std::string text;
  friend bool operator==(const Payload&, const Payload&) = default;
};
std::ostream& operator<<(std::ostream& out, const Payload& p) { return out << "Payload(" << p.text << ')'; }

using AppEvent = Event<Payload>;

TEST(ControlFlow, StartsAsPollAndComparesVariantWithPayload) {
  EXPECT_EQ(ControlFlow(), ControlFlow(ControlFlow::Poll{}));
  const Instant t{10, 5};
  struct Case {
    ControlFlow a;
    ControlFlow b;
    bool equal;
  };
  // Events of the same variant differ when their payloads differ, and different variants never
  // match: ExitWithCode{0} is still not Poll.
  const Case cases[] = {
      {ControlFlow::Poll{}, ControlFlow::Wait{}, false},
      {ControlFlow::WaitUntil{t}, ControlFlow::WaitUntil{t}, true},
      {ControlFlow::WaitUntil{t}, ControlFlow::WaitUntil{Instant{10, 6}}, false},
      {ControlFlow::ExitWithCode{3}, ControlFlow::ExitWithCode{3}, true},
      {ControlFlow::ExitWithCode{3}, ControlFlow::ExitWithCode{-3}, false},
      {ControlFlow::ExitWithCode{0}, ControlFlow::Poll{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
  EXPECT_EQ(ControlFlow(ControlFlow::ExitWithCode{3}).exit_code(), 3);
  // Only ExitWithCode yields a code; every other variant gives nullopt.
  EXPECT_EQ(ControlFlow(ControlFlow::Wait{}).exit_code(), std::nullopt);
}

TEST(Instant, OrdersBySecondsThenNanosecondsAndSubtractsWithoutWrapping) {
  EXPECT_LT((Instant{1, 999'999'999}), (Instant{2, 0}));
  EXPECT_LT((Instant{2, 0}), (Instant{2, 1}));
  // Nanoseconds carry into seconds: 999'999'999 + 2 = 1'000'000'001, so the result is {2, 1}.
  EXPECT_EQ((Instant{1, 999'999'999}) + std::chrono::nanoseconds(2), (Instant{2, 1}));
  // 3.0 s minus 1.5 s gives 1'500'000'000 ns, borrowing a second for the nanoseconds.
  EXPECT_EQ((Instant{3, 0}) - (Instant{1, 500'000'000}), std::chrono::nanoseconds(1'500'000'000));
  // An earlier instant minus a later one gives zero instead of a negative or wrapped duration.
  EXPECT_EQ((Instant{1, 0}) - (Instant{3, 0}), std::chrono::nanoseconds(0));
}

TEST(QueuedEvent, DiagnosticTextNamesTheVariant) {
  QueuedEvent ready = StaticEvent::MainEventsCleared{};
  EXPECT_EQ(debug_string(ready), "StaticEvent(MainEventsCleared)");

  QueuedEvent window = StaticEvent::WindowEvent{WindowId{0x10}, WindowEvent::Focused{true}};
  EXPECT_EQ(debug_string(window), "StaticEvent(WindowEvent { window_id: WindowId(0x10), event: Focused(true) })");

  QueuedEvent proxy = QueuedEvent::EventProxy{DpiChangedProxy{ObjcRef(), LogicalSize<double>{400, 300}, 2.0}};
  EXPECT_EQ(debug_string(proxy),
            "EventProxy(DpiChangedProxy { ns_window: 0, suggested_size: LogicalSize { width: 400, height: 300 }, "
            "scale_factor: 2 })");

  // A deque is printed as a bracketed, comma-separated list of its elements.
  std::deque<QueuedEvent> queue;
  queue.push_back(StaticEvent::RedrawEventsCleared{});
  queue.push_back(StaticEvent::NewEvents{StartCause::Init{}});
  EXPECT_EQ(debug_string(queue), "[StaticEvent(RedrawEventsCleared), StaticEvent(NewEvents(Init))]");
}

TEST(Event, MapNonuserEventKeepsVariantAndPayload) {
  KeyEvent key;
  key.physical_key = KeyCode::KeyQ;
  key.logical_key = Key::Character("q");
  key.text = "q";
  const StaticEvent::WindowEvent keyboard{WindowId{7}, WindowEvent::KeyboardInput{DeviceId{}, key, true}};
  const StaticEvent::Opened opened{{*util::parse_url("ostrel://open?path=%2Fa")}};
  const StaticEvent::NewEvents resumed{StartCause::ResumeTimeReached{Instant{1, 2}, Instant{1, 1}}};

  // Covers variants with payloads (keyboard, URLs, timestamps, device button) and the same
  // variants empty or payload-free, so mapping is checked on both.
  const StaticEvent originals[] = {
      keyboard,
      opened,
      resumed,
      StaticEvent::Opened{},
      StaticEvent::Reopen{true},
      StaticEvent::DeviceEvent{DeviceId{}, DeviceEvent::Button{3, ElementState::Released}},
      StaticEvent::LoopDestroyed{},
  };
  for (const auto& original : originals) {
    // map_nonuser_event is called on an rvalue, so a copy is consumed and the original stays for
    // comparison.
    StaticEvent copy = original;
    AppEvent mapped = std::move(copy).map_nonuser_event<Payload>();
    EXPECT_EQ(debug_string(mapped), debug_string(original));
    // The mapped event must sit at the same variant index as the original, not just print the
    // same.
    EXPECT_EQ(mapped.value.index(), original.value.index());
    EXPECT_FALSE(mapped.is_user_event());
  }
  AppEvent back = StaticEvent(keyboard).map_nonuser_event<Payload>();
  // The mapped window event compares equal to the original one, so its whole payload survived the
  // mapping.
  EXPECT_EQ(std::get<AppEvent::WindowEvent>(back.value), keyboard);

  AppEvent user = AppEvent::UserEvent{Payload{"x"}};
  EXPECT_TRUE(user.is_user_event());
  // A user event has no non-user counterpart, so mapping it throws Panic.
  EXPECT_THROW(std::move(user).map_nonuser_event<int>(), Panic);
}

TEST(Event, OpenedMayCarryNoUrls) {
  AppEvent opened = AppEvent::Opened{};
  EXPECT_EQ(debug_string(opened), "Opened { urls: [] }");
  AppEvent one = AppEvent::Opened{{*util::parse_url("ostrel://open?path=/x")}};
  EXPECT_EQ(debug_string(one), "Opened { urls: [\"ostrel://open?path=/x\"] }");
}

TEST(Event, ScaleFactorChangedLetsTheCallbackChangeTheSize) {
  PhysicalSize<std::uint32_t> size{800, 600};
  // The event stores a pointer to size, so a write through it changes the caller's variable, and
  // debug_string reads through the pointer and shows 1000x700.
  AppEvent event = AppEvent::WindowEvent{WindowId{1}, WindowEvent::ScaleFactorChanged{2.0, &size}};
  // What a callback does: write through the reference it was given.
  auto& changed = std::get<WindowEvent::ScaleFactorChanged>(std::get<AppEvent::WindowEvent>(event.value).event.value);
  *changed.new_inner_size = PhysicalSize<std::uint32_t>{1000, 700};
  EXPECT_EQ(size, (PhysicalSize<std::uint32_t>{1000, 700}));
  EXPECT_EQ(debug_string(event),
            "WindowEvent { window_id: WindowId(0x1), event: ScaleFactorChanged { scale_factor: 2, new_inner_size: "
            "PhysicalSize { width: 1000, height: 700 } } }");
}

TEST(Event, DiagnosticsOfLoopEvents) {
  struct Case {
    AppEvent event;
    std::string text;
  };
  // An absent requested_resume prints as None, and a window id prints in hex with a 0x prefix.
  const Case cases[] = {
      {AppEvent::NewEvents{StartCause::WaitCancelled{Instant{5, 0}, std::nullopt}},
       "NewEvents(WaitCancelled { start: Instant { secs: 5, nanos: 0 }, requested_resume: None })"},
      {AppEvent::NewEvents{StartCause::Poll{}}, "NewEvents(Poll)"},
      {AppEvent::UserEvent{Payload{"A"}}, "UserEvent(Payload(A))"},
      {AppEvent::RedrawRequested{WindowId{0xab}}, "RedrawRequested(WindowId(0xab))"},
      {AppEvent::DeviceEvent{DeviceId{}, DeviceEvent::MouseMotion{{3, 0}}},
       "DeviceEvent { device_id: DeviceId, event: MouseMotion { delta: (3, 0) } }"},
      {AppEvent::Reopen{false}, "Reopen { has_visible_windows: false }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.event), c.text);
}

}  // namespace
}  // namespace zorv
