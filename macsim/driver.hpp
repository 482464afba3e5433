// The test driver of macsim: what the user, the system and time do to the app.
//
// Tests run on the process's main thread, which is macsim's main thread. A
// typical fixture calls `reset()` and `use_virtual_clock()` first, adds a
// screen, then drives the main run loop either from outside
// (`run_until_idle`, `run_app_until_idle`) or from inside the application's
// `run` through an idle handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorv/bridge/bridge.hpp"

namespace macsim::driver {

// ---------------------------------------------------------------------------
// Whole-platform reset.

// Forgets the shared application (releasing it), screens, the keyboard layout,
// the main run loop's observers, timers and sources, queued main-queue work,
// the idle handler, recorded drawing and statistics; returns to the real clock.
// Classes declared at run time stay declared.
void reset();

// Objects of the runtime alive right now (allocated and not yet freed), not
// counting those that live for the whole process (constants, centers, the
// main run loop).
long live_objects();
// Objects autoreleased while no pool was open on their thread (they leak).
long autoreleased_without_pool();

// ---------------------------------------------------------------------------
// Clock. Both CFAbsoluteTimeGetCurrent and the uptime clock read it.

// From now on time moves only when the driver or a sleeping run loop moves it.
// `absolute` is the CFAbsoluteTime to start at.
void use_virtual_clock(double absolute = 700000000.0);
void use_real_clock();
bool clock_is_virtual();
double now();                          // CFAbsoluteTime
std::uint64_t uptime_nanoseconds();    // the uptime clock
// Moves virtual time forward (no effect on the real clock); wakes run loops
// whose timers may have become due.
void advance_clock(double seconds);

// ---------------------------------------------------------------------------
// The main run loop.

// Runs the main run loop in `mode` until it would sleep with nothing to do:
// every turn runs as usual (entry, before timers, before sources, sources,
// before waiting, after waiting, timers, main-queue work, exit); a wait that
// finds nothing pending, no timer due and no wake-up ends the run instead of
// sleeping (after the before-waiting observers, then the exit observers).
// Virtual time does not move. Returns the number of turns.
int run_until_idle(CFRunLoopMode mode = nullptr);
// Runs exactly one turn of the main run loop, as above.
void run_turn(CFRunLoopMode mode = nullptr);

// The application's event loop, without handing it the thread for good: the
// first call finishes launching (the delegate's applicationDidFinishLaunching:
// inside, as `run` does), then events are taken and dispatched with
// `sendEvent:` as `run` does, until the main run loop would sleep with
// nothing to do, or `stop:` was sent. Returns the number of events dispatched.
int run_app_until_idle();

// While the main run loop sleeps in virtual time with nothing due, it calls
// the idle handler instead. The handler acts (posts events, advances the
// clock, sends from threads, stops the application ...) and returns true when
// the loop should look again, false when it has nothing more to do: the loop
// then moves the clock to its next timer, or, with none, blocks until another
// thread wakes it (and stops the process after the stall limit).
using IdleHandler = std::function<bool()>;
void set_idle_handler(IdleHandler handler);
// Calls the steps one per idle wait, in order; after the last one the handler
// returns false.
void set_idle_script(std::vector<std::function<void()>> steps);
// Real seconds a virtual-time run loop may block with nothing that could wake
// it before macsim stops the process with a message (default 10).
void set_stall_limit(double seconds);

// Sends `stop:` to the application and posts an application-defined event at
// the start of its queue, so that `run` returns after its current event.
void stop_application();

struct RunLoopStats {
  long turns = 0;           // iterations of the main run loop
  long sleeps = 0;          // waits in which the loop actually had to sleep
  long timer_wakeups = 0;   // waits ended because a timer came due
  long other_wakeups = 0;   // waits ended by a wake-up, main-queue work or an event
  long timer_fires = 0;     // timer callouts
  long wake_up_calls = 0;   // CFRunLoopWakeUp calls on the main run loop
};
RunLoopStats stats();
void reset_stats();

// The observers registered on the main run loop, in order of registration.
struct ObserverRecord {
  CFRunLoopObserverRef observer = nullptr;
  CFIndex order = 0;
};
std::vector<ObserverRecord> main_run_loop_observers();

// Work items queued on the main dispatch queue and not yet run.
std::size_t pending_main_queue_items();

// ---------------------------------------------------------------------------
// Input: events the window server would deliver. Each is queued on the
// application's event queue and wakes the main run loop; `window` may be nil.

// Key down (repeat marks an auto-repeat), key up and modifier changes.
void key_down(unsigned short key_code, const std::string& characters,
              const std::string& characters_ignoring_modifiers, NSUInteger modifier_flags = 0,
              bool is_repeat = false, id window = nullptr);
void key_up(unsigned short key_code, const std::string& characters,
            const std::string& characters_ignoring_modifiers, NSUInteger modifier_flags = 0, id window = nullptr);
void flags_changed(unsigned short key_code, NSUInteger modifier_flags, id window = nullptr);
// Pointer motion to `location` (window coordinates when a window is given,
// screen coordinates otherwise) with the given deltas; the event type follows
// the buttons held (moved, or left/right/other dragged).
void mouse_move(NSPoint location, CGFloat delta_x, CGFloat delta_y, id window = nullptr,
                NSUInteger modifier_flags = 0);
// Button 0 left, 1 right, 2 and up other.
void mouse_down(NSInteger button, NSPoint location, id window = nullptr, NSInteger click_count = 1,
                NSUInteger modifier_flags = 0);
void mouse_up(NSInteger button, NSPoint location, id window = nullptr, NSUInteger modifier_flags = 0);
// A click: down then up.
void click(NSInteger button, NSPoint location, id window = nullptr, NSUInteger modifier_flags = 0);
void scroll(CGFloat delta_x, CGFloat delta_y, bool precise, NSEventPhase phase, NSPoint location,
            id window = nullptr, NSUInteger modifier_flags = 0);
// Events made but not posted (autoreleased), for handing to a responder
// directly: a scroll, and a pressure change of a force-click trackpad.
id scroll_event(CGFloat delta_x, CGFloat delta_y, bool precise, NSEventPhase phase, NSPoint location, id window,
                NSUInteger modifier_flags = 0);
id pressure_event(float pressure, NSInteger stage, NSPoint location, id window, NSUInteger modifier_flags = 0);
// Any event object (retained by the queue).
void post_event(id event, bool at_start = false);
// Events waiting in the application's queue.
std::size_t queued_events();

// ---------------------------------------------------------------------------
// The system talking to the application (delivered at once, on the main
// thread, to the shared application's delegate).

// application:openURLs: with NSURL objects made from the texts as given.
void open_urls(const std::vector<std::string>& urls);
// application:willContinueUserActivityWithType: (when implemented), then
// application:continueUserActivity:restorationHandler: with an NSUserActivity
// of that type and web page URL (none when absent). Answers what the second
// one answered (NO when the delegate does not implement it).
bool continue_user_activity(const std::string& activity_type, std::optional<std::string> webpage_url);
// A click on the dock icon: applicationShouldHandleReopen:hasVisibleWindows:
// with whether any window is visible. Answers the delegate's answer (YES when
// it does not implement the method).
bool click_dock_icon();
// Posts a notification on the distributed notification center (the system's
// appearance switch posts "AppleInterfaceThemeChangedNotification").
void post_distributed_notification(const std::string& name);

// ---------------------------------------------------------------------------
// Displays and screens.

struct DisplayMode {
  std::size_t width = 0;  // points
  std::size_t height = 0;
  std::size_t pixel_width = 0;
  std::size_t pixel_height = 0;
  double refresh_rate = 60;
  unsigned bit_depth = 32;  // 32, 30 or 16
};

struct ScreenSpec {
  // In AppKit's global coordinates: origin at the bottom left of the main
  // display (the first screen added), y upwards, in points.
  NSRect frame{};
  std::optional<NSRect> visible_frame;  // defaults to the frame
  double scale = 1.0;                   // backingScaleFactor
  std::uint32_t model_number = 0;
  std::optional<CGDirectDisplayID> display_id;  // defaults to a fresh id
  std::optional<CFUUIDBytes> uuid;              // defaults to one derived from the id
  bool has_ns_screen = true;      // false: a display without an NSScreen
  bool has_screen_number = true;  // false: the NSScreen's description lacks "NSScreenNumber"
  // The number the NSScreen reports; defaults to the display id. Another value
  // is a screen list that has not caught up with a reconfiguration yet.
  std::optional<CGDirectDisplayID> screen_number;
  std::vector<DisplayMode> modes;  // defaults to one mode of the frame's size
};
// Adds an active display (and its NSScreen); answers its display id.
CGDirectDisplayID add_screen(const ScreenSpec& spec);
void remove_screen(CGDirectDisplayID display);
// Makes CGGetActiveDisplayList fail with `error` (kCGErrorSuccess restores it).
void set_display_list_error(CGError error);
// Display configuration state as CoreGraphics calls left it.
struct DisplayState {
  bool captured = false;
  std::size_t current_mode = 0;  // index into ScreenSpec::modes
  int mode_switches = 0;
};
DisplayState display_state(CGDirectDisplayID display);
// Makes CGDisplayCapture / CGDisplaySetDisplayMode / fade reservations fail.
void set_display_failures(bool capture, bool set_mode, bool fade_reservation);
// The pointer, in AppKit screen coordinates (what NSEvent mouseLocation answers).
void set_mouse_location(NSPoint location);
NSPoint mouse_location();
bool mouse_associated();  // last CGAssociateMouseAndMouseCursorPosition value

// ---------------------------------------------------------------------------
// Keyboard layout (Text Input Sources).

struct KeyOutput {
  std::u16string text;
  bool dead = false;  // a dead key: UCKeyTranslate gives text only with kUCKeyTranslateNoDeadKeysMask
};
struct KeyboardLayout {
  std::string id = "com.example.keylayout.US";
  bool has_layout_data = true;  // false: the source has no Unicode layout data
  // (virtual key code, modifier key state as UCKeyTranslate takes it) -> output.
  std::map<std::pair<unsigned short, UInt32>, KeyOutput> keys;
  UInt8 keyboard_type = 40;
};
// A US layout for letters, digits and common punctuation (unshifted and shifted).
KeyboardLayout us_layout();
void set_keyboard_layout(const KeyboardLayout& layout);
// No current keyboard layout: TISCopyCurrentKeyboardLayoutInputSource answers null.
void clear_keyboard_layout();
// The input method: every key press a view hands its input context (through
// interpretKeyEvents:) takes the next scripted step. With no step left (or a
// Default step) it inserts what the key types, or, for a key that types
// nothing printable, declines it with the key's command (moveLeft:,
// insertNewline:, cancelOperation:, deleteBackward:, … noop:).
struct ImeStep {
  enum class Kind { Default, Insert, Mark, Decline } kind = Kind::Default;
  std::string text;          // Insert and Mark: the text; Decline: the command's selector
  bool attributed = false;   // hand the text as an NSAttributedString
};
void script_input_method(std::vector<ImeStep> steps);
// How often the input context of `view` was asked to discard its marked text.
int discarded_marked_text(id view);

// ---------------------------------------------------------------------------
// The process and the application as the system sees them.

// Every TransformProcessType state applied, in order.
std::vector<ProcessApplicationTransformState> process_transforms();
struct AppRecord {
  bool finished_launching = false;
  bool active = false;
  int activations = 0;  // activateIgnoringOtherApps: calls
  NSApplicationActivationPolicy activation_policy = NSApplicationActivationPolicyRegular;
  bool hidden = false;
};
AppRecord application_record();

// ---------------------------------------------------------------------------
// Windows as the window server and the user see them.

// What a window keeps for the system, beside what its own getters answer.
struct WindowRecord {
  bool titlebar_appears_transparent = false;
  NSInteger title_visibility = 0;  // 1: hidden
  bool movable_by_window_background = false;
  NSUInteger sharing_type = 1;     // 0: left out of screen captures
  NSSize resize_increments{1, 1};
  id parent = nullptr;             // the window this one is a child of
  std::vector<id> children;
  std::string tabbing_identifier;
  bool has_shadow = true;
  bool opaque = true;
  id background_color = nullptr;   // nil: the system's window colour
  NSSize min_size{};
  NSSize max_size{};
  std::vector<std::string> dragged_types;
  NSUInteger collection_behavior = 0;
  int window_drags = 0;            // performWindowDragWithEvent: calls
  std::vector<std::string> key_view_selections;  // selectNextKeyView: ("next"), selectPreviousKeyView: ("previous")
  bool released_when_closed = true;
  bool accepts_mouse_moved_events = false;
  id initial_first_responder = nullptr;
  bool closed = false;
};
WindowRecord window_record(id window);
// The class-wide automatic window tabbing setting of NSWindow.
bool allows_automatic_window_tabbing();
// The user drags the window's edge: the frame takes `frame_size` within the
// window's minimum and maximum sizes, its top-left corner staying put.
void resize_by_user(id window, NSSize frame_size);
// The user drags the window by its title bar to a new frame origin.
void move_by_user(id window, NSPoint origin);
// A click on a title-bar button (close, miniaturise, zoom); false when the
// window has no such button or it is disabled or hidden.
bool press_window_button(id window, NSWindowButton kind);
// The display pass of the window server: every visible window's content
// view is displayed (drawRect: down its tree).
void display_windows();
// The cursor rectangles of a view (rectangle, cursor), as its last
// resetCursorRects added them. AppKit asks for them when the view becomes a
// window's content view and when the window invalidates them.
std::vector<std::pair<NSRect, id>> cursor_rects(id view);
// The tracking rectangles of a view, in the order they were added.
std::vector<NSRect> tracking_rects(id view);
// Changes a screen's backing scale factor; windows on it are told.
void set_screen_scale(CGDirectDisplayID display, double scale);

// The components of an NSColor (and its system name, if it has one).
struct ColorInfo {
  std::string name;  // "clearColor" ...; empty for colours made from components
  double red = 0, green = 0, blue = 0, alpha = 0;
};
ColorInfo color_info(id color);

// ---------------------------------------------------------------------------
// Cursors. NSCursor answers its public class methods and, of the private
// ones, busyButClickableCursor, _helpCursor and the six _windowResize…
// cursors; this system has no _zoomInCursor or _zoomOutCursor.

struct CursorInfo {
  std::string name;    // the class method that gave it; empty for one made from an image
  NSPoint hot_spot{};
  id image = nullptr;
  NSSize image_size{};
};
CursorInfo cursor_info(id cursor);
// The system's own files ("/System/...") are read under `directory`; empty:
// as they are named.
void set_system_root(const std::string& directory);
// Writes a cursor of the system's cursor folder (its image and its hot spot)
// under the system root; false without a root.
bool install_system_cursor(const std::string& name, double hot_x, double hot_y);

// ---------------------------------------------------------------------------
// Appearance: the system's light or dark mode. Switching it changes the
// effective appearance of an application that sets none of its own and posts
// "AppleInterfaceThemeChangedNotification" on the distributed center.
void set_system_dark_mode(bool dark);
bool system_dark_mode();

// ---------------------------------------------------------------------------
// Dragging files from another application over a window. Only a window that
// registered for NSFilenamesPboardType takes part; its delegate is asked.

// The drag enters the window: draggingEntered: with a pasteboard holding the
// paths; answers the delegate's operation (none when nobody was asked).
NSUInteger drag_files_enter(id window, const std::vector<std::string>& paths);
// The files are dropped: prepareForDragOperation:, then performDragOperation:
// when that agreed, then concludeDragOperation: when that succeeded. Answers
// whether the drop was performed.
bool drag_files_drop(id window);
// The drag leaves the window without a drop: draggingExited:.
void drag_files_exit(id window);

// ---------------------------------------------------------------------------
// Drawing: what views drew when they were displayed.

struct DrawOp {
  enum class Kind { Fill, Image } kind = Kind::Fill;
  id view = nullptr;              // the view that drew (not retained)
  NSRect rect{};                  // in the view's own coordinates
  CGFloat x_radius = 0;           // rounded-rectangle radii (0 for a plain rectangle)
  CGFloat y_radius = 0;
  std::string color_name;         // "systemRedColor" ...; empty for colours made from components
  double red = 0, green = 0, blue = 0, alpha = 0;
};
// The operations of the dock tile's latest `display`, and how often it was displayed.
std::vector<DrawOp> dock_tile_drawing();
int dock_tile_display_count();
// The operations of the latest `display` of `view` (any view).
std::vector<DrawOp> view_drawing(id view);


// ---------------------------------------------------------------------------
// Full screen as the window server animates it.

// How long the animation into or out of full screen takes on the clock; the
// "did" notification comes on the first run-loop turn after it.
inline constexpr double kFullScreenAnimationSeconds = 0.5;
enum class FullScreenPhase { Windowed, Entering, FullScreen, Exiting };
struct FullScreenRecord {
  FullScreenPhase phase = FullScreenPhase::Windowed;
  int ignored_toggles = 0;  // toggles during an animation or while not on screen
  bool movable = true;
  bool ignores_mouse_events = false;
};
FullScreenRecord full_screen_record(id window);
// The next animation into full screen ends in windowDidFailToEnterFullScreen:,
// the window back as it was.
void fail_next_full_screen_entry(id window);
// The user clicks the green button of a titled, resizable window (it toggles
// full screen); false when the window has no such button.
bool click_full_screen_button(id window);

// Display fades as CoreGraphics was asked for them.
struct DisplayFade {
  CGDisplayFadeReservationToken token = 0;
  float seconds = 0;
  float from = 0, to = 0;  // 0: normal, 1: the solid colour
  float red = 0, green = 0, blue = 0;
  bool synchronous = false;
};
struct FadeRecord {
  std::vector<CGDisplayFadeReservationToken> reserved;  // in the order acquired
  std::vector<CGDisplayFadeReservationToken> released;  // in the order released
  std::vector<DisplayFade> fades;
  // How far the displays are covered by the solid colour after the last fade
  // (0: normal); a display left at 1 is black to the user.
  float coverage = 0;
};
FadeRecord fade_record();

}  // namespace macsim::driver
