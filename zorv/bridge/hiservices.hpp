// Process transformation: whether the app has a dock icon and a menu bar.
#pragma once

#include "zorv/bridge/corefoundation.hpp"

// A process named by two 32-bit halves; the calling process is written {kNoProcess,
// kCurrentProcess}, with the high half zero and kCurrentProcess in the low half.
struct ProcessSerialNumber {
  UInt32 highLongOfPSN;
  UInt32 lowLongOfPSN;
};
inline constexpr UInt32 kNoProcess = 0;
inline constexpr UInt32 kSystemProcess = 1;
inline constexpr UInt32 kCurrentProcess = 2;

using ProcessApplicationTransformState = UInt32;
inline constexpr ProcessApplicationTransformState kProcessTransformToForegroundApplication = 1;
inline constexpr ProcessApplicationTransformState kProcessTransformToBackgroundApplication = 2;
inline constexpr ProcessApplicationTransformState kProcessTransformToUIElementApplication = 4;

inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus paramErr = -50;

// Moves the process named by `psn` to `state` and answers noErr on success, otherwise another
// OSStatus such as paramErr.
extern "C" OSStatus TransformProcessType(const ProcessSerialNumber* psn, ProcessApplicationTransformState state);
