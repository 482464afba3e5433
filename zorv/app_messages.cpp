#include "zorv/app_messages.hpp"

#include <type_traits>
#include <utility>

#include "zorv/app.hpp"
#include "zorv/bridge/bridge.hpp"
#include "zorv/monitor.hpp"
#include "zorv/sync.hpp"
#include "zorv/window_ops.hpp"

namespace zorv {

PhysicalPosition<double> cursor_position() {
  // AppKit counts from the bottom left of the main display, in points.
  const NSPoint point = ns::event::mouse_location();
  const CGDirectDisplayID main = CGMainDisplayID();
  const double scale = validate_scale_factor(monitor_scale_factor(main));
  const double height = static_cast<double>(CGDisplayPixelsHigh(main));
  return {point.x * scale, (height - point.y) * scale};
}

void handle_app_message(AppMessage message) {
  std::visit(
      [](auto& m) {
        using M = std::decay_t<decltype(m)>;
        id app = ns::app::shared_application();
        if constexpr (std::is_same_v<M, AppMessage::SetActivationPolicy>) {
          (void)ns::app::set_activation_policy(app, static_cast<NSApplicationActivationPolicy>(m.policy));
        } else if constexpr (std::is_same_v<M, AppMessage::SetDockVisibility>) {
          // Only the shell's delegate carries the state dock visibility
          // keeps; any other delegate (or none) leaves the dock alone.
          id delegate = ns::app::delegate(app);
          if (delegate != nullptr && ns::object::is_kind_of_class(delegate, zorv_app_delegate_class())) {
            set_dock_visibility(delegate, m.visible);
          }
        } else if constexpr (std::is_same_v<M, AppMessage::ShowApplication>) {
          ns::app::unhide(app, nullptr);
        } else if constexpr (std::is_same_v<M, AppMessage::HideApplication>) {
          ns::app::hide(app, nullptr);
        } else if constexpr (std::is_same_v<M, AppMessage::SetApplicationTheme>) {
          set_app_appearance(m.theme);
        } else if constexpr (std::is_same_v<M, AppMessage::CursorPosition>) {
          (void)m.reply.send(cursor_position());
        } else if constexpr (std::is_same_v<M, AppMessage::CreateWindow>) {
          auto made = NativeWindow::create(std::move(m.attributes), std::move(m.platform));
          if (auto back = m.reply.send(std::move(made))) {
            // The requester has gone: the window is closed again, before its
            // delegate goes, so that the events its creation queued are
            // followed by its Destroyed.
            if (auto* created = std::get_if<CreatedWindow>(&*back)) {
              created->window.reset();
              created->delegate.reset();
            }
          }
        } else {
          static_assert(std::is_same_v<M, AppMessage::RequestExit>);
          panic("cannot handle RequestExit on the main thread");
        }
      },
      message.kind);
}

}  // namespace zorv
