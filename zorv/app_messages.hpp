// Messages for the application as a whole rather than for one window: its
// activation policy, dock icon, hidden state and appearance, the pointer's
// position, new windows, and an exit request. They are handled on the main
// thread, inside the event loop's callbacks, one at a time in the order they
// arrive, by the same code that handles the window messages.
#pragma once

#include <optional>
#include <variant>

#include "zorv/channel.hpp"
#include "zorv/input.hpp"
#include "zorv/window.hpp"

namespace zorv {

// How the app appears in the dock and the app switcher.
enum class ActivationPolicy {
  Regular = 0,     // a dock icon and a menu bar
  Accessory = 1,   // no dock icon; may show windows
  Prohibited = 2,  // no dock icon, no windows of its own
};

struct AppMessage {
  struct SetActivationPolicy {
    ActivationPolicy policy = ActivationPolicy::Regular;
  };
  // Shows or hides the dock icon through the shell's application delegate;
  // nothing when the application has no delegate of the shell's.
  struct SetDockVisibility {
    bool visible = true;
  };
  struct ShowApplication {};
  struct HideApplication {};
  // The whole application's appearance; none follows the system.
  struct SetApplicationTheme {
    std::optional<Theme> theme;
  };
  // Answers the pointer in physical pixels of the main display, y downwards
  // from its top.
  struct CursorPosition {
    Sender<PhysicalPosition<double>> reply;
  };
  // Answers the window made from these attributes, or why none could be.
  // When the requester has gone the window is closed again.
  struct CreateWindow {
    WindowAttributes attributes;
    PlatformWindowAttributes platform;
    Sender<std::variant<CreatedWindow, OsError>> reply;
  };
  // Exit is the runtime's own business: one reaching the shell is a broken
  // invariant and panics.
  struct RequestExit {};

  using Kind = std::variant<SetActivationPolicy, SetDockVisibility, ShowApplication, HideApplication,
                            SetApplicationTheme, CursorPosition, CreateWindow, RequestExit>;
  Kind kind;
};

// Handles one application message (main thread).
void handle_app_message(AppMessage message);

// The pointer's position as above (main thread).
PhysicalPosition<double> cursor_position();

}  // namespace zorv
