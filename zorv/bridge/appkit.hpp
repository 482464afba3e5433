// AppKit as the shell uses it: constants, and one inline function per
// selector, grouped by class (ns::app, ns::event, ns::window, ns::view,
// ns::screen, ns::dock_tile, ns::progress_indicator, ns::color, ...).
// Ownership follows the naming rule of foundation.hpp.
#pragma once

#include "zorv/bridge/foundation.hpp"

// NSEventType.
using NSEventType = NSUInteger;
// The values AppKit reports from ns::event::type. The list is not contiguous, so type() can return
// a number that has no constant here, and a switch over these needs a default branch. Each value
// is a plain count, not a bit, so types are compared with ==, never masked.
inline constexpr NSEventType NSEventTypeLeftMouseDown = 1;
inline constexpr NSEventType NSEventTypeLeftMouseUp = 2;
inline constexpr NSEventType NSEventTypeRightMouseDown = 3;
inline constexpr NSEventType NSEventTypeRightMouseUp = 4;
inline constexpr NSEventType NSEventTypeMouseMoved = 5;
inline constexpr NSEventType NSEventTypeLeftMouseDragged = 6;
inline constexpr NSEventType NSEventTypeRightMouseDragged = 7;
inline constexpr NSEventType NSEventTypeMouseEntered = 8;
inline constexpr NSEventType NSEventTypeMouseExited = 9;
inline constexpr NSEventType NSEventTypeKeyDown = 10;
inline constexpr NSEventType NSEventTypeKeyUp = 11;
inline constexpr NSEventType NSEventTypeFlagsChanged = 12;
inline constexpr NSEventType NSEventTypeAppKitDefined = 13;
inline constexpr NSEventType NSEventTypeSystemDefined = 14;
// Only the application itself creates events of this type. stop_app_immediately posts one through
// other_event so that a blocked `run` takes one more event and notices the stop.
inline constexpr NSEventType NSEventTypeApplicationDefined = 15;
inline constexpr NSEventType NSEventTypePeriodic = 16;
inline constexpr NSEventType NSEventTypeCursorUpdate = 17;
inline constexpr NSEventType NSEventTypeScrollWheel = 22;
inline constexpr NSEventType NSEventTypeOtherMouseDown = 25;
inline constexpr NSEventType NSEventTypeOtherMouseUp = 26;
inline constexpr NSEventType NSEventTypeOtherMouseDragged = 27;
inline constexpr NSEventType NSEventTypePressure = 34;

// NSEventModifierFlags.
using NSEventModifierFlags = NSUInteger;
// Each flag is one bit in the upper half of the word. For example, Shift with Command held gives
// (1 << 17) | (1 << 20) = 0x120000, and testing `flags & NSEventModifierFlagCommand` picks out the
// one key.
inline constexpr NSEventModifierFlags NSEventModifierFlagCapsLock = 1UL << 16;
inline constexpr NSEventModifierFlags NSEventModifierFlagShift = 1UL << 17;
inline constexpr NSEventModifierFlags NSEventModifierFlagControl = 1UL << 18;
inline constexpr NSEventModifierFlags NSEventModifierFlagOption = 1UL << 19;
inline constexpr NSEventModifierFlags NSEventModifierFlagCommand = 1UL << 20;
inline constexpr NSEventModifierFlags NSEventModifierFlagNumericPad = 1UL << 21;
inline constexpr NSEventModifierFlags NSEventModifierFlagHelp = 1UL << 22;
inline constexpr NSEventModifierFlags NSEventModifierFlagFunction = 1UL << 23;
// Keeps the upper 16 bits and drops the device-dependent low bits, such as which side's Shift was
// pressed. Mask modifier_flags with this before comparing whole sets. For example, (0x120000 |
// 0x2) & mask gives 0x120000.
inline constexpr NSEventModifierFlags NSEventModifierFlagDeviceIndependentFlagsMask = 0xffff0000UL;

// NSEventPhase.
using NSEventPhase = NSUInteger;
// These are bits, so a set of phases can be tested with one mask. For example, Began | Changed = 1
// | 4 = 5 matches either. NSEventPhaseNone is 0 and can only be tested with ==.
inline constexpr NSEventPhase NSEventPhaseNone = 0;
inline constexpr NSEventPhase NSEventPhaseBegan = 1;
inline constexpr NSEventPhase NSEventPhaseStationary = 2;
inline constexpr NSEventPhase NSEventPhaseChanged = 4;
inline constexpr NSEventPhase NSEventPhaseEnded = 8;
inline constexpr NSEventPhase NSEventPhaseCancelled = 16;
inline constexpr NSEventPhase NSEventPhaseMayBegin = 32;

using NSEventSubtype = short;

// NSApplication.
using NSApplicationActivationPolicy = NSInteger;
// Regular gives the app a dock icon and a menu bar. Accessory runs it without a dock icon.
// Prohibited gives it no user interface at all.
inline constexpr NSApplicationActivationPolicy NSApplicationActivationPolicyRegular = 0;
inline constexpr NSApplicationActivationPolicy NSApplicationActivationPolicyAccessory = 1;
inline constexpr NSApplicationActivationPolicy NSApplicationActivationPolicyProhibited = 2;

using NSApplicationTerminateReply = NSUInteger;
// The answers an application delegate gives when asked whether to terminate. Later defers the
// decision until the app replies.
inline constexpr NSApplicationTerminateReply NSTerminateCancel = 0;
inline constexpr NSApplicationTerminateReply NSTerminateNow = 1;
inline constexpr NSApplicationTerminateReply NSTerminateLater = 2;

using NSApplicationPresentationOptions = NSUInteger;
// Bits combined with |. AppKit rejects some combinations, such as hiding the menu bar while the
// dock stays visible, or auto-hiding and hiding the dock at once.
inline constexpr NSApplicationPresentationOptions NSApplicationPresentationDefault = 0;
inline constexpr NSApplicationPresentationOptions NSApplicationPresentationAutoHideDock = 1;
inline constexpr NSApplicationPresentationOptions NSApplicationPresentationHideDock = 2;
inline constexpr NSApplicationPresentationOptions NSApplicationPresentationAutoHideMenuBar = 4;
inline constexpr NSApplicationPresentationOptions NSApplicationPresentationHideMenuBar = 8;
inline constexpr NSApplicationPresentationOptions NSApplicationPresentationFullScreen = 1024;

using NSRequestUserAttentionType = NSUInteger;
// Critical bounces the dock icon until the app is activated. Informational bounces it once.
inline constexpr NSRequestUserAttentionType NSCriticalRequest = 0;
inline constexpr NSRequestUserAttentionType NSInformationalRequest = 10;

// NSWindow.
using NSWindowStyleMask = NSUInteger;
// Borderless is 0, so it cannot be detected by masking. A borderless window is one whose mask
// lacks Titled. A usual titled window is Titled | Closable | Resizable = 1 | 2 | 8 = 11.
inline constexpr NSWindowStyleMask NSWindowStyleMaskBorderless = 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskTitled = 1;
inline constexpr NSWindowStyleMask NSWindowStyleMaskClosable = 2;
inline constexpr NSWindowStyleMask NSWindowStyleMaskMiniaturizable = 4;
inline constexpr NSWindowStyleMask NSWindowStyleMaskResizable = 8;
inline constexpr NSWindowStyleMask NSWindowStyleMaskUtilityWindow = 1UL << 4;
inline constexpr NSWindowStyleMask NSWindowStyleMaskDocModalWindow = 1UL << 6;
inline constexpr NSWindowStyleMask NSWindowStyleMaskNonactivatingPanel = 1UL << 7;
inline constexpr NSWindowStyleMask NSWindowStyleMaskTexturedBackground = 1UL << 8;
inline constexpr NSWindowStyleMask NSWindowStyleMaskUnifiedTitleAndToolbar = 1UL << 12;
inline constexpr NSWindowStyleMask NSWindowStyleMaskHUDWindow = 1UL << 13;
inline constexpr NSWindowStyleMask NSWindowStyleMaskFullScreen = 1UL << 14;
// With this bit set, the content view extends under the title bar. It is usually paired with
// set_titlebar_appears_transparent.
inline constexpr NSWindowStyleMask NSWindowStyleMaskFullSizeContentView = 1UL << 15;

using NSBackingStoreType = NSUInteger;
// The only backing store type the shell names. It is passed to init_with_content_rect.
inline constexpr NSBackingStoreType NSBackingStoreBuffered = 2;

using NSWindowButton = NSUInteger;
// Passed to standard_window_button to pick one of the title bar's buttons.
inline constexpr NSWindowButton NSWindowCloseButton = 0;
inline constexpr NSWindowButton NSWindowMiniaturizeButton = 1;
inline constexpr NSWindowButton NSWindowZoomButton = 2;
inline constexpr NSWindowButton NSWindowFullScreenButton = 7;

using NSWindowTitleVisibility = NSInteger;
inline constexpr NSWindowTitleVisibility NSWindowTitleVisible = 0;
inline constexpr NSWindowTitleVisibility NSWindowTitleHidden = 1;

using NSWindowSharingType = NSUInteger;
// None keeps the window's contents out of screen captures and sharing. ReadOnly lets them be
// captured.
inline constexpr NSWindowSharingType NSWindowSharingNone = 0;
inline constexpr NSWindowSharingType NSWindowSharingReadOnly = 1;

using NSWindowOrderingMode = NSInteger;
inline constexpr NSWindowOrderingMode NSWindowAbove = 1;

using NSWindowCollectionBehavior = NSUInteger;
// Bits for set_collection_behavior. With this one set, the window shows on every space instead of
// only the one it was opened on.
inline constexpr NSWindowCollectionBehavior NSWindowCollectionBehaviorCanJoinAllSpaces = 1;

using NSDragOperation = NSUInteger;
// A drag destination returns one of these. None refuses the drop, and Copy accepts it with the
// copy cursor.
inline constexpr NSDragOperation NSDragOperationNone = 0;
inline constexpr NSDragOperation NSDragOperationCopy = 1;

using NSTrackingRectTag = NSInteger;

using NSWindowLevel = NSInteger;
// A window with a higher level stays above those with a lower one. Floating windows stay above
// normal document windows.
inline constexpr NSWindowLevel NSNormalWindowLevel = 0;
inline constexpr NSWindowLevel NSFloatingWindowLevel = 3;

// Sent with `applicationShouldHandleReopen:hasVisibleWindows:` and friends.
extern "C" {
extern const double NSAppKitVersionNumber;
// The global that sharedApplication fills in. Reading it before shared_application has been called
// gives nil.
extern id NSApp;  // the shared application, or nil before it exists
extern id const NSApplicationDidFinishLaunchingNotification;
extern id const NSApplicationWillTerminateNotification;
extern id const NSViewFrameDidChangeNotification;
extern id const NSFilenamesPboardType;
extern id const NSAppearanceNameAqua;
extern id const NSAppearanceNameDarkAqua;
extern id const NSEventTrackingRunLoopMode;
extern id const NSModalPanelRunLoopMode;
}

namespace ns {

// NSResponder.
namespace responder {
// Walks one step up the responder chain. The answer is nil at its end.
inline id next_responder(id r) { return msg_send<id>(r, objc::sel<"nextResponder">()); }
inline void set_next_responder(id r, id next) { msg_send<void>(r, objc::sel<"setNextResponder:">(), next); }
}  // namespace responder

// NSApplication.
namespace app {
// The shared application, created on first use as an instance of `cls` (a
// subclass of NSApplication) or of NSApplication itself.
inline id shared_application(Class cls) { return msg_send<id>(cls, objc::sel<"sharedApplication">()); }
// Asks the NSApplication class for the shared instance. If a subclass's sharedApplication already
// created it, that existing object is the answer, so this never makes a second application.
inline id shared_application() { return shared_application(objc::cls<"NSApplication">()); }
inline id delegate(id app) { return msg_send<id>(app, objc::sel<"delegate">()); }
inline void set_delegate(id app, id delegate) { msg_send<void>(app, objc::sel<"setDelegate:">(), delegate); }
// Blocks and dispatches events until stopped. AppState's after-waiting and before-waiting passes
// run inside this call as observers of the main run loop.
inline void run(id app) { msg_send<void>(app, objc::sel<"run">()); }
// Takes effect only when `run` next finishes dispatching an event. With the queue empty, `run`
// keeps waiting, which is why stop_app_immediately also posts an event.
inline void stop(id app, id sender) { msg_send<void>(app, objc::sel<"stop:">(), sender); }
// Can end the process without returning to the caller, unless the delegate cancels or defers the
// termination.
inline void terminate(id app, id sender) { msg_send<void>(app, objc::sel<"terminate:">(), sender); }
inline BOOL is_running(id app) { return msg_send<BOOL>(app, objc::sel<"isRunning">()); }
// With at_start YES, the event goes ahead of everything already queued, so it is the next one
// `run` takes.
inline void post_event(id app, id event, BOOL at_start) {
  msg_send<void>(app, objc::sel<"postEvent:atStart:">(), event, at_start);
}
inline void send_event(id app, id event) { msg_send<void>(app, objc::sel<"sendEvent:">(), event); }
// The event AppKit is dispatching at the moment, or nil outside dispatch.
inline id current_event(id app) { return msg_send<id>(app, objc::sel<"currentEvent">()); }
inline id windows(id app) { return msg_send<id>(app, objc::sel<"windows">()); }
inline id key_window(id app) { return msg_send<id>(app, objc::sel<"keyWindow">()); }
inline id main_window(id app) { return msg_send<id>(app, objc::sel<"mainWindow">()); }
// YES when the policy was changed. A request AppKit refuses leaves the old policy in place.
inline BOOL set_activation_policy(id app, NSApplicationActivationPolicy policy) {
  return msg_send<BOOL>(app, objc::sel<"setActivationPolicy:">(), policy);
}
inline NSApplicationActivationPolicy activation_policy(id app) {
  return msg_send<NSApplicationActivationPolicy>(app, objc::sel<"activationPolicy">());
}
// YES brings the app forward even while another app is active.
inline void activate_ignoring_other_apps(id app, BOOL flag) {
  msg_send<void>(app, objc::sel<"activateIgnoringOtherApps:">(), flag);
}
inline BOOL is_active(id app) { return msg_send<BOOL>(app, objc::sel<"isActive">()); }
inline void hide(id app, id sender) { msg_send<void>(app, objc::sel<"hide:">(), sender); }
inline void unhide(id app, id sender) { msg_send<void>(app, objc::sel<"unhide:">(), sender); }
inline BOOL is_hidden(id app) { return msg_send<BOOL>(app, objc::sel<"isHidden">()); }
inline id dock_tile(id app) { return msg_send<id>(app, objc::sel<"dockTile">()); }
inline id application_icon_image(id app) { return msg_send<id>(app, objc::sel<"applicationIconImage">()); }
inline NSApplicationPresentationOptions presentation_options(id app) {
  return msg_send<NSApplicationPresentationOptions>(app, objc::sel<"presentationOptions">());
}
inline void set_presentation_options(id app, NSApplicationPresentationOptions options) {
  msg_send<void>(app, objc::sel<"setPresentationOptions:">(), options);
}
// Returns an identifier for the request, needed to cancel it later.
inline NSInteger request_user_attention(id app, NSRequestUserAttentionType type) {
  return msg_send<NSInteger>(app, objc::sel<"requestUserAttention:">(), type);
}
// The application's own appearance (nil: it follows the system) and the one in effect.
inline id appearance(id app) { return msg_send<id>(app, objc::sel<"appearance">()); }
// Passing nil makes the app follow the system's appearance again. effective_appearance then
// reports the appearance in force either way.
inline void set_appearance(id app, id appearance) { msg_send<void>(app, objc::sel<"setAppearance:">(), appearance); }
inline id effective_appearance(id app) { return msg_send<id>(app, objc::sel<"effectiveAppearance">()); }
}  // namespace app

// NSAppearance.
namespace appearance {
// Takes one of the appearance names, such as NSAppearanceNameAqua or NSAppearanceNameDarkAqua. The
// result is nil for an unknown name.
inline id named(id name) { return msg_send<id>(objc::cls<"NSAppearance">(), objc::sel<"appearanceNamed:">(), name); }
inline id name(id a) { return msg_send<id>(a, objc::sel<"name">()); }
// The entry of `names` (an NSArray of appearance names) that suits `a` best, or nil.
inline id best_match_from_names(id a, id names) {
  return msg_send<id>(a, objc::sel<"bestMatchFromAppearancesWithNames:">(), names);
}
}  // namespace appearance

// NSEvent.
namespace event {
inline NSEventType type(id e) { return msg_send<NSEventType>(e, objc::sel<"type">()); }
// Carries both device-independent and device-dependent bits. Mask the result with
// NSEventModifierFlagDeviceIndependentFlagsMask before comparing it with a set of flags.
inline NSEventModifierFlags modifier_flags(id e) {
  return msg_send<NSEventModifierFlags>(e, objc::sel<"modifierFlags">());
}
// Key events only (key down, key up, flags changed for the key code).
inline unsigned short key_code(id e) { return msg_send<unsigned short>(e, objc::sel<"keyCode">()); }
// Valid only on key events; AppKit raises for other types. It can be empty for dead keys, while
// characters_ignoring_modifiers gives the key as if no modifier were held.
inline id characters(id e) { return msg_send<id>(e, objc::sel<"characters">()); }
inline id characters_ignoring_modifiers(id e) {
  return msg_send<id>(e, objc::sel<"charactersIgnoringModifiers">());
}
inline BOOL is_a_repeat(id e) { return msg_send<BOOL>(e, objc::sel<"isARepeat">()); }
// In the window's base coordinates, with the origin at the bottom left. For an event with no
// window, it is in screen coordinates.
inline NSPoint location_in_window(id e) { return msg_send<NSPoint>(e, objc::sel<"locationInWindow">()); }
inline CGFloat delta_x(id e) { return msg_send<CGFloat>(e, objc::sel<"deltaX">()); }
inline CGFloat delta_y(id e) { return msg_send<CGFloat>(e, objc::sel<"deltaY">()); }
// Left is 0, right is 1, and other buttons count up from 2. This matches the bit positions in
// pressed_mouse_buttons.
inline NSInteger button_number(id e) { return msg_send<NSInteger>(e, objc::sel<"buttonNumber">()); }
inline NSInteger click_count(id e) { return msg_send<NSInteger>(e, objc::sel<"clickCount">()); }
// Seconds since the system started, not a wall-clock date. Only differences between two events'
// timestamps are meaningful.
inline NSTimeInterval timestamp(id e) { return msg_send<NSTimeInterval>(e, objc::sel<"timestamp">()); }
inline id window(id e) { return msg_send<id>(e, objc::sel<"window">()); }
inline NSInteger window_number(id e) { return msg_send<NSInteger>(e, objc::sel<"windowNumber">()); }
// For an application-defined event, subtype, data1 and data2 give back exactly what was passed to
// other_event. stop_app_immediately passes zeros for all three.
inline NSEventSubtype subtype(id e) { return msg_send<NSEventSubtype>(e, objc::sel<"subtype">()); }
inline NSInteger data1(id e) { return msg_send<NSInteger>(e, objc::sel<"data1">()); }
inline NSInteger data2(id e) { return msg_send<NSInteger>(e, objc::sel<"data2">()); }
// In pixels when has_precise_scrolling_deltas is YES, as from a trackpad. Otherwise in lines, as
// from a wheel mouse, and the caller must scale them.
inline CGFloat scrolling_delta_x(id e) { return msg_send<CGFloat>(e, objc::sel<"scrollingDeltaX">()); }
inline CGFloat scrolling_delta_y(id e) { return msg_send<CGFloat>(e, objc::sel<"scrollingDeltaY">()); }
inline BOOL has_precise_scrolling_deltas(id e) {
  return msg_send<BOOL>(e, objc::sel<"hasPreciseScrollingDeltas">());
}
// phase follows the fingers during a gesture. momentum_phase follows the inertial scrolling that
// continues after they lift. Both use the bit values of NSEventPhase.
inline NSEventPhase phase(id e) { return msg_send<NSEventPhase>(e, objc::sel<"phase">()); }
inline NSEventPhase momentum_phase(id e) { return msg_send<NSEventPhase>(e, objc::sel<"momentumPhase">()); }
// Force-touch data: pressure runs from 0 to 1, and stage counts the clicks reached.
inline float pressure(id e) { return msg_send<float>(e, objc::sel<"pressure">()); }
inline NSInteger stage(id e) { return msg_send<NSInteger>(e, objc::sel<"stage">()); }

// Class methods.
inline id other_event(NSEventType type, NSPoint location, NSEventModifierFlags flags, NSTimeInterval timestamp,
                      NSInteger window_number, id context, NSEventSubtype subtype, NSInteger data1,
                      NSInteger data2) {
  // The arguments go in selector order. For NSEventTypeApplicationDefined, AppKit only carries the
  // subtype and data fields through, so the zeros stop_app_immediately passes elsewhere are
  // harmless.
  return msg_send<id>(objc::cls<"NSEvent">(),
                      objc::sel<"otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:"
                                "subtype:data1:data2:">(),
                      type, location, flags, timestamp, window_number, context, subtype, data1, data2);
}
// Builds a synthetic mouse event. The location is in the coordinates of the window named by
// window_number.
inline id mouse_event(NSEventType type, NSPoint location, NSEventModifierFlags flags, NSTimeInterval timestamp,
                      NSInteger window_number, id context, NSInteger event_number, NSInteger click_count,
                      float pressure) {
  return msg_send<id>(objc::cls<"NSEvent">(),
                      objc::sel<"mouseEventWithType:location:modifierFlags:timestamp:windowNumber:context:"
                                "eventNumber:clickCount:pressure:">(),
                      type, location, flags, timestamp, window_number, context, event_number, click_count,
                      pressure);
}
// Builds a synthetic key event. characters and characters_ignoring_modifiers are NSString objects,
// and key_code is the hardware key code.
inline id key_event(NSEventType type, NSPoint location, NSEventModifierFlags flags, NSTimeInterval timestamp,
                    NSInteger window_number, id context, id characters, id characters_ignoring_modifiers,
                    BOOL is_a_repeat, unsigned short key_code) {
  return msg_send<id>(objc::cls<"NSEvent">(),
                      objc::sel<"keyEventWithType:location:modifierFlags:timestamp:windowNumber:context:"
                                "characters:charactersIgnoringModifiers:isARepeat:keyCode:">(),
                      type, location, flags, timestamp, window_number, context, characters,
                      characters_ignoring_modifiers, is_a_repeat, key_code);
}
// Bit i set while mouse button i is held.
inline NSUInteger pressed_mouse_buttons() {
  // For example, left and right held together gives 0b11 = 3, and left alone gives 1.
  return msg_send<NSUInteger>(objc::cls<"NSEvent">(), objc::sel<"pressedMouseButtons">());
}
// The pointer in screen coordinates (origin at the bottom left of the main display).
inline NSPoint mouse_location() { return msg_send<NSPoint>(objc::cls<"NSEvent">(), objc::sel<"mouseLocation">()); }
}  // namespace event

// NSScreen.
namespace screen {
// The first entry is the screen carrying the menu bar. main_screen is the one holding the key
// window, so the two can differ.
inline id screens() { return msg_send<id>(objc::cls<"NSScreen">(), objc::sel<"screens">()); }
inline id main_screen() { return msg_send<id>(objc::cls<"NSScreen">(), objc::sel<"mainScreen">()); }
// frame is in global coordinates, with the origin at the bottom left of the first screen.
// visible_frame is the part left after the menu bar and the dock.
inline NSRect frame(id s) { return msg_send<NSRect>(s, objc::sel<"frame">()); }
inline NSRect visible_frame(id s) { return msg_send<NSRect>(s, objc::sel<"visibleFrame">()); }
// 2.0 on a Retina display and 1.0 otherwise. Multiplying a size in points by it gives pixels.
inline CGFloat backing_scale_factor(id s) { return msg_send<CGFloat>(s, objc::sel<"backingScaleFactor">()); }
inline id device_description(id s) { return msg_send<id>(s, objc::sel<"deviceDescription">()); }
}  // namespace screen

// NSView.
namespace view {
// Takes the result of alloc. Under Cocoa's rules, the alloc and init pair hands the caller an
// owned reference.
inline id init_with_frame(id allocated, NSRect frame) {
  return msg_send<id>(allocated, objc::sel<"initWithFrame:">(), frame);
}
// frame is in the superview's coordinates. bounds is in the view's own coordinates.
inline NSRect frame(id v) { return msg_send<NSRect>(v, objc::sel<"frame">()); }
inline void set_frame(id v, NSRect r) { msg_send<void>(v, objc::sel<"setFrame:">(), r); }
inline void set_frame_origin(id v, NSPoint p) { msg_send<void>(v, objc::sel<"setFrameOrigin:">(), p); }
inline void set_frame_size(id v, NSSize s) { msg_send<void>(v, objc::sel<"setFrameSize:">(), s); }
inline NSRect bounds(id v) { return msg_send<NSRect>(v, objc::sel<"bounds">()); }
inline NSRect visible_rect(id v) { return msg_send<NSRect>(v, objc::sel<"visibleRect">()); }
inline id superview(id v) { return msg_send<id>(v, objc::sel<"superview">()); }
inline id subviews(id v) { return msg_send<id>(v, objc::sel<"subviews">()); }
inline void add_subview(id v, id child) { msg_send<void>(v, objc::sel<"addSubview:">(), child); }
inline void remove_from_superview(id v) { msg_send<void>(v, objc::sel<"removeFromSuperview">()); }
inline id window(id v) { return msg_send<id>(v, objc::sel<"window">()); }
inline BOOL is_hidden(id v) { return msg_send<BOOL>(v, objc::sel<"isHidden">()); }
inline void set_hidden(id v, BOOL hidden) { msg_send<void>(v, objc::sel<"setHidden:">(), hidden); }
// display draws at once. set_needs_display only marks the view, so it is drawn in the next display
// cycle. AppKit calls draw_rect itself, with the dirty rectangle.
inline void display(id v) { msg_send<void>(v, objc::sel<"display">()); }
inline void set_needs_display(id v, BOOL flag) { msg_send<void>(v, objc::sel<"setNeedsDisplay:">(), flag); }
inline void draw_rect(id v, NSRect dirty) { msg_send<void>(v, objc::sel<"drawRect:">(), dirty); }
// With `from` nil, the point is taken as being in window coordinates.
inline NSPoint convert_point_from_view(id v, NSPoint p, id from) {
  return msg_send<NSPoint>(v, objc::sel<"convertPoint:fromView:">(), p, from);
}
// Needed before NSViewFrameDidChangeNotification is posted for this view.
inline void set_posts_frame_changed_notifications(id v, BOOL flag) {
  msg_send<void>(v, objc::sel<"setPostsFrameChangedNotifications:">(), flag);
}
inline void set_wants_layer(id v, BOOL flag) { msg_send<void>(v, objc::sel<"setWantsLayer:">(), flag); }
// Makes an OpenGL surface render at the backing's pixel size instead of at the size in points.
inline void set_wants_best_resolution_opengl_surface(id v, BOOL flag) {
  msg_send<void>(v, objc::sel<"setWantsBestResolutionOpenGLSurface:">(), flag);
}
// Makes AppKit send mouseEntered: and mouseExited: to `owner` for `rect`.
inline NSTrackingRectTag add_tracking_rect(id v, NSRect rect, id owner, void* user_data, BOOL assume_inside) {
  // Keep the returned tag: remove_tracking_rect needs the same tag to stop the entered and exited
  // messages.
  return msg_send<NSTrackingRectTag>(v, objc::sel<"addTrackingRect:owner:userData:assumeInside:">(), rect, owner,
                                     user_data, assume_inside);
}
inline void remove_tracking_rect(id v, NSTrackingRectTag tag) {
  msg_send<void>(v, objc::sel<"removeTrackingRect:">(), tag);
}
// Inside resetCursorRects only: shows `cursor` while the pointer is over `rect`.
inline void add_cursor_rect(id v, NSRect rect, id cursor) {
  msg_send<void>(v, objc::sel<"addCursorRect:cursor:">(), rect, cursor);
}
inline id input_context(id v) { return msg_send<id>(v, objc::sel<"inputContext">()); }
// Takes an NSArray of key events and turns them into text insertion or command calls on the view,
// going through the input method if one is active.
inline void interpret_key_events(id v, id events) {
  msg_send<void>(v, objc::sel<"interpretKeyEvents:">(), events);
}
}  // namespace view

// NSTextInputContext.
namespace text_input_context {
inline id init_with_client(id allocated, id client) {
  return msg_send<id>(allocated, objc::sel<"initWithClient:">(), client);
}
// Drops the text still being composed in an input method, without committing it.
inline void discard_marked_text(id c) { msg_send<void>(c, objc::sel<"discardMarkedText">()); }
}  // namespace text_input_context

// NSAttributedString and NSMutableAttributedString.
namespace attributed_string {
inline id string(id a) { return msg_send<id>(a, objc::sel<"string">()); }
// Counts UTF-16 units, not characters. A character outside the basic plane counts as 2.
inline NSUInteger length(id a) { return msg_send<NSUInteger>(a, objc::sel<"length">()); }
inline id create_mutable() { return ns::object::create(objc::cls<"NSMutableAttributedString">()); }
// alloc followed by an init method, so, as with init_with_frame, the caller owns the result.
inline id create_mutable_with_string(id text) {
  return msg_send<id>(ns::object::alloc(objc::cls<"NSMutableAttributedString">()), objc::sel<"initWithString:">(),
                      text);
}
inline id create_mutable_with_attributed_string(id other) {
  return msg_send<id>(ns::object::alloc(objc::cls<"NSMutableAttributedString">()),
                      objc::sel<"initWithAttributedString:">(), other);
}
}  // namespace attributed_string

// NSPasteboard and the dragging information a destination is handed.
namespace pasteboard {
// With NSFilenamesPboardType, the answer is an NSArray of path strings, or nil when the pasteboard
// holds none.
inline id property_list_for_type(id p, id type) {
  return msg_send<id>(p, objc::sel<"propertyListForType:">(), type);
}
}  // namespace pasteboard
namespace dragging_info {
inline id dragging_pasteboard(id info) { return msg_send<id>(info, objc::sel<"draggingPasteboard">()); }
}  // namespace dragging_info

// NSWindow: the basics; more selectors join as the window code needs them.
namespace window {
// The rectangle gives the content area, not the frame including the title bar, in screen
// coordinates. With defer YES, the window server's window is made only when the window is first
// shown.
inline id init_with_content_rect(id allocated, NSRect content, NSWindowStyleMask style, NSBackingStoreType backing,
                                 BOOL defer) {
  return msg_send<id>(allocated, objc::sel<"initWithContentRect:styleMask:backing:defer:">(), content, style,
                      backing, defer);
}
// Includes the title bar, unlike the content rectangle. The two conversions below map between them
// using the window's style.
inline NSRect frame(id w) { return msg_send<NSRect>(w, objc::sel<"frame">()); }
inline void set_frame(id w, NSRect r, BOOL display) {
  msg_send<void>(w, objc::sel<"setFrame:display:">(), r, display);
}
inline void set_frame_animate(id w, NSRect r, BOOL display, BOOL animate) {
  msg_send<void>(w, objc::sel<"setFrame:display:animate:">(), r, display, animate);
}
inline NSRect content_rect_for_frame_rect(id w, NSRect r) {
  return msg_send<NSRect>(w, objc::sel<"contentRectForFrameRect:">(), r);
}
inline NSRect frame_rect_for_content_rect(id w, NSRect r) {
  return msg_send<NSRect>(w, objc::sel<"frameRectForContentRect:">(), r);
}
// Takes points. The DPI handling in AppState divides a pixel size by the scale factor first. For
// example, 1600×1200 pixels at 2.0 becomes 800×600.
inline void set_content_size(id w, NSSize s) { msg_send<void>(w, objc::sel<"setContentSize:">(), s); }
inline void set_frame_top_left_point(id w, NSPoint p) {
  msg_send<void>(w, objc::sel<"setFrameTopLeftPoint:">(), p);
}
// Centres the window horizontally and places it somewhat above the vertical centre of its screen.
inline void center(id w) { msg_send<void>(w, objc::sel<"center">()); }
inline id content_view(id w) { return msg_send<id>(w, objc::sel<"contentView">()); }
inline void set_content_view(id w, id v) { msg_send<void>(w, objc::sel<"setContentView:">(), v); }
inline id delegate(id w) { return msg_send<id>(w, objc::sel<"delegate">()); }
inline void set_delegate(id w, id d) { msg_send<void>(w, objc::sel<"setDelegate:">(), d); }
inline BOOL is_visible(id w) { return msg_send<BOOL>(w, objc::sel<"isVisible">()); }
inline BOOL is_key_window(id w) { return msg_send<BOOL>(w, objc::sel<"isKeyWindow">()); }
inline BOOL is_main_window(id w) { return msg_send<BOOL>(w, objc::sel<"isMainWindow">()); }
// Hides the window without closing it. order_front and make_key_and_order_front show it again.
inline void order_out(id w, id sender) { msg_send<void>(w, objc::sel<"orderOut:">(), sender); }
inline void order_front(id w, id sender) { msg_send<void>(w, objc::sel<"orderFront:">(), sender); }
inline void make_key_and_order_front(id w, id sender) {
  msg_send<void>(w, objc::sel<"makeKeyAndOrderFront:">(), sender);
}
inline void miniaturize(id w, id sender) { msg_send<void>(w, objc::sel<"miniaturize:">(), sender); }
inline void deminiaturize(id w, id sender) { msg_send<void>(w, objc::sel<"deminiaturize:">(), sender); }
inline BOOL is_miniaturized(id w) { return msg_send<BOOL>(w, objc::sel<"isMiniaturized">()); }
inline void zoom(id w, id sender) { msg_send<void>(w, objc::sel<"zoom:">(), sender); }
inline BOOL is_zoomed(id w) { return msg_send<BOOL>(w, objc::sel<"isZoomed">()); }
// If released-when-closed is YES, closing also releases the window. Owners that keep their own
// reference set it to NO first.
inline void close(id w) { msg_send<void>(w, objc::sel<"close">()); }
inline void send_event(id w, id event) { msg_send<void>(w, objc::sel<"sendEvent:">(), event); }
inline id title(id w) { return msg_send<id>(w, objc::sel<"title">()); }
inline void set_title(id w, id t) { msg_send<void>(w, objc::sel<"setTitle:">(), t); }
inline NSInteger window_number(id w) { return msg_send<NSInteger>(w, objc::sel<"windowNumber">()); }
inline CGFloat backing_scale_factor(id w) { return msg_send<CGFloat>(w, objc::sel<"backingScaleFactor">()); }
// nil while the window is entirely off every screen.
inline id screen(id w) { return msg_send<id>(w, objc::sel<"screen">()); }
inline NSWindowStyleMask style_mask(id w) { return msg_send<NSWindowStyleMask>(w, objc::sel<"styleMask">()); }
inline void set_style_mask(id w, NSWindowStyleMask m) { msg_send<void>(w, objc::sel<"setStyleMask:">(), m); }
inline BOOL can_hide(id w) { return msg_send<BOOL>(w, objc::sel<"canHide">()); }
inline void set_can_hide(id w, BOOL flag) { msg_send<void>(w, objc::sel<"setCanHide:">(), flag); }
inline void set_released_when_closed(id w, BOOL flag) {
  msg_send<void>(w, objc::sel<"setReleasedWhenClosed:">(), flag);
}
inline NSWindowLevel level(id w) { return msg_send<NSWindowLevel>(w, objc::sel<"level">()); }
inline void set_level(id w, NSWindowLevel l) { msg_send<void>(w, objc::sel<"setLevel:">(), l); }
inline id first_responder(id w) { return msg_send<id>(w, objc::sel<"firstResponder">()); }
// NO when the window or the responder refused the change, in which case the old first responder
// stays.
inline BOOL make_first_responder(id w, id r) { return msg_send<BOOL>(w, objc::sel<"makeFirstResponder:">(), r); }
// Off by default. Without it, mouseMoved: is never sent to the window's views.
inline void set_accepts_mouse_moved_events(id w, BOOL flag) {
  msg_send<void>(w, objc::sel<"setAcceptsMouseMovedEvents:">(), flag);
}
inline void set_initial_first_responder(id w, id r) {
  msg_send<void>(w, objc::sel<"setInitialFirstResponder:">(), r);
}
// nil when the window has no such button (a window without a title bar).
inline id standard_window_button(id w, NSWindowButton kind) {
  return msg_send<id>(w, objc::sel<"standardWindowButton:">(), kind);
}
// These three are read from the style mask: Resizable, Miniaturizable and Closable.
inline BOOL is_resizable(id w) { return msg_send<BOOL>(w, objc::sel<"isResizable">()); }
inline BOOL is_miniaturizable(id w) { return msg_send<BOOL>(w, objc::sel<"isMiniaturizable">()); }
inline BOOL has_close_box(id w) { return msg_send<BOOL>(w, objc::sel<"hasCloseBox">()); }
// Acts as if the close button were pressed, so the delegate can still refuse. Without a close box
// it beeps instead.
inline void perform_close(id w, id sender) { msg_send<void>(w, objc::sel<"performClose:">(), sender); }
inline void set_titlebar_appears_transparent(id w, BOOL flag) {
  msg_send<void>(w, objc::sel<"setTitlebarAppearsTransparent:">(), flag);
}
inline void set_title_visibility(id w, NSWindowTitleVisibility v) {
  msg_send<void>(w, objc::sel<"setTitleVisibility:">(), v);
}
inline BOOL is_movable_by_window_background(id w) {
  return msg_send<BOOL>(w, objc::sel<"isMovableByWindowBackground">());
}
inline void set_movable_by_window_background(id w, BOOL flag) {
  msg_send<void>(w, objc::sel<"setMovableByWindowBackground:">(), flag);
}
// Call from mouseDown: with the event just received. AppKit then moves the window as the pointer
// drags it.
inline void perform_window_drag(id w, id event) {
  msg_send<void>(w, objc::sel<"performWindowDragWithEvent:">(), event);
}
// NSWindowSharingNone keeps the window out of screen captures.
inline void set_sharing_type(id w, NSWindowSharingType t) { msg_send<void>(w, objc::sel<"setSharingType:">(), t); }
inline void set_resize_increments(id w, NSSize s) { msg_send<void>(w, objc::sel<"setResizeIncrements:">(), s); }
// The child moves with the parent and stays ordered above it.
inline void add_child_window(id parent, id child, NSWindowOrderingMode ordered) {
  msg_send<void>(parent, objc::sel<"addChildWindow:ordered:">(), child, ordered);
}
// Class-wide: whether windows of the app are grouped into tabs automatically.
inline void set_allows_automatic_window_tabbing(BOOL flag) {
  // Sent to the class, not to a window, so it affects every window the app makes afterwards.
  msg_send<void>(objc::cls<"NSWindow">(), objc::sel<"setAllowsAutomaticWindowTabbing:">(), flag);
}
inline void set_tabbing_identifier(id w, id identifier) {
  msg_send<void>(w, objc::sel<"setTabbingIdentifier:">(), identifier);
}
inline void set_has_shadow(id w, BOOL flag) { msg_send<void>(w, objc::sel<"setHasShadow:">(), flag); }
// A see-through window needs both set_opaque(NO) and a clear or translucent background colour.
inline void set_opaque(id w, BOOL flag) { msg_send<void>(w, objc::sel<"setOpaque:">(), flag); }
inline void set_background_color(id w, id color) { msg_send<void>(w, objc::sel<"setBackgroundColor:">(), color); }
// These limit the frame size, title bar included, not the content size.
inline void set_min_size(id w, NSSize s) { msg_send<void>(w, objc::sel<"setMinSize:">(), s); }
inline void set_max_size(id w, NSSize s) { msg_send<void>(w, objc::sel<"setMaxSize:">(), s); }
inline void register_for_dragged_types(id w, id types) {
  msg_send<void>(w, objc::sel<"registerForDraggedTypes:">(), types);
}
inline NSWindowCollectionBehavior collection_behavior(id w) {
  return msg_send<NSWindowCollectionBehavior>(w, objc::sel<"collectionBehavior">());
}
inline void set_collection_behavior(id w, NSWindowCollectionBehavior b) {
  msg_send<void>(w, objc::sel<"setCollectionBehavior:">(), b);
}
// Makes AppKit call resetCursorRects on the view again, which is the only place add_cursor_rect
// may be used.
inline void invalidate_cursor_rects_for_view(id w, id v) {
  msg_send<void>(w, objc::sel<"invalidateCursorRectsForView:">(), v);
}
inline void select_next_key_view(id w, id sender) { msg_send<void>(w, objc::sel<"selectNextKeyView:">(), sender); }
inline void select_previous_key_view(id w, id sender) {
  msg_send<void>(w, objc::sel<"selectPreviousKeyView:">(), sender);
}
}  // namespace window

// NSButton (the title bar's standard buttons).
namespace button {
inline BOOL is_enabled(id b) { return msg_send<BOOL>(b, objc::sel<"isEnabled">()); }
inline void set_enabled(id b, BOOL flag) { msg_send<void>(b, objc::sel<"setEnabled:">(), flag); }
}  // namespace button

// NSDockTile (the app's icon in the dock).
namespace dock_tile {
inline id content_view(id t) { return msg_send<id>(t, objc::sel<"contentView">()); }
// The dock does not redraw a custom content view by itself; call display after changing what it
// draws.
inline void set_content_view(id t, id v) { msg_send<void>(t, objc::sel<"setContentView:">(), v); }
inline NSSize size(id t) { return msg_send<NSSize>(t, objc::sel<"size">()); }
inline void display(id t) { msg_send<void>(t, objc::sel<"display">()); }
inline id badge_label(id t) { return msg_send<id>(t, objc::sel<"badgeLabel">()); }
// Passing nil removes the badge.
inline void set_badge_label(id t, id label) { msg_send<void>(t, objc::sel<"setBadgeLabel:">(), label); }
}  // namespace dock_tile

// NSProgressIndicator (an NSView).
namespace progress_indicator {
// The value lies between the indicator's minimum and maximum, which default to 0 and 100.
inline double double_value(id p) { return msg_send<double>(p, objc::sel<"doubleValue">()); }
inline void set_double_value(id p, double v) { msg_send<void>(p, objc::sel<"setDoubleValue:">(), v); }
}  // namespace progress_indicator

// NSImage and NSImageView.
namespace image_view {
inline id with_image(id image) {
  return msg_send<id>(objc::cls<"NSImageView">(), objc::sel<"imageViewWithImage:">(), image);
}
inline id image(id v) { return msg_send<id>(v, objc::sel<"image">()); }
}  // namespace image_view

// NSColor: drawing colours.
namespace color {
inline id with_white(CGFloat white, CGFloat alpha) {
  return msg_send<id>(objc::cls<"NSColor">(), objc::sel<"colorWithWhite:alpha:">(), white, alpha);
}
inline id with_rgba(CGFloat r, CGFloat g, CGFloat b, CGFloat a) {
  return msg_send<id>(objc::cls<"NSColor">(), objc::sel<"colorWithRed:green:blue:alpha:">(), r, g, b, a);
}
// These system colours follow the effective appearance, unlike the fixed values with_white and
// with_rgba give.
inline id system_red() { return msg_send<id>(objc::cls<"NSColor">(), objc::sel<"systemRedColor">()); }
inline id system_yellow() { return msg_send<id>(objc::cls<"NSColor">(), objc::sel<"systemYellowColor">()); }
inline id system_blue() { return msg_send<id>(objc::cls<"NSColor">(), objc::sel<"systemBlueColor">()); }
// Fully transparent: alpha 0. It is used as the window background for see-through windows.
inline id clear() { return msg_send<id>(objc::cls<"NSColor">(), objc::sel<"clearColor">()); }
// Makes the colour the current fill and stroke colour.
inline void set(id c) { msg_send<void>(c, objc::sel<"set">()); }
// Sets only the fill colour. set changes both the fill and the stroke colour.
inline void set_fill(id c) { msg_send<void>(c, objc::sel<"setFill">()); }
}  // namespace color

// NSBezierPath: the shapes the shell fills.
namespace bezier_path {
// Each corner is rounded with the given radii. Radii of 0 give the same path as with_rect.
inline id with_rounded_rect(NSRect r, CGFloat x_radius, CGFloat y_radius) {
  return msg_send<id>(objc::cls<"NSBezierPath">(), objc::sel<"bezierPathWithRoundedRect:xRadius:yRadius:">(), r,
                      x_radius, y_radius);
}
inline id with_rect(NSRect r) {
  return msg_send<id>(objc::cls<"NSBezierPath">(), objc::sel<"bezierPathWithRect:">(), r);
}
// Fills the path with the current fill colour.
inline void fill(id path) { msg_send<void>(path, objc::sel<"fill">()); }
}  // namespace bezier_path

}  // namespace ns
