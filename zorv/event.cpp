/*
 * Prints the event loop's values to a std::ostream in a struct-like text form: a variant name,
 * then its fields as "name: value" inside braces, optional values as Some(...) or None, and
 * strings and paths quoted. Each type that holds a std::variant is printed by std::visit over an
 * Overloaded set of lambdas, one per alternative. Nested values go through the other overloads
 * here, for example Instant inside StartCause, or WindowEvent inside EventVariants::WindowEvent.
 * Hexadecimal output is switched back to decimal before each operator returns.
 */
#include "zorv/event.hpp"

#include <iomanip>

namespace zorv {

namespace {

// Inherits the call operator of each lambda, so one object handles every alternative of a variant.
// std::visit fails to compile if any alternative has no matching lambda, so a new alternative
// needs a case in the matching printer below.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// The deduction guide lets Overloaded{lambda, ...} deduce its base classes from the lambdas given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Spelled out as text, because a bool streams as 1 or 0 unless boolalpha is set.
const char* boolean(bool b) { return b ? "true" : "false"; }

// std::quoted wraps the path in double quotes and escapes any quote or backslash inside it. For
// example, the path say "hi".txt prints as "say \"hi\".txt".
void print_path(std::ostream& out, const std::filesystem::path& path) { out << std::quoted(path.string()); }

}  // namespace

// Prints the stored seconds and nanoseconds as they are, with no conversion or normalisation.
std::ostream& operator<<(std::ostream& out, const Instant& value) {
  return out << "Instant { secs: " << value.secs << ", nanos: " << value.nanos << " }";
}

std::ostream& operator<<(std::ostream& out, WindowId value) {
  // Only the identifier is in hexadecimal; std::dec restores decimal afterwards. So 255 prints as
  // WindowId(0xff), and later numbers on the stream print in decimal even if the stream used
  // another base before.
  return out << "WindowId(0x" << std::hex << value.value << std::dec << ')';
}
std::ostream& operator<<(std::ostream& out, DeviceId) { return out << "DeviceId"; }
// Any value other than Light prints as Dark.
std::ostream& operator<<(std::ostream& out, Theme value) { return out << (value == Theme::Light ? "Light" : "Dark"); }
std::ostream& operator<<(std::ostream& out, NotSupportedError) { return out << "NotSupportedError"; }

// Each cause prints its own name; only the two wait-related causes carry start times.
std::ostream& operator<<(std::ostream& out, const StartCause& value) {
  std::visit(Overloaded{
                 [&](const StartCause::ResumeTimeReached& v) {
                   out << "ResumeTimeReached { start: " << v.start << ", requested_resume: " << v.requested_resume
                       << " }";
                 },
                 [&](const StartCause::WaitCancelled& v) {
                   out << "WaitCancelled { start: " << v.start << ", requested_resume: ";
                   // requested_resume is optional for WaitCancelled, unlike ResumeTimeReached,
                   // where it is always present and printed bare.
                   if (v.requested_resume) {
                     out << "Some(" << *v.requested_resume << ')';
                   } else {
                     out << "None";
                   }
                   out << " }";
                 },
                 [&](const StartCause::Poll&) { out << "Poll"; },
                 [&](const StartCause::Init&) { out << "Init"; },
             },
             value.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Touch& value) {
  out << "Touch { device_id: " << value.device_id << ", phase: " << value.phase << ", location: " << value.location
      << ", force: ";
  // force is an optional variant: absent, Calibrated with its own optional altitude angle, or
  // Normalized with a single value.
  if (!value.force) {
    out << "None";
  } else if (const auto* c = std::get_if<Touch::Calibrated>(&*value.force)) {
    out << "Some(Calibrated { force: " << c->force << ", max_possible_force: " << c->max_possible_force
        << ", altitude_angle: ";
    if (c->altitude_angle) {
      out << "Some(" << *c->altitude_angle << ')';
    } else {
      out << "None";
    }
    out << " })";
  } else {
    // Any force that is not Calibrated is read as Normalized. std::get throws
    // std::bad_variant_access if the variant ever holds something else or is valueless.
    out << "Some(Normalized(" << std::get<Touch::Normalized>(*value.force).value << "))";
  }
  return out << ", id: " << value.id << " }";
}

std::ostream& operator<<(std::ostream& out, const WindowEvent& value) {
  using W = WindowEvent;
  // The printed names follow the variant's alternatives, except TouchEvent, which prints as
  // Touch(...) and delegates to the Touch printer. IME text is quoted with its inner quotes
  // escaped.
  std::visit(
      Overloaded{
          [&](const W::Resized& v) { out << "Resized(" << v.size << ')'; },
          [&](const W::Moved& v) { out << "Moved(" << v.position << ')'; },
          [&](const W::CloseRequested&) { out << "CloseRequested"; },
          [&](const W::Destroyed&) { out << "Destroyed"; },
          [&](const W::DroppedFile& v) {
            out << "DroppedFile(";
            print_path(out, v.path);
            out << ')';
          },
          [&](const W::HoveredFile& v) {
            out << "HoveredFile(";
            print_path(out, v.path);
            out << ')';
          },
          [&](const W::HoveredFileCancelled&) { out << "HoveredFileCancelled"; },
          [&](const W::ReceivedImeText& v) { out << "ReceivedImeText(" << std::quoted(v.text) << ')'; },
          [&](const W::Focused& v) { out << "Focused(" << boolean(v.focused) << ')'; },
          [&](const W::KeyboardInput& v) {
            // is_synthetic goes through boolean so that it reads true or false.
            out << "KeyboardInput { device_id: " << v.device_id << ", event: " << v.event
                << ", is_synthetic: " << boolean(v.is_synthetic) << " }";
          },
          [&](const W::ModifiersChanged& v) { out << "ModifiersChanged(" << v.modifiers << ')'; },
          [&](const W::CursorMoved& v) {
            out << "CursorMoved { device_id: " << v.device_id << ", position: " << v.position
                << ", modifiers: " << v.modifiers << " }";
          },
          [&](const W::CursorEntered& v) { out << "CursorEntered { device_id: " << v.device_id << " }"; },
          [&](const W::CursorLeft& v) { out << "CursorLeft { device_id: " << v.device_id << " }"; },
          [&](const W::MouseWheel& v) {
            out << "MouseWheel { device_id: " << v.device_id << ", delta: " << v.delta << ", phase: " << v.phase
                << ", modifiers: " << v.modifiers << " }";
          },
          [&](const W::MouseInput& v) {
            out << "MouseInput { device_id: " << v.device_id << ", state: " << v.state << ", button: " << v.button
                << ", modifiers: " << v.modifiers << " }";
          },
          [&](const W::TouchpadPressure& v) {
            out << "TouchpadPressure { device_id: " << v.device_id << ", pressure: " << v.pressure
                << ", stage: " << v.stage << " }";
          },
          [&](const W::AxisMotion& v) {
            out << "AxisMotion { device_id: " << v.device_id << ", axis: " << v.axis << ", value: " << v.value
                << " }";
          },
          [&](const W::TouchEvent& v) { out << "Touch(" << v.touch << ')'; },
          [&](const W::ScaleFactorChanged& v) {
            // new_inner_size is a pointer and may be null. It prints as null rather than None,
            // unlike the optional fields elsewhere.
            out << "ScaleFactorChanged { scale_factor: " << v.scale_factor << ", new_inner_size: ";
            if (v.new_inner_size != nullptr) {
              out << *v.new_inner_size;
            } else {
              out << "null";
            }
            out << " }";
          },
          [&](const W::ThemeChanged& v) { out << "ThemeChanged(" << v.theme << ')'; },
          [&](const W::DecorationsClick&) { out << "DecorationsClick"; },
      },
      value.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const DeviceEvent& value) {
  using D = DeviceEvent;
  // Text prints its codepoint as U+ and uppercase hexadecimal, for example 233 as U+E9, and then
  // restores decimal and lowercase. The cast to std::uint32_t makes a character type print as a
  // number rather than as a glyph.
  std::visit(Overloaded{
                 [&](const D::Added&) { out << "Added"; },
                 [&](const D::Removed&) { out << "Removed"; },
                 [&](const D::MouseMotion& v) {
                   // The pair prints as a tuple, for example (3, -2) for a right-and-up motion of
                   // those amounts.
                   out << "MouseMotion { delta: (" << v.delta.first << ", " << v.delta.second << ") }";
                 },
                 [&](const D::MouseWheel& v) { out << "MouseWheel { delta: " << v.delta << " }"; },
                 [&](const D::Motion& v) { out << "Motion { axis: " << v.axis << ", value: " << v.value << " }"; },
                 [&](const D::Button& v) {
                   // button and state go through their own stream operators.
                   out << "Button { button: " << v.button << ", state: " << v.state << " }";
                 },
                 [&](const D::Key& v) { out << "Key(" << v.event << ')'; },
                 [&](const D::Text& v) { out << "Text { codepoint: U+" << std::hex << std::uppercase
                                             << static_cast<std::uint32_t>(v.codepoint) << std::dec
                                             << std::nouppercase << " }"; },
             },
             value.value);
  return out;
}

// One overload per alternative of EventVariants, so each alternative can be streamed on its own.
std::ostream& operator<<(std::ostream& out, const EventVariants::NewEvents& v) {
  return out << "NewEvents(" << v.cause << ')';
}
// The nested event prints through the WindowEvent overload above, giving for example WindowEvent {
// window_id: WindowId(0x1), event: Destroyed }.
std::ostream& operator<<(std::ostream& out, const EventVariants::WindowEvent& v) {
  return out << "WindowEvent { window_id: " << v.window_id << ", event: " << v.event << " }";
}
std::ostream& operator<<(std::ostream& out, const EventVariants::DeviceEvent& v) {
  return out << "DeviceEvent { device_id: " << v.device_id << ", event: " << v.event << " }";
}
std::ostream& operator<<(std::ostream& out, const EventVariants::Suspended&) { return out << "Suspended"; }
std::ostream& operator<<(std::ostream& out, const EventVariants::Resumed&) { return out << "Resumed"; }
std::ostream& operator<<(std::ostream& out, const EventVariants::MainEventsCleared&) {
  return out << "MainEventsCleared";
}
std::ostream& operator<<(std::ostream& out, const EventVariants::RedrawRequested& v) {
  return out << "RedrawRequested(" << v.window_id << ')';
}
std::ostream& operator<<(std::ostream& out, const EventVariants::RedrawEventsCleared&) {
  return out << "RedrawEventsCleared";
}
std::ostream& operator<<(std::ostream& out, const EventVariants::LoopDestroyed&) { return out << "LoopDestroyed"; }
std::ostream& operator<<(std::ostream& out, const EventVariants::Opened& v) {
  out << "Opened { urls: [";
  // Comma-separated quoted hrefs; an empty list prints as Opened { urls: [] }.
  for (std::size_t i = 0; i < v.urls.size(); ++i) out << (i == 0 ? "" : ", ") << std::quoted(v.urls[i].href());
  return out << "] }";
}
// Prints the flag as true or false through boolean.
std::ostream& operator<<(std::ostream& out, const EventVariants::Reopen& v) {
  return out << "Reopen { has_visible_windows: " << boolean(v.has_visible_windows) << " }";
}

std::ostream& operator<<(std::ostream& out, const ControlFlow& value) {
  // Only WaitUntil and ExitWithCode carry a value; the other two print just their names.
  std::visit(Overloaded{
                 [&](const ControlFlow::Poll&) { out << "Poll"; },
                 [&](const ControlFlow::Wait&) { out << "Wait"; },
                 [&](const ControlFlow::WaitUntil& v) { out << "WaitUntil(" << v.instant << ')'; },
                 [&](const ControlFlow::ExitWithCode& v) { out << "ExitWithCode(" << v.code << ')'; },
             },
             value.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const DpiChangedProxy& value) {
  // Prints the proxy's three fields, each through its own stream operator.
  return out << "DpiChangedProxy { ns_window: " << value.ns_window << ", suggested_size: " << value.suggested_size
             << ", scale_factor: " << value.scale_factor << " }";
}

std::ostream& operator<<(std::ostream& out, const QueuedEvent& value) {
  // Anything that is not a StaticEvent is read as an EventProxy. std::get throws if the variant
  // ever holds neither.
  if (const auto* e = std::get_if<QueuedEvent::StaticEvent>(&value.value)) {
    return out << "StaticEvent(" << e->event << ')';
  }
  return out << "EventProxy(" << std::get<QueuedEvent::EventProxy>(value.value).proxy << ')';
}

// Prints the queue front to back in brackets: two events give [StaticEvent(...), EventProxy(...)],
// and an empty queue gives [].
std::ostream& operator<<(std::ostream& out, const std::deque<QueuedEvent>& value) {
  out << '[';
  for (std::size_t i = 0; i < value.size(); ++i) out << (i == 0 ? "" : ", ") << value[i];
  return out << ']';
}

}  // namespace zorv
