// What the window shell hands to the runtime's event callback, and the
// loop's own control and queue types.
//
// Events are moved by value into the queue and out at delivery. The one
// reference inside them is `ScaleFactorChanged::new_inner_size`, which the
// callback may change and the loop reads back after the call.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorv/input.hpp"
#include "zorv/objc_ref.hpp"
#include "zorv/sync.hpp"
#include "util/url.hpp"

namespace zorv {

// ---------------------------------------------------------------------------
// Instant: a reading of the monotonic clock that stands still while the
// system sleeps, as (seconds, nanoseconds).

struct Instant {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static Instant now();  // event_loop.cpp: the platform's uptime clock
  static Instant from_nanos(std::uint64_t ns) {
    return Instant{ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)};
  }
  std::uint64_t as_nanos() const { return secs * 1'000'000'000u + nanos; }

  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
  friend Instant operator+(Instant a, std::chrono::nanoseconds d) {
    return from_nanos(a.as_nanos() + static_cast<std::uint64_t>(d.count()));
  }
  // Saturates at zero when b is later than a.
  friend std::chrono::nanoseconds operator-(Instant a, Instant b) {
    return a <= b ? std::chrono::nanoseconds(0)
                  : std::chrono::nanoseconds(static_cast<std::int64_t>(a.as_nanos() - b.as_nanos()));
  }
};

std::ostream& operator<<(std::ostream& out, const Instant& value);

// ---------------------------------------------------------------------------
// Small values.

// Identity of a native window (the address of its NSWindow object).
struct WindowId {
  std::uintptr_t value = 0;
  static WindowId from_object(const void* ns_window) { return WindowId{reinterpret_cast<std::uintptr_t>(ns_window)}; }
  friend constexpr bool operator==(WindowId, WindowId) = default;
};

// Every event of this shell carries the same device id.
struct DeviceId {
  static constexpr DeviceId dummy() { return DeviceId{}; }
  friend constexpr bool operator==(DeviceId, DeviceId) = default;
};

enum class Theme : std::uint8_t { Light, Dark };

struct NotSupportedError {
  friend constexpr bool operator==(NotSupportedError, NotSupportedError) = default;
};

std::ostream& operator<<(std::ostream& out, WindowId value);
std::ostream& operator<<(std::ostream& out, DeviceId value);
std::ostream& operator<<(std::ostream& out, Theme value);
std::ostream& operator<<(std::ostream& out, NotSupportedError value);

// ---------------------------------------------------------------------------
// StartCause: why a batch of events starts.

struct StartCause {
  struct ResumeTimeReached {
    Instant start;
    Instant requested_resume;
    friend bool operator==(const ResumeTimeReached&, const ResumeTimeReached&) = default;
  };
  struct WaitCancelled {
    Instant start;
    std::optional<Instant> requested_resume;
    friend bool operator==(const WaitCancelled&, const WaitCancelled&) = default;
  };
  struct Poll {
    friend bool operator==(const Poll&, const Poll&) = default;
  };
  struct Init {
    friend bool operator==(const Init&, const Init&) = default;
  };

  std::variant<ResumeTimeReached, WaitCancelled, Poll, Init> value;

  StartCause(ResumeTimeReached v) : value(v) {}  // NOLINT: implicit by design
  StartCause(WaitCancelled v) : value(v) {}      // NOLINT
  StartCause(Poll v) : value(v) {}               // NOLINT
  StartCause(Init v) : value(v) {}               // NOLINT
  friend bool operator==(const StartCause&, const StartCause&) = default;
};

std::ostream& operator<<(std::ostream& out, const StartCause& value);

// ---------------------------------------------------------------------------
// WindowEvent: per-window events.

struct Touch {
  struct Calibrated {
    double force = 0;
    double max_possible_force = 0;
    std::optional<double> altitude_angle;
    friend bool operator==(const Calibrated&, const Calibrated&) = default;
  };
  struct Normalized {
    double value = 0;
    friend bool operator==(const Normalized&, const Normalized&) = default;
  };
  using Force = std::variant<Calibrated, Normalized>;

  DeviceId device_id;
  TouchPhase phase = TouchPhase::Started;
  PhysicalPosition<double> location;
  std::optional<Force> force;
  std::uint64_t id = 0;
  friend bool operator==(const Touch&, const Touch&) = default;
};

std::ostream& operator<<(std::ostream& out, const Touch& value);

struct WindowEvent {
  struct Resized {
    PhysicalSize<std::uint32_t> size;
    friend bool operator==(const Resized&, const Resized&) = default;
  };
  struct Moved {
    PhysicalPosition<std::int32_t> position;
    friend bool operator==(const Moved&, const Moved&) = default;
  };
  struct CloseRequested {
    friend bool operator==(const CloseRequested&, const CloseRequested&) = default;
  };
  struct Destroyed {
    friend bool operator==(const Destroyed&, const Destroyed&) = default;
  };
  struct DroppedFile {
    std::filesystem::path path;
    friend bool operator==(const DroppedFile&, const DroppedFile&) = default;
  };
  struct HoveredFile {
    std::filesystem::path path;
    friend bool operator==(const HoveredFile&, const HoveredFile&) = default;
  };
  struct HoveredFileCancelled {
    friend bool operator==(const HoveredFileCancelled&, const HoveredFileCancelled&) = default;
  };
  struct ReceivedImeText {
    std::string text;
    friend bool operator==(const ReceivedImeText&, const ReceivedImeText&) = default;
  };
  struct Focused {
    bool focused = false;
    friend bool operator==(const Focused&, const Focused&) = default;
  };
  struct KeyboardInput {
    DeviceId device_id;
    KeyEvent event;
    bool is_synthetic = false;
    friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
  };
  struct ModifiersChanged {
    ModifiersState modifiers;
    friend bool operator==(const ModifiersChanged&, const ModifiersChanged&) = default;
  };
  struct CursorMoved {
    DeviceId device_id;
    PhysicalPosition<double> position;
    ModifiersState modifiers;
    friend bool operator==(const CursorMoved&, const CursorMoved&) = default;
  };
  struct CursorEntered {
    DeviceId device_id;
    friend bool operator==(const CursorEntered&, const CursorEntered&) = default;
  };
  struct CursorLeft {
    DeviceId device_id;
    friend bool operator==(const CursorLeft&, const CursorLeft&) = default;
  };
  struct MouseWheel {
    DeviceId device_id;
    MouseScrollDelta delta = MouseScrollDelta::LineDelta{};
    TouchPhase phase = TouchPhase::Moved;
    ModifiersState modifiers;
    friend bool operator==(const MouseWheel&, const MouseWheel&) = default;
  };
  struct MouseInput {
    DeviceId device_id;
    ElementState state = ElementState::Pressed;
    MouseButton button = MouseButton::Left();
    ModifiersState modifiers;
    friend bool operator==(const MouseInput&, const MouseInput&) = default;
  };
  struct TouchpadPressure {
    DeviceId device_id;
    float pressure = 0;
    std::int64_t stage = 0;
    friend bool operator==(const TouchpadPressure&, const TouchpadPressure&) = default;
  };
  struct AxisMotion {
    DeviceId device_id;
    std::uint32_t axis = 0;
    double value = 0;
    friend bool operator==(const AxisMotion&, const AxisMotion&) = default;
  };
  struct TouchEvent {
    Touch touch;
    friend bool operator==(const TouchEvent&, const TouchEvent&) = default;
  };
  // The callback may change *new_inner_size; the loop reads it back after
  // the call. Equal when scale and pointed-to sizes are equal.
  struct ScaleFactorChanged {
    double scale_factor = 1;
    PhysicalSize<std::uint32_t>* new_inner_size = nullptr;
    friend bool operator==(const ScaleFactorChanged& a, const ScaleFactorChanged& b) {
      if (a.scale_factor != b.scale_factor) return false;
      if (a.new_inner_size == nullptr || b.new_inner_size == nullptr) return a.new_inner_size == b.new_inner_size;
      return *a.new_inner_size == *b.new_inner_size;
    }
  };
  struct ThemeChanged {
    Theme theme = Theme::Light;
    friend bool operator==(const ThemeChanged&, const ThemeChanged&) = default;
  };
  struct DecorationsClick {
    friend bool operator==(const DecorationsClick&, const DecorationsClick&) = default;
  };

  // `TouchEvent` is the `Touch` variant; it is renamed only because the
  // record type it carries has that name.
  using Value = std::variant<Resized, Moved, CloseRequested, Destroyed, DroppedFile, HoveredFile,
                             HoveredFileCancelled, ReceivedImeText, Focused, KeyboardInput, ModifiersChanged,
                             CursorMoved, CursorEntered, CursorLeft, MouseWheel, MouseInput, TouchpadPressure,
                             AxisMotion, TouchEvent, ScaleFactorChanged, ThemeChanged, DecorationsClick>;
  Value value;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  WindowEvent(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design
  friend bool operator==(const WindowEvent&, const WindowEvent&) = default;
};

std::ostream& operator<<(std::ostream& out, const WindowEvent& value);

// ---------------------------------------------------------------------------
// DeviceEvent: events not tied to a window.

struct DeviceEvent {
  struct Added {
    friend bool operator==(const Added&, const Added&) = default;
  };
  struct Removed {
    friend bool operator==(const Removed&, const Removed&) = default;
  };
  struct MouseMotion {
    std::pair<double, double> delta;
    friend bool operator==(const MouseMotion&, const MouseMotion&) = default;
  };
  struct MouseWheel {
    MouseScrollDelta delta = MouseScrollDelta::LineDelta{};
    friend bool operator==(const MouseWheel&, const MouseWheel&) = default;
  };
  struct Motion {
    std::uint32_t axis = 0;
    double value = 0;
    friend bool operator==(const Motion&, const Motion&) = default;
  };
  struct Button {
    std::uint32_t button = 0;
    ElementState state = ElementState::Pressed;
    friend bool operator==(const Button&, const Button&) = default;
  };
  struct Key {
    RawKeyEvent event;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Text {
    char32_t codepoint = 0;
    friend bool operator==(const Text&, const Text&) = default;
  };

  using Value = std::variant<Added, Removed, MouseMotion, MouseWheel, Motion, Button, Key, Text>;
  Value value;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  DeviceEvent(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design
  friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

std::ostream& operator<<(std::ostream& out, const DeviceEvent& value);

// ---------------------------------------------------------------------------
// Event<T>: one item for the runtime's callback; T is the runtime's user-event
// type. The variants other than UserEvent do not depend on T, so they live in
// a common base and move unchanged between instances (map_nonuser_event).

struct EventVariants {
  struct NewEvents {
    StartCause cause;
    friend bool operator==(const NewEvents&, const NewEvents&) = default;
  };
  struct WindowEvent {
    WindowId window_id;
    zorv::WindowEvent event;
    friend bool operator==(const WindowEvent&, const WindowEvent&) = default;
  };
  struct DeviceEvent {
    DeviceId device_id;
    zorv::DeviceEvent event;
    friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
  };
  struct Suspended {
    friend bool operator==(const Suspended&, const Suspended&) = default;
  };
  struct Resumed {
    friend bool operator==(const Resumed&, const Resumed&) = default;
  };
  struct MainEventsCleared {
    friend bool operator==(const MainEventsCleared&, const MainEventsCleared&) = default;
  };
  struct RedrawRequested {
    WindowId window_id;
    friend bool operator==(const RedrawRequested&, const RedrawRequested&) = default;
  };
  struct RedrawEventsCleared {
    friend bool operator==(const RedrawEventsCleared&, const RedrawEventsCleared&) = default;
  };
  struct LoopDestroyed {
    friend bool operator==(const LoopDestroyed&, const LoopDestroyed&) = default;
  };
  struct Opened {
    std::vector<util::Url> urls;
    friend bool operator==(const Opened&, const Opened&) = default;
  };
  struct Reopen {
    bool has_visible_windows = false;
    friend bool operator==(const Reopen&, const Reopen&) = default;
  };
};

std::ostream& operator<<(std::ostream& out, const EventVariants::NewEvents& v);
std::ostream& operator<<(std::ostream& out, const EventVariants::WindowEvent& v);
std::ostream& operator<<(std::ostream& out, const EventVariants::DeviceEvent& v);
std::ostream& operator<<(std::ostream& out, const EventVariants::Suspended& v);
std::ostream& operator<<(std::ostream& out, const EventVariants::Resumed& v);
std::ostream& operator<<(std::ostream& out, const EventVariants::MainEventsCleared& v);
std::ostream& operator<<(std::ostream& out, const EventVariants::RedrawRequested& v);
std::ostream& operator<<(std::ostream& out, const EventVariants::RedrawEventsCleared& v);
std::ostream& operator<<(std::ostream& out, const EventVariants::LoopDestroyed& v);
std::ostream& operator<<(std::ostream& out, const EventVariants::Opened& v);
std::ostream& operator<<(std::ostream& out, const EventVariants::Reopen& v);

template <class T>
struct Event : EventVariants {
  struct UserEvent {
    T event;
    friend bool operator==(const UserEvent& a, const UserEvent& b)
      requires std::equality_comparable<T>
    {
      return a.event == b.event;
    }
  };

  using Value = std::variant<NewEvents, WindowEvent, DeviceEvent, UserEvent, Suspended, Resumed, MainEventsCleared,
                             RedrawRequested, RedrawEventsCleared, LoopDestroyed, Opened, Reopen>;
  Value value;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  Event(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  bool is_user_event() const { return std::holds_alternative<UserEvent>(value); }

  // Moves a non-user event into another instance of the type, keeping variant
  // and payload. A user event has no counterpart there: never call it on one.
  template <class U>
  Event<U> map_nonuser_event() && {
    return std::visit(
        [](auto&& v) -> Event<U> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, UserEvent>) {
            panic("map_nonuser_event called on a UserEvent");
          } else {
            return Event<U>(std::move(v));
          }
        },
        std::move(value));
  }

  friend bool operator==(const Event& a, const Event& b)
    requires std::equality_comparable<T>
  {
    return a.value == b.value;
  }
};

template <class T>
std::ostream& operator<<(std::ostream& out, const Event<T>& event) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, typename Event<T>::UserEvent>) {
          if constexpr (requires(std::ostream& o, const T& t) { o << t; }) {
            out << "UserEvent(" << v.event << ')';
          } else {
            out << "UserEvent(..)";
          }
        } else {
          out << v;
        }
      },
      event.value);
  return out;
}

// The user-event type of events that can never be user events: the ones the
// shell queues itself. It cannot be constructed.
struct Never {
  Never() = delete;
  friend bool operator==(const Never&, const Never&) = default;
};
inline std::ostream& operator<<(std::ostream& out, const Never&) { return out; }

using StaticEvent = Event<Never>;

// ---------------------------------------------------------------------------
// ControlFlow: what the loop does after a batch; written by the callback.

struct ControlFlow {
  struct Poll {
    friend bool operator==(const Poll&, const Poll&) = default;
  };
  struct Wait {
    friend bool operator==(const Wait&, const Wait&) = default;
  };
  struct WaitUntil {
    Instant instant;
    friend bool operator==(const WaitUntil&, const WaitUntil&) = default;
  };
  struct ExitWithCode {
    std::int32_t code = 0;
    friend bool operator==(const ExitWithCode&, const ExitWithCode&) = default;
  };

  std::variant<Poll, Wait, WaitUntil, ExitWithCode> value;

  ControlFlow() : value(Poll{}) {}
  ControlFlow(Poll v) : value(v) {}          // NOLINT: implicit by design
  ControlFlow(Wait v) : value(v) {}          // NOLINT
  ControlFlow(WaitUntil v) : value(v) {}     // NOLINT
  ControlFlow(ExitWithCode v) : value(v) {}  // NOLINT

  bool is_exit() const { return std::holds_alternative<ExitWithCode>(value); }
  std::optional<std::int32_t> exit_code() const {
    if (const auto* e = std::get_if<ExitWithCode>(&value)) return e->code;
    return std::nullopt;
  }

  friend bool operator==(const ControlFlow&, const ControlFlow&) = default;
};

std::ostream& operator<<(std::ostream& out, const ControlFlow& value);

// ---------------------------------------------------------------------------
// Pending queue items.

// A scale-factor change waiting for delivery; the size it carries becomes
// the mutable size of `ScaleFactorChanged` only at delivery.
struct DpiChangedProxy {
  ObjcRef ns_window;  // retained; released after delivery or when dropped
  LogicalSize<double> suggested_size;
  double scale_factor = 1;
};

std::ostream& operator<<(std::ostream& out, const DpiChangedProxy& value);

struct QueuedEvent {
  struct StaticEvent {
    zorv::StaticEvent event;
  };
  struct EventProxy {
    DpiChangedProxy proxy;
  };

  std::variant<StaticEvent, EventProxy> value;

  QueuedEvent(StaticEvent v) : value(std::move(v)) {}  // NOLINT: implicit by design
  QueuedEvent(EventProxy v) : value(std::move(v)) {}   // NOLINT
  // Wraps a ready event (or any variant of one).
  template <class V>
    requires std::is_constructible_v<zorv::StaticEvent, V&&>
  QueuedEvent(V&& event) : value(StaticEvent{zorv::StaticEvent(std::forward<V>(event))}) {}  // NOLINT
};

std::ostream& operator<<(std::ostream& out, const QueuedEvent& value);
std::ostream& operator<<(std::ostream& out, const std::deque<QueuedEvent>& value);

}  // namespace zorv
