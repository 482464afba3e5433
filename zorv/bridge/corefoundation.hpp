// CoreFoundation as the shell uses it: the run loop (modes, observers, timers,
// version-0 sources, wake-up), absolute time, reference counting of CF
// objects, and the few CF value types that AppKit, CoreGraphics and the text
// input services hand back (strings, data, UUIDs, arrays).
#pragma once

#include <cstdint>

#include "zorv/bridge/runtime.hpp"

using Boolean = unsigned char;
using CFIndex = long;
using CFOptionFlags = unsigned long;
using CFHashCode = unsigned long;
using CFTimeInterval = double;
using CFAbsoluteTime = CFTimeInterval;
using UInt8 = std::uint8_t;
using UInt16 = std::uint16_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using OSStatus = std::int32_t;
using OptionBits = std::uint32_t;
using UniChar = std::uint16_t;
using UniCharCount = unsigned long;

// Every CF object here is an object of the runtime, so CFRetain/CFRelease and
// objc_retain/objc_release are interchangeable, and CFStringRef is an NSString.
using CFTypeRef = const void*;
using CFAllocatorRef = const struct __CFAllocator*;
using CFStringRef = const struct __CFString*;
using CFDataRef = const struct __CFData*;
using CFArrayRef = const struct __CFArray*;
using CFUUIDRef = const struct __CFUUID*;
using CFRunLoopRef = struct __CFRunLoop*;
using CFRunLoopObserverRef = struct __CFRunLoopObserver*;
using CFRunLoopTimerRef = struct __CFRunLoopTimer*;
using CFRunLoopSourceRef = struct __CFRunLoopSource*;
using CFRunLoopMode = CFStringRef;

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

// Run-loop activities, in the order of one turn.
using CFRunLoopActivity = CFOptionFlags;
inline constexpr CFRunLoopActivity kCFRunLoopEntry = 1UL << 0;
inline constexpr CFRunLoopActivity kCFRunLoopBeforeTimers = 1UL << 1;
inline constexpr CFRunLoopActivity kCFRunLoopBeforeSources = 1UL << 2;
inline constexpr CFRunLoopActivity kCFRunLoopBeforeWaiting = 1UL << 5;
inline constexpr CFRunLoopActivity kCFRunLoopAfterWaiting = 1UL << 6;
inline constexpr CFRunLoopActivity kCFRunLoopExit = 1UL << 7;
inline constexpr CFRunLoopActivity kCFRunLoopAllActivities = 0x0FFFFFFFUL;

// Results of CFRunLoopRunInMode.
using CFRunLoopRunResult = SInt32;
inline constexpr CFRunLoopRunResult kCFRunLoopRunFinished = 1;
inline constexpr CFRunLoopRunResult kCFRunLoopRunStopped = 2;
inline constexpr CFRunLoopRunResult kCFRunLoopRunTimedOut = 3;
inline constexpr CFRunLoopRunResult kCFRunLoopRunHandledSource = 4;

using CFRunLoopObserverCallBack = void (*)(CFRunLoopObserverRef observer, CFRunLoopActivity activity, void* info);
using CFRunLoopTimerCallBack = void (*)(CFRunLoopTimerRef timer, void* info);

// The contexts, like every C struct of the platform, have no default
// initialisers: declare them value-initialised (`CFRunLoopObserverContext context{};`).
struct CFRunLoopObserverContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
};

struct CFRunLoopTimerContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
};

// Version 0: a source that fires when signalled (and the loop is awake).
struct CFRunLoopSourceContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
  Boolean (*equal)(const void* info1, const void* info2);
  CFHashCode (*hash)(const void* info);
  void (*schedule)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
  void (*cancel)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
  void (*perform)(void* info);
};

struct CFUUIDBytes {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

extern "C" {

extern const CFRunLoopMode kCFRunLoopDefaultMode;
extern const CFRunLoopMode kCFRunLoopCommonModes;

// Objects.
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFIndex CFGetRetainCount(CFTypeRef cf);

// Time: seconds since 1 January 2001 00:00 UTC, from macsim's clock.
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

// Run loops.
CFRunLoopRef CFRunLoopGetMain(void);
CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopRun(void);
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean return_after_source_handled);
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopWakeUp(CFRunLoopRef rl);
Boolean CFRunLoopIsWaiting(CFRunLoopRef rl);
void CFRunLoopAddCommonMode(CFRunLoopRef rl, CFRunLoopMode mode);
CFRunLoopMode CFRunLoopCopyCurrentMode(CFRunLoopRef rl);

CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef allocator, CFOptionFlags activities, Boolean repeats,
                                             CFIndex order, CFRunLoopObserverCallBack callout,
                                             CFRunLoopObserverContext* context);
void CFRunLoopAddObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFRunLoopMode mode);
void CFRunLoopRemoveObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFRunLoopMode mode);
void CFRunLoopObserverInvalidate(CFRunLoopObserverRef observer);
Boolean CFRunLoopObserverIsValid(CFRunLoopObserverRef observer);

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fire_date, CFTimeInterval interval,
                                       CFOptionFlags flags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context);
void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer);
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fire_date);
CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer);
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order, CFRunLoopSourceContext* context);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);

// Strings (UTF-8 here), data, arrays, UUIDs.
using CFStringEncoding = UInt32;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef s);
// Copies the text with a terminating NUL; false when it does not fit.
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex buffer_size, CFStringEncoding encoding);
const UInt8* CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

}  // extern "C"

namespace cf {

// Owns one reference to a CoreFoundation object and releases it when dropped,
// so that every Create or Copy is paired with exactly one CFRelease. Move-only.
template <class Ref>
class Owned {
 public:
  Owned() = default;
  // Takes over a reference the caller already holds (a Create or Copy result).
  static Owned adopt(Ref ref) { return Owned(ref); }
  // Takes a new reference to an object someone else owns.
  static Owned retain(Ref ref) {
    if (ref != nullptr) CFRetain(ref);
    return Owned(ref);
  }

  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = other.ref_;
      other.ref_ = nullptr;
    }
    return *this;
  }
  ~Owned() { reset(); }

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Releases the reference now (CFRelease of null would crash: skipped).
  void reset() {
    if (ref_ != nullptr) CFRelease(ref_);
    ref_ = nullptr;
  }

 private:
  explicit Owned(Ref ref) : ref_(ref) {}
  Ref ref_ = nullptr;
};

}  // namespace cf

// Toll-free bridging between CF and runtime objects.
inline id cf_to_id(CFTypeRef cf) { return static_cast<id>(const_cast<void*>(cf)); }
inline CFStringRef id_to_cfstring(id s) { return reinterpret_cast<CFStringRef>(s); }
