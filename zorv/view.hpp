// The content view of every shell window, `ZorvView`: an NSView subclass
// declared at run time. AppKit delivers pointer input, keyboard input and the
// input method's calls to it; it turns them into shell events queued in
// AppState, places the title-bar buttons while drawing, and shows the cursor
// the window operations chose.
#pragma once

#include <memory>
#include <optional>
#include <unordered_set>

#include "zorv/bridge/appkit.hpp"
#include "zorv/event.hpp"
#include "zorv/input.hpp"
#include "zorv/sync.hpp"
#include "zorv/window_geometry.hpp"

namespace zorv {

// Where the cursor shown over the view comes from.
enum class CursorSource : std::uint8_t {
  SystemDefault,  // no cursor rectangle: the system's cursor stays
  NativeCursor,   // an NSCursor class method, named by its selector
  PrivateCursor,  // an NSCursor class method that NSCursor may not answer
  CursorFile,     // a folder of the system's cursor folder, named by the folder
};

struct CursorChoice {
  CursorSource source = CursorSource::SystemDefault;
  const char* name = nullptr;  // static text; none for SystemDefault
  friend bool operator==(const CursorChoice& a, const CursorChoice& b);
};

// The cursor icons a window operation may ask for, in their numeric order.
enum class CursorIcon : std::uint8_t {
  Default, Crosshair, Hand, Arrow, Move, Text, Wait, Help, Progress, NotAllowed, ContextMenu, Cell,
  VerticalText, Alias, Copy, NoDrop, Grab, Grabbing, AllScroll, ZoomIn, ZoomOut, EResize, NResize,
  NeResize, NwResize, SResize, SeResize, SwResize, WResize, EwResize, NsResize, NeswResize, NwseResize,
  ColResize, RowResize,
};
inline constexpr int kCursorIconCount = 35;

// The cursor that shows an icon.
CursorChoice cursor_for_icon(CursorIcon icon);

// The cursor of one view, shared with its window's operations (which reach
// it through a weak reference) under its mutex.
struct CursorState {
  CursorChoice cursor;  // the icon Default
  bool visible = true;
};

// The view's own record, owned by the view (its `zorvState` instance variable).
struct ViewState {
  explicit ViewState(id window);
  ~ViewState();
  ViewState(const ViewState&) = delete;
  ViewState& operator=(const ViewState&) = delete;

  // The view's window, loaded when needed (nil once it is gone); the view never
  // keeps its window alive. Panics when it is gone.
  ObjcRef load_window() const;

  id ns_window = nullptr;  // a weak location
  std::shared_ptr<Mutex<CursorState>> cursor_state = std::make_shared<Mutex<CursorState>>();
  std::optional<NSTrackingRectTag> tracking_rect;
  std::optional<LogicalPosition<double>> traffic_light_inset;
  std::unordered_set<KeyCode> pressed_modifier_keys;
  ModifiersState modifiers;
  bool ime_preedit = false;
  bool ime_handled_key = false;
  bool text_inserted_by_key = false;
};

// The `ZorvView` class, declared on first use.
Class zorv_view_class();
// alloc + initWithZorv: (the state's ownership passes to the view); nil when
// the view could not be made (the state is then freed).
id new_zorv_view(std::unique_ptr<ViewState> state);
// The state behind a ZorvView.
ViewState& view_state(id view);

// Modifier flags of an event as the shell's modifier set.
ModifiersState event_mods(id event);
// Stores the event's modifiers and queues ModifiersChanged when they changed.
void update_modifiers(ViewState& state, id event);
// The backing scale factor of the view's window.
double view_scale_factor(const ViewState& state);

}  // namespace zorv
