// CoreFoundation objects: every CF object is an object of the runtime, so
// CFRetain/CFRelease are retain/release and CFEqual is isEqual:. CFString is
// NSString, CFData is NSData, CFArray is NSArray; CFUUID is its own class.
// The process-wide string constants of the bridge live here too.
#include <cstring>

#include "macsim/internal.hpp"

namespace macsim {

namespace {

// isEqual: compares other's class against this exact class, so no object of a subclass is ever
// equal to a CFUUID.
Class g_uuid;
struct UuidData {
  // The 16 raw bytes: new_uuid copies them in and CFUUIDGetUUIDBytes copies them out.
  CFUUIDBytes bytes{};
};
StateSlot<UuidData> g_uuid_state;

// ensure_builtins runs first because the exported constants below call this during static
// initialization, before any other setup. Each constant is immortal, so retain and release on it
// leave it alive.
id constant(const char* text) {
  ensure_builtins();
  id s = new_string(text);
  make_immortal(s);
  return s;
}

// A NULL argument to any CF function that calls this ends the process, with the function's name in
// the message. It never returns a neutral answer.
void require(CFTypeRef cf, const char* function) {
  if (cf == nullptr) fatal(std::string(function) + " called with NULL");
}

}  // namespace

// The object comes straight from allocate_object and nothing here keeps it.
// CGDisplayCreateUUIDFromDisplayID hands it on as its Create result.
id new_uuid(const CFUUIDBytes& bytes) {
  ensure_builtins();
  id u = allocate_object(g_uuid, 0);
  g_uuid_state.of(u).bytes = bytes;
  return u;
}

void declare_core_foundation_classes() {
  g_uuid = declare_class("__CFUUID", lookup_class("NSObject"), [](Class cls) {
    g_uuid_state.add_to(cls, "_uuid");
    objc::add_method(cls, "dealloc", +[](id self, SEL) {
      g_uuid_state.destroy(self);
      super_dealloc(self, g_uuid);
    });
    objc::add_method(cls, "isEqual:", +[](id self, SEL, id other) -> BOOL {
      // A nil argument or an object of any other class gives NO before any bytes are compared.
      if (other == nullptr || other->isa != g_uuid) return NO;
      return std::memcmp(&g_uuid_state.of(self).bytes, &g_uuid_state.of(other).bytes, sizeof(CFUUIDBytes)) == 0;
    });
  });
}

}  // namespace macsim

using namespace macsim;

extern "C" {

// The CF and NS run loop mode names below are the same string objects, so each pair compares equal
// by pointer.
const CFRunLoopMode kCFRunLoopDefaultMode = id_to_cfstring(constant("kCFRunLoopDefaultMode"));
const CFRunLoopMode kCFRunLoopCommonModes = id_to_cfstring(constant("kCFRunLoopCommonModes"));
// This reads kCFRunLoopDefaultMode, so it must stay below it. Dynamic initialization runs in order
// of definition within one translation unit.
id const NSDefaultRunLoopMode = cf_to_id(kCFRunLoopDefaultMode);
id const NSRunLoopCommonModes = cf_to_id(kCFRunLoopCommonModes);
id const NSEventTrackingRunLoopMode = constant("NSEventTrackingRunLoopMode");
id const NSModalPanelRunLoopMode = constant("NSModalPanelRunLoopMode");
id const NSUserActivityTypeBrowsingWeb = constant("NSUserActivityTypeBrowsingWeb");
id const NSApplicationDidFinishLaunchingNotification = constant("NSApplicationDidFinishLaunchingNotification");
id const NSApplicationWillTerminateNotification = constant("NSApplicationWillTerminateNotification");
id const NSViewFrameDidChangeNotification = constant("NSViewFrameDidChangeNotification");
id const NSFilenamesPboardType = constant("NSFilenamesPboardType");
id const NSAppearanceNameAqua = constant("NSAppearanceNameAqua");
id const NSAppearanceNameDarkAqua = constant("NSAppearanceNameDarkAqua");
const CFStringRef kTISPropertyUnicodeKeyLayoutData = id_to_cfstring(constant("TISPropertyUnicodeKeyLayoutData"));
const CFStringRef kTISPropertyInputSourceID = id_to_cfstring(constant("TISPropertyInputSourceID"));
const double NSAppKitVersionNumber = 2299.0;

CFTypeRef CFRetain(CFTypeRef cf) {
  require(cf, "CFRetain");
  return objc_retain(cf_to_id(cf));
}

void CFRelease(CFTypeRef cf) {
  require(cf, "CFRelease");
  objc_release(cf_to_id(cf));
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  require(a, "CFEqual");
  require(b, "CFEqual");
  // Identical pointers are equal without sending a message. That also holds for an object whose
  // isEqual: would answer NO.
  if (a == b) return 1;
  return msg_send<BOOL>(cf_to_id(a), objc::sel<"isEqual:">(), cf_to_id(b)) ? 1 : 0;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  require(cf, "CFGetRetainCount");
  // The relaxed load is only a snapshot; it can be stale while other threads retain or release.
  return cf_to_id(cf)->refs.load(std::memory_order_relaxed);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  // Only UTF-8 is served. Any other encoding, or NULL text, answers NULL rather than ending the
  // process.
  if (text == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  ensure_builtins();
  return id_to_cfstring(new_string(text));
}

CFIndex CFStringGetLength(CFStringRef s) {
  require(s, "CFStringGetLength");
  return static_cast<CFIndex>(ns::string::length(cf_to_id(s)));
}

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex buffer_size, CFStringEncoding encoding) {
  require(s, "CFStringGetCString");
  if (encoding != kCFStringEncodingUTF8 || buffer == nullptr) return 0;
  std::string text = string_value(cf_to_id(s));
  // The buffer needs room for the terminating zero. "abc" needs buffer_size 4; with 3 the call
  // answers 0 and writes nothing.
  if (static_cast<CFIndex>(text.size()) + 1 > buffer_size) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
  require(data, "CFDataGetBytePtr");
  return static_cast<const UInt8*>(ns::data::bytes(cf_to_id(data)));
}

CFIndex CFDataGetLength(CFDataRef data) {
  require(data, "CFDataGetLength");
  return static_cast<CFIndex>(ns::data::length(cf_to_id(data)));
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  require(array, "CFArrayGetCount");
  return static_cast<CFIndex>(ns::array::count(cf_to_id(array)));
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  require(array, "CFArrayGetValueAtIndex");
  // The CF index is converted to NSUInteger as it stands and passed to object_at_index.
  return ns::array::object_at_index(cf_to_id(array), static_cast<NSUInteger>(index));
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  require(uuid, "CFUUIDGetUUIDBytes");
  return g_uuid_state.of(cf_to_id(uuid)).bytes;
}

}  // extern "C"
