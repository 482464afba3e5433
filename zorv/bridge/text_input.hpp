// Text Input Sources and Unicode key translation: the current keyboard layout
// and the text a virtual key code gives under it.
#pragma once

#include "zorv/bridge/corefoundation.hpp"

using TISInputSourceRef = struct __TISInputSource*;
struct UCKeyboardLayout;  // opaque: read only through UCKeyTranslate

// Keys of TISGetInputSourceProperty.
extern "C" const CFStringRef kTISPropertyUnicodeKeyLayoutData;  // a CFDataRef
extern "C" const CFStringRef kTISPropertyInputSourceID;         // a CFStringRef

// Key actions and options of UCKeyTranslate.
inline constexpr UInt16 kUCKeyActionDown = 0;
inline constexpr UInt16 kUCKeyActionUp = 1;
inline constexpr UInt16 kUCKeyActionAutoKey = 2;
inline constexpr UInt16 kUCKeyActionDisplay = 3;
inline constexpr OptionBits kUCKeyTranslateNoDeadKeysBit = 0;
inline constexpr OptionBits kUCKeyTranslateNoDeadKeysMask = 1U << kUCKeyTranslateNoDeadKeysBit;

// Modifier key state of UCKeyTranslate: the classic modifier bits shifted right by 8.
inline constexpr UInt32 kUCShiftKeyState = 0x02;
inline constexpr UInt32 kUCOptionKeyState = 0x08;
inline constexpr UInt32 kUCControlKeyState = 0x10;

inline constexpr OSStatus kUCKeyTranslateNoError = 0;
inline constexpr OSStatus kUCOutputBufferTooSmall = -25340;
inline constexpr OSStatus kUCInvalidKeyLayout = -25341;  // paramErr-style failure

extern "C" {

// The current keyboard layout source (a new reference), or null when there is none.
TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource(void);
// A property of the source, not retained; null when the source lacks it.
void* TISGetInputSourceProperty(TISInputSourceRef source, CFStringRef key);

OSStatus UCKeyTranslate(const UCKeyboardLayout* layout, UInt16 virtual_key_code, UInt16 key_action,
                        UInt32 modifier_key_state, UInt32 keyboard_type, OptionBits key_translate_options,
                        UInt32* dead_key_state, UniCharCount max_string_length, UniCharCount* actual_string_length,
                        UniChar unicode_string[]);

// The keyboard type of the last key event.
UInt8 LMGetKbdType(void);

}  // extern "C"
