// CoreGraphics display services as the shell uses them: the active displays,
// their bounds, sizes, UUIDs and model numbers, display modes, capture and
// fades, the shielding window level and the cursor position.
//
// Display bounds are in points, in global coordinates with the origin at the
// top-left corner of the main display and y growing downwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorv/bridge/corefoundation.hpp"

using CGDirectDisplayID = std::uint32_t;
using CGError = std::int32_t;
using CGDisplayCount = std::uint32_t;
using CGDisplayModeRef = struct CGDisplayMode*;
using CGDisplayFadeReservationToken = std::uint32_t;
using CGDisplayBlendFraction = float;
using CGDisplayFadeInterval = float;
using CGDisplayReservationInterval = float;
using CGConfigureOption = std::uint32_t;
using CGWindowLevel = std::int32_t;
// The kernel's four-byte truth value, which a few display calls take in place
// of the one-byte Boolean.
using boolean_t = int;

inline constexpr CGError kCGErrorSuccess = 0;
inline constexpr CGError kCGErrorFailure = 1000;
inline constexpr CGError kCGErrorIllegalArgument = 1001;
inline constexpr CGError kCGErrorInvalidConnection = 1002;
inline constexpr CGError kCGErrorCannotComplete = 1004;
inline constexpr CGError kCGErrorNoneAvailable = 1011;

inline constexpr CGDisplayBlendFraction kCGDisplayBlendNormal = 0.0f;
inline constexpr CGDisplayBlendFraction kCGDisplayBlendSolidColor = 1.0f;
inline constexpr CGDisplayFadeReservationToken kCGDisplayFadeReservationInvalidToken = 0;

extern "C" {

CGError CGGetActiveDisplayList(std::uint32_t max_displays, CGDirectDisplayID* active_displays,
                               std::uint32_t* display_count);
CGDirectDisplayID CGMainDisplayID(void);
CGRect CGDisplayBounds(CGDirectDisplayID display);
std::size_t CGDisplayPixelsWide(CGDirectDisplayID display);
std::size_t CGDisplayPixelsHigh(CGDirectDisplayID display);
std::uint32_t CGDisplayModelNumber(CGDirectDisplayID display);
// A new UUID object (release it), or null for an unknown display.
CFUUIDRef CGDisplayCreateUUIDFromDisplayID(CGDirectDisplayID display);

// Display modes. The copy functions answer new references.
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
CFArrayRef CGDisplayCopyAllDisplayModes(CGDirectDisplayID display, CFTypeRef options);
std::size_t CGDisplayModeGetWidth(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetHeight(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode);
std::size_t CGDisplayModeGetPixelHeight(CGDisplayModeRef mode);
double CGDisplayModeGetRefreshRate(CGDisplayModeRef mode);
// The mode's pixel layout as an IOKit pixel-encoding string (a new reference).
CFStringRef CGDisplayModeCopyPixelEncoding(CGDisplayModeRef mode);
CGDisplayModeRef CGDisplayModeRetain(CGDisplayModeRef mode);
void CGDisplayModeRelease(CGDisplayModeRef mode);
CGError CGDisplaySetDisplayMode(CGDirectDisplayID display, CGDisplayModeRef mode, CFTypeRef options);

// Capture, fades and the permanent configuration.
CGError CGDisplayCapture(CGDirectDisplayID display);
CGError CGDisplayRelease(CGDirectDisplayID display);
void CGRestorePermanentDisplayConfiguration(void);
CGError CGAcquireDisplayFadeReservation(CGDisplayReservationInterval seconds, CGDisplayFadeReservationToken* token);
CGError CGReleaseDisplayFadeReservation(CGDisplayFadeReservationToken token);
CGError CGDisplayFade(CGDisplayFadeReservationToken token, CGDisplayFadeInterval duration,
                      CGDisplayBlendFraction start_blend, CGDisplayBlendFraction end_blend, float red, float green,
                      float blue, boolean_t synchronous);
CGWindowLevel CGShieldingWindowLevel(void);

// The cursor.
CGError CGWarpMouseCursorPosition(CGPoint point);
CGError CGAssociateMouseAndMouseCursorPosition(boolean_t connected);

}  // extern "C"

inline bool CGRectContainsPoint(CGRect r, CGPoint p) {
  return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
         p.y < r.origin.y + r.size.height;
}
// Bits per pixel of an IOKit pixel-encoding text: 32 for 8-bit channels, 30
// for 10-bit channels, 16 for 5-bit channels, 0 for any other layout.
inline std::uint16_t pixel_encoding_bit_depth(std::string_view encoding) {
  if (encoding == "--------RRRRRRRRGGGGGGGGBBBBBBBB") return 32;
  if (encoding == "--RRRRRRRRRRGGGGGGGGGGBBBBBBBBBB") return 30;
  if (encoding == "-RRRRRGGGGGBBBBB") return 16;
  return 0;
}

// Bits per pixel of a display mode, read from its pixel encoding.
inline std::uint16_t display_mode_bit_depth(CGDisplayModeRef mode) {
  const auto encoding = cf::Owned<CFStringRef>::adopt(CGDisplayModeCopyPixelEncoding(mode));
  if (!encoding) return 0;
  char text[64] = {};
  if (!CFStringGetCString(encoding.get(), text, /*buffer_size=*/sizeof text, kCFStringEncodingUTF8)) return 0;
  return pixel_encoding_bit_depth(text);
}

inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height) { return {{x, y}, {width, height}}; }
inline CGPoint CGPointMake(CGFloat x, CGFloat y) { return {x, y}; }
inline CGSize CGSizeMake(CGFloat width, CGFloat height) { return {width, height}; }
