// Foundation as the shell uses it: one inline function per selector, grouped
// by class, plus the geometry helpers and the constants the shell reads.
//
// Ownership follows the usual naming rule: functions named alloc, new, copy or
// create answer a reference the caller owns; every other function answers an
// object the caller does not own (autoreleased or owned by its receiver).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "zorv/bridge/runtime.hpp"

using NSTimeInterval = double;
using NSStringEncoding = NSUInteger;
inline constexpr NSStringEncoding NSUTF8StringEncoding = 4;

struct NSFastEnumerationState {
  unsigned long state;
  id* itemsPtr;
  unsigned long* mutationsPtr;
  unsigned long extra[5];
};

extern "C" {
extern id const NSUserActivityTypeBrowsingWeb;
extern id const NSDefaultRunLoopMode;
extern id const NSRunLoopCommonModes;
}

// Geometry.
inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return {{x, y}, {w, h}}; }
inline NSPoint NSMakePoint(CGFloat x, CGFloat y) { return {x, y}; }
inline NSSize NSMakeSize(CGFloat w, CGFloat h) { return {w, h}; }
inline NSRange NSMakeRange(NSUInteger location, NSUInteger length) { return {location, length}; }
inline NSRect NSInsetRect(NSRect r, CGFloat dx, CGFloat dy) {
  return {{r.origin.x + dx, r.origin.y + dy}, {r.size.width - 2 * dx, r.size.height - 2 * dy}};
}
inline CGFloat NSMinX(NSRect r) { return r.origin.x; }
inline CGFloat NSMinY(NSRect r) { return r.origin.y; }
inline CGFloat NSMaxX(NSRect r) { return r.origin.x + r.size.width; }
inline CGFloat NSMaxY(NSRect r) { return r.origin.y + r.size.height; }
inline CGFloat NSWidth(NSRect r) { return r.size.width; }
inline CGFloat NSHeight(NSRect r) { return r.size.height; }
// Whether `p` lies in `r` (in unflipped coordinates: the top and right edges are outside).
inline bool NSPointInRect(NSPoint p, NSRect r) {
  return p.x >= r.origin.x && p.y >= r.origin.y && p.x < NSMaxX(r) && p.y < NSMaxY(r);
}
inline bool NSEqualRects(NSRect a, NSRect b) {
  return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width &&
         a.size.height == b.size.height;
}
inline bool NSEqualPoints(NSPoint a, NSPoint b) { return a.x == b.x && a.y == b.y; }
inline bool NSEqualSizes(NSSize a, NSSize b) { return a.width == b.width && a.height == b.height; }

namespace ns {

// NSObject: creation, identity, reference counting, reflection, deferred performs.
namespace object {
inline id alloc(Class cls) { return msg_send<id>(cls, objc::sel<"alloc">()); }
inline id init(id self) { return msg_send<id>(self, objc::sel<"init">()); }
inline id create(Class cls) { return msg_send<id>(cls, objc::sel<"new">()); }  // +new
inline id retain(id self) { return msg_send<id>(self, objc::sel<"retain">()); }
inline void release(id self) { msg_send<void>(self, objc::sel<"release">()); }
inline id autorelease(id self) { return msg_send<id>(self, objc::sel<"autorelease">()); }
inline NSUInteger retain_count(id self) { return msg_send<NSUInteger>(self, objc::sel<"retainCount">()); }
inline Class class_of(id self) { return msg_send<Class>(self, objc::sel<"class">()); }
inline Class superclass_of(id self) { return msg_send<Class>(self, objc::sel<"superclass">()); }
inline BOOL is_kind_of_class(id self, Class cls) {
  return msg_send<BOOL>(self, objc::sel<"isKindOfClass:">(), cls);
}
inline BOOL is_member_of_class(id self, Class cls) {
  return msg_send<BOOL>(self, objc::sel<"isMemberOfClass:">(), cls);
}
inline BOOL responds_to_selector(id self, SEL s) {
  return msg_send<BOOL>(self, objc::sel<"respondsToSelector:">(), s);
}
// For a class receiver: whether the class itself answers `s` (a class method).
inline BOOL class_responds_to_selector(Class cls, SEL s) {
  return msg_send<BOOL>(cls, objc::sel<"respondsToSelector:">(), s);
}
inline BOOL conforms_to_protocol(id self, Protocol* p) {
  return msg_send<BOOL>(self, objc::sel<"conformsToProtocol:">(), p);
}
inline BOOL is_equal(id self, id other) { return msg_send<BOOL>(self, objc::sel<"isEqual:">(), other); }
inline NSUInteger hash(id self) { return msg_send<NSUInteger>(self, objc::sel<"hash">()); }
inline id description(id self) { return msg_send<id>(self, objc::sel<"description">()); }
// Sends `s` (a method that takes no argument and answers an object).
inline id perform_selector(id self, SEL s) { return msg_send<id>(self, objc::sel<"performSelector:">(), s); }
inline id perform_selector(Class self, SEL s) { return msg_send<id>(self, objc::sel<"performSelector:">(), s); }
inline id perform_selector_with_object(id self, SEL s, id object) {
  return msg_send<id>(self, objc::sel<"performSelector:withObject:">(), s, object);
}
// Sends `s` with `object` after `delay` seconds, from a timer of the current
// run loop in the default mode. Receiver and argument are retained until then.
inline void perform_selector_after_delay(id self, SEL s, id object, NSTimeInterval delay) {
  msg_send<void>(self, objc::sel<"performSelector:withObject:afterDelay:">(), s, object, delay);
}
// Sends `s` with `object` on the main thread: now when `wait` and already on
// it, otherwise at the main run loop's next turn in a common mode.
inline void perform_selector_on_main_thread(id self, SEL s, id object, BOOL wait) {
  msg_send<void>(self, objc::sel<"performSelectorOnMainThread:withObject:waitUntilDone:">(), s, object, wait);
}
}  // namespace object

// NSAutoreleasePool, for code that opens a pool as an object.
namespace autorelease_pool {
inline id create() { return object::create(objc::cls<"NSAutoreleasePool">()); }
inline void drain(id pool) { msg_send<void>(pool, objc::sel<"drain">()); }
}  // namespace autorelease_pool

namespace thread {
inline BOOL is_main_thread() { return msg_send<BOOL>(objc::cls<"NSThread">(), objc::sel<"isMainThread">()); }
}  // namespace thread

// NSString (UTF-8 in, UTF-8 out; `length` counts UTF-16 units).
namespace string {
inline id with_utf8(const char* text) {
  return msg_send<id>(objc::cls<"NSString">(), objc::sel<"stringWithUTF8String:">(), text);
}
// An autoreleased string with the bytes of `text` (which need no terminator).
inline id make(std::string_view text) {
  id s = object::alloc(objc::cls<"NSString">());
  s = msg_send<id>(s, objc::sel<"initWithBytes:length:encoding:">(), static_cast<const void*>(text.data()),
                   static_cast<NSUInteger>(text.size()), NSUTF8StringEncoding);
  return object::autorelease(s);
}
// The string's UTF-8 text, owned by the string (valid while it lives); nil gives null.
inline const char* utf8(id s) { return msg_send<const char*>(s, objc::sel<"UTF8String">()); }
inline std::string to_std(id s) {
  const char* text = utf8(s);
  return text == nullptr ? std::string() : std::string(text);
}
inline NSUInteger length(id s) { return msg_send<NSUInteger>(s, objc::sel<"length">()); }
inline BOOL is_equal_to_string(id s, id other) {
  return msg_send<BOOL>(s, objc::sel<"isEqualToString:">(), other);
}
inline id append_path_component(id s, id component) {
  return msg_send<id>(s, objc::sel<"stringByAppendingPathComponent:">(), component);
}
}  // namespace string

namespace number {
inline id with_unsigned_integer(NSUInteger v) {
  return msg_send<id>(objc::cls<"NSNumber">(), objc::sel<"numberWithUnsignedInteger:">(), v);
}
inline id with_integer(NSInteger v) {
  return msg_send<id>(objc::cls<"NSNumber">(), objc::sel<"numberWithInteger:">(), v);
}
inline id with_double(double v) { return msg_send<id>(objc::cls<"NSNumber">(), objc::sel<"numberWithDouble:">(), v); }
inline id with_bool(BOOL v) { return msg_send<id>(objc::cls<"NSNumber">(), objc::sel<"numberWithBool:">(), v); }
inline NSUInteger unsigned_integer_value(id n) {
  return msg_send<NSUInteger>(n, objc::sel<"unsignedIntegerValue">());
}
inline NSInteger integer_value(id n) { return msg_send<NSInteger>(n, objc::sel<"integerValue">()); }
inline double double_value(id n) { return msg_send<double>(n, objc::sel<"doubleValue">()); }
inline BOOL bool_value(id n) { return msg_send<BOOL>(n, objc::sel<"boolValue">()); }
}  // namespace number

// NSArray, NSMutableArray and NSEnumerator.
namespace array {
inline id with_objects(const id* objects, NSUInteger count) {
  return msg_send<id>(objc::cls<"NSArray">(), objc::sel<"arrayWithObjects:count:">(), objects, count);
}
inline id with_objects(std::initializer_list<id> objects) {
  return with_objects(objects.begin(), static_cast<NSUInteger>(objects.size()));
}
inline id create_mutable() { return object::create(objc::cls<"NSMutableArray">()); }
inline void add_object(id mutable_array, id object) {
  msg_send<void>(mutable_array, objc::sel<"addObject:">(), object);
}
inline NSUInteger count(id a) { return msg_send<NSUInteger>(a, objc::sel<"count">()); }
inline id object_at_index(id a, NSUInteger i) { return msg_send<id>(a, objc::sel<"objectAtIndex:">(), i); }
inline id object_enumerator(id a) { return msg_send<id>(a, objc::sel<"objectEnumerator">()); }
inline NSUInteger count_by_enumerating(id a, NSFastEnumerationState* state, id* buffer, NSUInteger len) {
  return msg_send<NSUInteger>(a, objc::sel<"countByEnumeratingWithState:objects:count:">(), state, buffer, len);
}
// Fast enumeration: calls `fn(element)` for each element in order.
template <class F>
void for_each(id a, F&& fn) {
  NSFastEnumerationState state{};  // value-initialised: the enumeration starts from state 0
  id buffer[16];
  for (NSUInteger n; (n = count_by_enumerating(a, &state, buffer, 16)) != 0;) {
    for (NSUInteger i = 0; i < n; ++i) fn(state.itemsPtr[i]);
  }
}
}  // namespace array

namespace enumerator {
inline id next_object(id e) { return msg_send<id>(e, objc::sel<"nextObject">()); }
}  // namespace enumerator

namespace dictionary {
inline id object_for_key(id d, id key) { return msg_send<id>(d, objc::sel<"objectForKey:">(), key); }
inline NSUInteger count(id d) { return msg_send<NSUInteger>(d, objc::sel<"count">()); }
// The property list at `path` as a dictionary; nil when it cannot be read.
inline id with_contents_of_file(id path) {
  return msg_send<id>(objc::cls<"NSDictionary">(), objc::sel<"dictionaryWithContentsOfFile:">(), path);
}
}  // namespace dictionary

namespace data {
// Wraps `bytes` without copying them; they must outlive the object.
inline id with_bytes_no_copy(const void* bytes, NSUInteger length) {
  return msg_send<id>(objc::cls<"NSData">(), objc::sel<"dataWithBytesNoCopy:length:freeWhenDone:">(),
                      const_cast<void*>(bytes), length, NO);
}
inline const void* bytes(id d) { return msg_send<const void*>(d, objc::sel<"bytes">()); }
inline NSUInteger length(id d) { return msg_send<NSUInteger>(d, objc::sel<"length">()); }
}  // namespace data

namespace url {
// nil when `text` is not a URL.
inline id with_string(id text) { return msg_send<id>(objc::cls<"NSURL">(), objc::sel<"URLWithString:">(), text); }
inline id absolute_string(id u) { return msg_send<id>(u, objc::sel<"absoluteString">()); }
}  // namespace url

namespace user_activity {
inline id init_with_activity_type(id allocated, id type) {
  return msg_send<id>(allocated, objc::sel<"initWithActivityType:">(), type);
}
inline id activity_type(id a) { return msg_send<id>(a, objc::sel<"activityType">()); }
inline id webpage_url(id a) { return msg_send<id>(a, objc::sel<"webpageURL">()); }
inline void set_webpage_url(id a, id u) { msg_send<void>(a, objc::sel<"setWebpageURL:">(), u); }
}  // namespace user_activity

namespace notification {
inline id name(id n) { return msg_send<id>(n, objc::sel<"name">()); }
inline id object(id n) { return msg_send<id>(n, objc::sel<"object">()); }
}  // namespace notification

// NSNotificationCenter and NSDistributedNotificationCenter. Observers are not
// retained; an observer that is deallocated is forgotten.
namespace notification_center {
inline id default_center() {
  return msg_send<id>(objc::cls<"NSNotificationCenter">(), objc::sel<"defaultCenter">());
}
inline id default_distributed_center() {
  return msg_send<id>(objc::cls<"NSDistributedNotificationCenter">(), objc::sel<"defaultCenter">());
}
inline void add_observer(id center, id observer, SEL s, id name, id object) {
  msg_send<void>(center, objc::sel<"addObserver:selector:name:object:">(), observer, s, name, object);
}
inline void remove_observer(id center, id observer) {
  msg_send<void>(center, objc::sel<"removeObserver:">(), observer);
}
inline void post_notification_name(id center, id name, id object) {
  msg_send<void>(center, objc::sel<"postNotificationName:object:">(), name, object);
}
}  // namespace notification_center

}  // namespace ns
