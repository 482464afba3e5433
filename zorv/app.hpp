// The two classes through which AppKit drives the shell, registered at run
// time on first use: `ZorvApp` (the shared application's class) and
// `ZorvAppDelegateParent` (its delegate), plus dock visibility.
#pragma once

#include <optional>

#include "zorv/bridge/runtime.hpp"
#include "zorv/event.hpp"
#include "zorv/sync.hpp"

namespace zorv {

// `ZorvApp`: an NSApplication whose `sendEvent:` turns pointer motion and
// buttons into device events and sends Command+key-up to the key window.
Class zorv_app_class();

// `ZorvAppDelegateParent`: finishes launching, ends the loop on termination,
// turns opened URLs, web-browsing activities and dock reopens into events.
Class zorv_app_delegate_class();

// The delegate's own record, reached through its `auxState` instance variable.
struct AppDelegateState {
  Mutex<std::optional<Instant>> last_dock_show;  // when the dock icon was last shown
  NSInteger activation_policy = 0;               // regular
  bool dock_visibility = true;
  bool activate_ignoring_other_apps = true;
  bool borrowed = false;
};

// Exclusive access to a delegate's state; a second borrow at the same time
// panics.
class DelegateStateBorrow {
 public:
  explicit DelegateStateBorrow(id delegate);
  ~DelegateStateBorrow();
  DelegateStateBorrow(const DelegateStateBorrow&) = delete;
  DelegateStateBorrow& operator=(const DelegateStateBorrow&) = delete;
  AppDelegateState* operator->() const { return state_; }
  AppDelegateState& operator*() const { return *state_; }

 private:
  AppDelegateState* state_;
};

// Shows or hides the app's dock icon and menu bar (main thread). Hiding
// within a second of showing does nothing: the system needs that long to
// finish the transformation it started.
void set_dock_visibility(id delegate, bool visible);

}  // namespace zorv
