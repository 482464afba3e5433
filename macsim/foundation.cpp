// The Foundation classes: NSObject (the root), NSString, NSNumber, NSArray,
// NSMutableArray, NSEnumerator, NSDictionary, NSData, NSURL, NSUserActivity,
// NSThread and NSAutoreleasePool; the built-in protocols; and the one-time
// declaration of every built-in class.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "macsim/internal.hpp"
#include "macsim/run_loop.hpp"

namespace macsim {

namespace {

// Class handles filled in by declare_foundation_classes; is_kind checks, allocate_object calls and
// state lookups compare against them, so they hold nothing useful until ensure_builtins has run.
Class g_object, g_string, g_number, g_array, g_mutable_array, g_enumerator, g_dictionary, g_data, g_url,
    g_user_activity, g_thread, g_pool;

struct StringData {
  std::string text;
};
struct NumberData {
  // The kind says which one of i, u or d holds the value; a Bool keeps 0 or 1 in i, and the unused
  // fields stay zero.
  enum class Kind { Signed, Unsigned, Double, Bool } kind = Kind::Signed;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  // Converts according to the kind, so Bool with i == 1 gives 1.0 and an Unsigned 7 gives 7.0.
  double as_double() const {
    switch (kind) {
      case Kind::Signed: return static_cast<double>(i);
      case Kind::Unsigned: return static_cast<double>(u);
      case Kind::Double: return d;
      case Kind::Bool: return i != 0 ? 1.0 : 0.0;
    }
    return 0;
  }
  // A Double converts by static_cast, which truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
  // Signed and Bool return i unchanged.
  long long as_signed() const {
    switch (kind) {
      case Kind::Unsigned: return static_cast<long long>(u);
      case Kind::Double: return static_cast<long long>(d);
      default: return i;
    }
  }
  // Signed and Bool values convert modulo 2^64, so a Signed -1 comes back as 18446744073709551615;
  // NSNumber's isEqual: and hash rely on this shared form.
  unsigned long long as_unsigned() const {
    switch (kind) {
      case Kind::Unsigned: return u;
      case Kind::Double: return static_cast<unsigned long long>(d);
      default: return static_cast<unsigned long long>(i);
    }
  }
};
// The mutations counter is what fast enumeration exposes through mutationsPtr; every
// NSMutableArray mutator increments it, so an enumeration in progress can see that the array
// changed.
struct ArrayData {
  std::vector<id> objects;  // retained
  unsigned long mutations = 0;
};
// The index is the position of the next object nextObject returns; it only grows.
struct EnumeratorData {
  id array = nullptr;  // retained
  std::size_t index = 0;
};
struct DictionaryData {
  std::vector<std::pair<id, id>> entries;  // both retained
};
// bytes points either into owned (a copy made by dataWithBytes:length:) or at caller memory (the
// no-copy path); malloced is set only for freeWhenDone and is passed to std::free in dealloc.
struct DataData {
  const void* bytes = nullptr;
  std::size_t length = 0;
  std::vector<unsigned char> owned;
  void* malloced = nullptr;  // freed with the object (freeWhenDone)
};
struct UrlData {
  std::string text;
};
struct ActivityData {
  id type = nullptr;  // retained
  id url = nullptr;   // retained
};
// Holds the token from objc_autoreleasePoolPush until drain pops it.
struct PoolData {
  void* token = nullptr;
};

// Each slot is attached to one class under an ivar name with add_to; methods reach the per-object
// payload through of(), and dealloc uses peek(), tests it for null, then calls destroy before
// super_dealloc.
StateSlot<StringData> g_string_state;
StateSlot<NumberData> g_number_state;
StateSlot<ArrayData> g_array_state;
StateSlot<EnumeratorData> g_enumerator_state;
StateSlot<DictionaryData> g_dictionary_state;
StateSlot<DataData> g_data_state;
StateSlot<UrlData> g_url_state;
StateSlot<ActivityData> g_activity_state;
StateSlot<PoolData> g_pool_state;

// Walks the isa chain and then each superclass, so an NSMutableArray passes a check against
// NSArray; nil is never of any kind.
bool is_kind(id object, Class cls) {
  if (object == nullptr) return false;
  for (Class c = object->isa; c != nullptr; c = c->superclass) {
    if (c == cls) return true;
  }
  return false;
}

// The UTF-8 lead byte decides the sequence length; only 4-byte sequences become UTF-16 surrogate
// pairs and count twice. Example: "é😀" is 2 + 4 bytes and counts 1 + 2 = 3 units.
std::size_t utf16_length(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Deferred and cross-thread performs.

struct PerformRequest {
  // target and argument carry retains that finish_request drops. The three done pointers are set
  // only for a waiting caller; they point at that caller's stack, which stays valid because the
  // caller blocks until done is true.
  id target = nullptr;  // retained
  SEL sel = nullptr;
  id argument = nullptr;  // retained
  std::mutex* done_lock = nullptr;
  std::condition_variable* done_cv = nullptr;
  bool* done = nullptr;
};

// Sends `sel` to `target` with `argument`, or without it when the method
// takes no argument; the result is dropped.
void perform_now(id target, SEL sel, id argument) {
  // A missing method gives an empty encoding, and the send then passes the argument. An encoding
  // ending in "@:" has nothing after self and _cmd, so the argument is left off.
  Method m = class_getInstanceMethod(object_getClass(target), sel);
  std::string types = m == nullptr ? std::string() : method_getTypeEncoding(m);
  if (types.size() >= 2 && types.compare(types.size() - 2, 2, "@:") == 0) {
    msg_send<void>(target, sel);
  } else {
    msg_send<void>(target, sel, argument);
  }
}

// g_performs is filled by any thread and drained on the main run loop; g_perform_lock guards the
// queue and the source pointer.
std::mutex g_perform_lock;
std::deque<PerformRequest> g_performs;
CFRunLoopSourceRef g_perform_source = nullptr;

// Drops the retains taken when the request was queued. done is set under the waiter's mutex so the
// waiter cannot test its predicate between the store and the notify and miss the wakeup.
void finish_request(const PerformRequest& r) {
  objc_release(r.target);
  objc_release(r.argument);
  if (r.done != nullptr) {
    std::lock_guard lock(*r.done_lock);
    *r.done = true;
    r.done_cv->notify_all();
  }
}

// The queue is swapped out under the lock and run without it. A perform may therefore queue more
// requests, and those run on the next firing of the source.
void run_performs(void*) {
  std::deque<PerformRequest> batch;
  {
    std::lock_guard lock(g_perform_lock);
    batch.swap(g_performs);
  }
  for (auto& r : batch) {
    // The guard's destructor runs finish_request even if the perform throws, so the retains are
    // still dropped and a waiting thread is still released.
    struct Finish {
      PerformRequest& r;
      ~Finish() { finish_request(r); }
    } finish{r};
    perform_now(r.target, r.sel, r.argument);
  }
}

// The source is created lazily and created again if something invalidated it. It goes on the main
// run loop in the common modes, so it fires in any common mode the main loop runs in.
CFRunLoopSourceRef perform_source() {
  std::lock_guard lock(g_perform_lock);
  if (g_perform_source == nullptr || !CFRunLoopSourceIsValid(g_perform_source)) {
    if (g_perform_source != nullptr) CFRelease(g_perform_source);
    CFRunLoopSourceContext context{};
    context.perform = run_performs;
    g_perform_source = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(CFRunLoopGetMain(), g_perform_source, kCFRunLoopCommonModes);
  }
  return g_perform_source;
}

// The timer context owns this record. Its release callback drops both retains and deletes it when
// the timer is freed.
struct DelayedPerform {
  id target;
  SEL sel;
  id argument;
};

// Methods added to the metaclass m are class methods; those on cls are instance methods that every
// class declared below inherits.
void declare_object(Class cls) {
  Class m = meta(cls);
  // Passes zero extra bytes. Subclass payloads live in the StateSlots, not in the allocation.
  objc::add_method(m, "alloc", +[](id self, SEL) { return allocate_object(reinterpret_cast<Class>(self), 0); });
  objc::add_method(m, "new", +[](id self, SEL) {
    id object = msg_send<id>(self, objc::sel<"alloc">());
    return msg_send<id>(object, objc::sel<"init">());
  });
  objc::add_method(m, "class", +[](id self, SEL) { return reinterpret_cast<Class>(self); });
  objc::add_method(m, "superclass",
                   +[](id self, SEL) { return reinterpret_cast<Class>(self)->superclass; });
  objc::add_method(m, "instancesRespondToSelector:", +[](id self, SEL, SEL s) {
    return class_respondsToSelector(reinterpret_cast<Class>(self), s);
  });
  // A class describes itself by its name, while an instance gives "<Name: address>" below.
  objc::add_method(m, "description", +[](id self, SEL) { return make_string(reinterpret_cast<Class>(self)->name); });

  objc::add_method(cls, "init", +[](id self, SEL) { return self; });
  objc::add_method(cls, "self", +[](id self, SEL) { return self; });
  // Weak references are cleared before the storage is disposed so none can point at freed memory.
  // The subclass dealloc methods here destroy their own state and then call super_dealloc.
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    clear_weak_references(self);
    dispose_object(self);
  });
  objc::add_method(cls, "retain", +[](id self, SEL) { return objc_retain(self); });
  objc::add_method(cls, "release", +[](id self, SEL) { objc_release(self); });
  objc::add_method(cls, "autorelease", +[](id self, SEL) { return objc_autorelease(self); });
  // A relaxed load of the reference count; the value can be stale as soon as it is read on another
  // thread.
  objc::add_method(cls, "retainCount",
                   +[](id self, SEL) { return static_cast<NSUInteger>(self->refs.load(std::memory_order_relaxed)); });
  objc::add_method(cls, "class", +[](id self, SEL) { return self->isa; });
  objc::add_method(cls, "superclass", +[](id self, SEL) { return self->isa->superclass; });
  objc::add_method(cls, "isKindOfClass:", +[](id self, SEL, Class c) -> BOOL { return is_kind(self, c); });
  objc::add_method(cls, "isMemberOfClass:", +[](id self, SEL, Class c) -> BOOL { return self->isa == c; });
  objc::add_method(cls, "respondsToSelector:",
                   +[](id self, SEL, SEL s) { return class_respondsToSelector(self->isa, s); });
  objc::add_method(cls, "conformsToProtocol:", +[](id self, SEL, Protocol* p) -> BOOL {
    // If self's isa is a metaclass, self is a class and the search starts at self; otherwise it
    // starts at the instance's class. Each superclass is then checked in turn.
    Class c = self->isa->is_meta ? reinterpret_cast<Class>(self) : self->isa;
    for (; c != nullptr; c = c->superclass) {
      if (class_conformsToProtocol(c, p)) return YES;
    }
    return NO;
  });
  objc::add_method(cls, "isEqual:", +[](id self, SEL, id other) -> BOOL { return self == other; });
  // Identity hash, matching the identity isEqual: above: equal objects are the same pointer and so
  // hash equally.
  objc::add_method(cls, "hash", +[](id self, SEL) { return reinterpret_cast<NSUInteger>(self); });
  objc::add_method(cls, "description", +[](id self, SEL) {
    std::ostringstream out;
    out << "<" << self->isa->name << ": " << static_cast<const void*>(self) << ">";
    return make_string(out.str());
  });
  // A 'v' first character in the encoding means a void return. Sending such a method as id would
  // read a return value it never set, so it is sent as void and nil is returned.
  objc::add_method(cls, "performSelector:", +[](id self, SEL, SEL s) -> id {
    Method method = class_getInstanceMethod(self->isa, s);
    if (method != nullptr && method_getTypeEncoding(method)[0] == 'v') {
      msg_send<void>(self, s);
      return nullptr;
    }
    return msg_send<id>(self, s);
  });
  objc::add_method(cls, "performSelector:withObject:", +[](id self, SEL, SEL s, id object) -> id {
    Method method = class_getInstanceMethod(self->isa, s);
    if (method != nullptr && method_getTypeEncoding(method)[0] == 'v') {
      msg_send<void>(self, s, object);
      return nullptr;
    }
    return msg_send<id>(self, s, object);
  });
  objc::add_method(cls, "performSelector:withObject:afterDelay:",
                   +[](id self, SEL, SEL s, id object, double delay) {
                     // Target and argument are retained here so they stay alive until the timer
                     // fires and is released.
                     auto* p = new DelayedPerform{objc_retain(self), s, objc_retain(object)};
                     CFRunLoopTimerContext context{};
                     context.info = p;
                     context.release = +[](const void* info) {
                       auto* d = static_cast<const DelayedPerform*>(info);
                       objc_release(d->target);
                       objc_release(d->argument);
                       delete d;
                     };
                     // An interval of 0 makes a one-shot timer. After CFRunLoopAddTimer the run
                     // loop holds the timer, so the CFRelease below leaves it as the only owner.
                     // It fires on the calling thread's loop, and only in the default mode.
                     CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
                         nullptr, CFAbsoluteTimeGetCurrent() + delay, 0, 0, 0,
                         +[](CFRunLoopTimerRef, void* info) {
                           auto* d = static_cast<DelayedPerform*>(info);
                           perform_now(d->target, d->sel, d->argument);
                         },
                         &context);
                     CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);
                     CFRelease(timer);
                   });
  objc::add_method(cls, "performSelectorOnMainThread:withObject:waitUntilDone:",
                   +[](id self, SEL, SEL s, id object, BOOL wait) {
                     // A waiting call on the main thread runs inline. If it queued and then
                     // blocked, the main loop could never run the source and the call would wait
                     // forever.
                     if (wait && on_main_thread()) {
                       perform_now(self, s, object);
                       return;
                     }
                     // These stack objects are referenced by the request only when wait is set,
                     // and the function does not return until the perform has signalled them.
                     std::mutex done_lock;
                     std::condition_variable done_cv;
                     bool done = false;
                     // The request is copied into the queue, so the retains travel with the copy.
                     PerformRequest r{objc_retain(self), s, objc_retain(object), nullptr, nullptr, nullptr};
                     if (wait) {
                       r.done_lock = &done_lock;
                       r.done_cv = &done_cv;
                       r.done = &done;
                     }
                     CFRunLoopSourceRef source = perform_source();
                     {
                       std::lock_guard lock(g_perform_lock);
                       g_performs.push_back(r);
                     }
                     // Signalling marks the source as ready, and the wakeup makes a main loop that
                     // is asleep notice it.
                     CFRunLoopSourceSignal(source);
                     CFRunLoopWakeUp(CFRunLoopGetMain());
                     if (wait) {
                       std::unique_lock lock(done_lock);
                       done_cv.wait(lock, [&] { return done; });
                     }
                   });
}

// ---------------------------------------------------------------------------

id string_from(std::string text) {
  // Returns a +1 string that is not autoreleased; make_string and new_string build on this.
  id s = allocate_object(g_string, 0);
  g_string_state.of(s).text = std::move(text);
  return s;
}

void declare_string(Class cls) {
  g_string_state.add_to(cls, "_string");
  Class m = meta(cls);
  // A null C string yields nil rather than an empty string.
  objc::add_method(m, "stringWithUTF8String:", +[](id, SEL, const char* text) -> id {
    return text == nullptr ? nullptr : objc_autorelease(string_from(text));
  });
  objc::add_method(m, "string", +[](id, SEL) { return objc_autorelease(string_from("")); });
  objc::add_method(m, "stringWithString:", +[](id, SEL, id other) {
    return objc_autorelease(string_from(string_value(other)));
  });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    g_string_state.destroy(self);
    super_dealloc(self, g_string);
  });
  // Following the init convention, a failing init releases the allocated receiver and returns nil.
  objc::add_method(cls, "initWithUTF8String:", +[](id self, SEL, const char* text) -> id {
    if (text == nullptr) {
      objc_release(self);
      return nullptr;
    }
    g_string_state.of(self).text = text;
    return self;
  });
  // Only NSUTF8StringEncoding is accepted; any other encoding fails like a failed init. The bytes
  // are stored as given, without any check.
  objc::add_method(cls, "initWithBytes:length:encoding:",
                   +[](id self, SEL, const void* bytes, NSUInteger length, NSUInteger encoding) -> id {
                     if (encoding != NSUTF8StringEncoding) {
                       objc_release(self);
                       return nullptr;
                     }
                     g_string_state.of(self).text.assign(static_cast<const char*>(bytes), length);
                     return self;
                   });
  objc::add_method(cls, "initWithString:", +[](id self, SEL, id other) -> id {
    g_string_state.of(self).text = string_value(other);
    return self;
  });
  // Returns a pointer into the stored std::string, so it stays valid only while this string object
  // is alive.
  objc::add_method(cls, "UTF8String", +[](id self, SEL) { return g_string_state.of(self).text.c_str(); });
  // Counts UTF-16 code units, not bytes: "a😀" holds 5 bytes and has length 3.
  objc::add_method(cls, "length", +[](id self, SEL) {
    return static_cast<NSUInteger>(utf16_length(g_string_state.of(self).text));
  });
  objc::add_method(cls, "isEqualToString:", +[](id self, SEL, id other) -> BOOL {
    return other != nullptr && is_kind(other, g_string) && g_string_state.of(self).text == string_value(other);
  });
  // Any NSString subclass instance with the same text compares equal, because is_kind accepts
  // subclasses.
  objc::add_method(cls, "isEqual:", +[](id self, SEL, id other) -> BOOL {
    return other == self ||
           (other != nullptr && is_kind(other, g_string) && g_string_state.of(self).text == string_value(other));
  });
  // Hashes the text, so strings that are equal under isEqual: always share a hash.
  objc::add_method(cls, "hash", +[](id self, SEL) {
    return static_cast<NSUInteger>(std::hash<std::string>{}(g_string_state.of(self).text));
  });
  // Strings are never changed after init here, so description and copy hand back the receiver
  // itself with an added reference.
  objc::add_method(cls, "description", +[](id self, SEL) { return objc_autorelease(objc_retain(self)); });
  objc::add_method(cls, "copy", +[](id self, SEL) { return objc_retain(self); });
  objc::add_method(cls, "stringByAppendingString:", +[](id self, SEL, id other) {
    return objc_autorelease(string_from(g_string_state.of(self).text + string_value(other)));
  });
  // Leading slashes of the component and trailing slashes of the base are trimmed, and a lone "/"
  // base is kept. "/usr/" with "/lib" gives "/usr/lib", "/" with "tmp" gives "/tmp", "" with "/a"
  // gives "a", and "a" with "" gives "a".
  objc::add_method(cls, "stringByAppendingPathComponent:", +[](id self, SEL, id component) {
    std::string base = g_string_state.of(self).text;
    std::string part = string_value(component);
    while (!part.empty() && part.front() == '/') part.erase(part.begin());
    if (base.empty()) return objc_autorelease(string_from(part));
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (part.empty()) return objc_autorelease(string_from(base));
    return objc_autorelease(string_from(base == "/" ? base + part : base + "/" + part));
  });
}

// ---------------------------------------------------------------------------

id number_with(NumberData value) {
  // Returns an autoreleased number. Callers that need a +1 object, such as new_number_unsigned and
  // the plist reader, retain it.
  id n = allocate_object(g_number, 0);
  g_number_state.of(n) = value;
  return objc_autorelease(n);
}

void declare_number(Class cls) {
  g_number_state.add_to(cls, "_number");
  using K = NumberData::Kind;
  Class m = meta(cls);
  objc::add_method(m, "numberWithUnsignedInteger:", +[](id, SEL, NSUInteger v) {
    // The aggregate fields are given in declaration order: kind, i, u, d.
    return number_with({K::Unsigned, 0, v, 0});
  });
  objc::add_method(m, "numberWithUnsignedInt:", +[](id, SEL, unsigned v) { return number_with({K::Unsigned, 0, v, 0}); });
  objc::add_method(m, "numberWithInteger:", +[](id, SEL, NSInteger v) { return number_with({K::Signed, v, 0, 0}); });
  objc::add_method(m, "numberWithInt:", +[](id, SEL, int v) { return number_with({K::Signed, v, 0, 0}); });
  objc::add_method(m, "numberWithDouble:", +[](id, SEL, double v) { return number_with({K::Double, 0, 0, v}); });
  objc::add_method(m, "numberWithBool:", +[](id, SEL, BOOL v) { return number_with({K::Bool, v ? 1 : 0, 0, 0}); });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    g_number_state.destroy(self);
    super_dealloc(self, g_number);
  });
  objc::add_method(cls, "unsignedIntegerValue",
                   +[](id self, SEL) { return static_cast<NSUInteger>(g_number_state.of(self).as_unsigned()); });
  objc::add_method(cls, "unsignedIntValue",
                   +[](id self, SEL) { return static_cast<unsigned>(g_number_state.of(self).as_unsigned()); });
  objc::add_method(cls, "integerValue",
                   +[](id self, SEL) { return static_cast<NSInteger>(g_number_state.of(self).as_signed()); });
  objc::add_method(cls, "intValue", +[](id self, SEL) { return static_cast<int>(g_number_state.of(self).as_signed()); });
  objc::add_method(cls, "doubleValue", +[](id self, SEL) { return g_number_state.of(self).as_double(); });
  // Truth is tested on the double form, so 0.5 is YES even though its intValue is 0.
  objc::add_method(cls, "boolValue", +[](id self, SEL) -> BOOL { return g_number_state.of(self).as_double() != 0; });
  // If either side is a Double the comparison is on doubles; otherwise both sides compare in
  // unsigned form. So a Bool YES equals an integer 1, and a Signed -1 equals an Unsigned 2^64-1.
  objc::add_method(cls, "isEqual:", +[](id self, SEL, id other) -> BOOL {
    if (other == nullptr || !is_kind(other, g_number)) return NO;
    const auto& a = g_number_state.of(self);
    const auto& b = g_number_state.of(other);
    if (a.kind == K::Double || b.kind == K::Double) return a.as_double() == b.as_double();
    return a.as_unsigned() == b.as_unsigned();
  });
  // The hash uses the unsigned form, so a double 1.0 and an integer 1, which are equal, both hash
  // to 1.
  objc::add_method(cls, "hash", +[](id self, SEL) { return static_cast<NSUInteger>(g_number_state.of(self).as_unsigned()); });
  // Doubles print with the stream's default six significant digits, so 3.14159265 shows as
  // "3.14159". A Bool prints as 1 or 0.
  objc::add_method(cls, "description", +[](id self, SEL) {
    const auto& n = g_number_state.of(self);
    std::ostringstream out;
    switch (n.kind) {
      case K::Signed: out << n.i; break;
      case K::Unsigned: out << n.u; break;
      case K::Double: out << n.d; break;
      case K::Bool: out << n.i; break;
    }
    return make_string(out.str());
  });
}

// ---------------------------------------------------------------------------

id array_of(Class cls, const id* objects, std::size_t count) {
  // cls lets the class methods build an NSMutableArray through the same path. Each element is
  // retained, a nil element is fatal, and the array is returned at +1.
  id a = allocate_object(cls, 0);
  auto& d = g_array_state.of(a);
  for (std::size_t i = 0; i < count; ++i) {
    if (objects[i] == nullptr) fatal("attempt to insert nil into an array");
    d.objects.push_back(objc_retain(objects[i]));
  }
  return a;
}

// For example, index 5 in a three-element array reports "beyond bounds [0 .. 2]"; an empty array
// reports [0 .. 0].
void check_index(id self, NSUInteger index) {
  auto n = g_array_state.of(self).objects.size();
  if (index >= n) {
    fatal("-[" + self->isa->name + " objectAtIndex:]: index " + std::to_string(index) + " beyond bounds [0 .. " +
          std::to_string(n == 0 ? 0 : n - 1) + "]");
  }
}

void declare_array(Class cls) {
  g_array_state.add_to(cls, "_array");
  Class m = meta(cls);
  // self is the receiving class, so sending this to NSMutableArray yields a mutable array.
  objc::add_method(m, "arrayWithObjects:count:", +[](id self, SEL, const id* objects, NSUInteger count) {
    return objc_autorelease(array_of(reinterpret_cast<Class>(self), objects, count));
  });
  objc::add_method(m, "array", +[](id self, SEL) {
    return objc_autorelease(array_of(reinterpret_cast<Class>(self), nullptr, 0));
  });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    // peek can return null when there is no state; the elements are released only when it does
    // not.
    if (auto* d = g_array_state.peek(self)) {
      for (id o : d->objects) objc_release(o);
    }
    g_array_state.destroy(self);
    super_dealloc(self, g_array);
  });
  objc::add_method(cls, "count", +[](id self, SEL) { return static_cast<NSUInteger>(g_array_state.of(self).objects.size()); });
  objc::add_method(cls, "objectAtIndex:", +[](id self, SEL, NSUInteger i) {
    check_index(self, i);
    // Returns the element without retaining it; it stays valid only while the array holds it.
    return g_array_state.of(self).objects[i];
  });
  objc::add_method(cls, "firstObject", +[](id self, SEL) -> id {
    auto& v = g_array_state.of(self).objects;
    return v.empty() ? nullptr : v.front();
  });
  objc::add_method(cls, "lastObject", +[](id self, SEL) -> id {
    auto& v = g_array_state.of(self).objects;
    return v.empty() ? nullptr : v.back();
  });
  objc::add_method(cls, "containsObject:", +[](id self, SEL, id object) -> BOOL {
    for (id o : g_array_state.of(self).objects) {
      // isEqual: is sent to each element with the argument, so the element's class decides what
      // counts as equal.
      if (msg_send<BOOL>(o, objc::sel<"isEqual:">(), object)) return YES;
    }
    return NO;
  });
  objc::add_method(cls, "indexOfObject:", +[](id self, SEL, id object) -> NSUInteger {
    auto& v = g_array_state.of(self).objects;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (msg_send<BOOL>(v[i], objc::sel<"isEqual:">(), object)) return i;
    }
    return NSNotFound;
  });
  objc::add_method(cls, "objectEnumerator", +[](id self, SEL) {
    id e = allocate_object(g_enumerator, 0);
    // The enumerator retains the array so the array outlives the enumeration.
    g_enumerator_state.of(e).array = objc_retain(self);
    return objc_autorelease(e);
  });
  // The first call (state 0) records the mutation counter. extra[0] keeps the position to resume
  // from. Each call copies up to len objects into buffer and returns how many it copied. With 5
  // objects and len 16, the first call returns 5 and sets extra[0] to 5, and the second returns 0,
  // which ends the loop.
  objc::add_method(cls, "countByEnumeratingWithState:objects:count:",
                   +[](id self, SEL, NSFastEnumerationState* state, id* buffer, NSUInteger len) -> NSUInteger {
                     auto& d = g_array_state.of(self);
                     if (state->state == 0) state->mutationsPtr = &d.mutations;
                     std::size_t start = state->extra[0];
                     std::size_t n = 0;
                     while (n < len && start + n < d.objects.size()) {
                       buffer[n] = d.objects[start + n];
                       ++n;
                     }
                     state->state = 1;
                     state->extra[0] = start + n;
                     state->itemsPtr = buffer;
                     return n;
                   });
}

void declare_mutable_array(Class cls) {
  // Nil is fatal, and each mutator increments mutations so a running fast enumeration can detect
  // the change.
  objc::add_method(cls, "addObject:", +[](id self, SEL, id object) {
    if (object == nullptr) fatal("-[NSMutableArray addObject:]: attempt to insert nil");
    auto& d = g_array_state.of(self);
    d.objects.push_back(objc_retain(object));
    ++d.mutations;
  });
  objc::add_method(cls, "insertObject:atIndex:", +[](id self, SEL, id object, NSUInteger i) {
    auto& d = g_array_state.of(self);
    if (object == nullptr || i > d.objects.size()) fatal("-[NSMutableArray insertObject:atIndex:]: bad argument");
    // An index equal to the count is allowed and appends; a greater index is fatal.
    d.objects.insert(d.objects.begin() + static_cast<long>(i), objc_retain(object));
    ++d.mutations;
  });
  // Removes every element equal to the argument. The releases wait until the scan is done, so no
  // isEqual: call meets a freed object, even when the argument is itself one of the elements.
  // mutations is incremented even if nothing matched.
  objc::add_method(cls, "removeObject:", +[](id self, SEL, id object) {
    auto& d = g_array_state.of(self);
    std::vector<id> removed;
    for (auto it = d.objects.begin(); it != d.objects.end();) {
      if (msg_send<BOOL>(*it, objc::sel<"isEqual:">(), object)) {
        removed.push_back(*it);
        it = d.objects.erase(it);
      } else {
        ++it;
      }
    }
    ++d.mutations;
    for (id o : removed) objc_release(o);
  });
  objc::add_method(cls, "removeObjectAtIndex:", +[](id self, SEL, NSUInteger i) {
    check_index(self, i);
    auto& d = g_array_state.of(self);
    id o = d.objects[i];
    d.objects.erase(d.objects.begin() + static_cast<long>(i));
    ++d.mutations;
    objc_release(o);
  });
  // The vector is emptied before any release. A dealloc triggered by a release then sees the array
  // already empty.
  objc::add_method(cls, "removeAllObjects", +[](id self, SEL) {
    auto& d = g_array_state.of(self);
    std::vector<id> removed;
    removed.swap(d.objects);
    ++d.mutations;
    for (id o : removed) objc_release(o);
  });
}

void declare_enumerator(Class cls) {
  g_enumerator_state.add_to(cls, "_enumerator");
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    if (auto* d = g_enumerator_state.peek(self)) objc_release(d->array);
    g_enumerator_state.destroy(self);
    super_dealloc(self, g_enumerator);
  });
  // Each call reads the array's current contents, so objects added to a mutable array during
  // enumeration are reached. Past the end it keeps returning nil.
  objc::add_method(cls, "nextObject", +[](id self, SEL) -> id {
    auto& e = g_enumerator_state.of(self);
    if (e.array == nullptr) return nullptr;
    auto& v = g_array_state.of(e.array).objects;
    if (e.index >= v.size()) return nullptr;
    return v[e.index++];
  });
}

// ---------------------------------------------------------------------------
// A small reader of XML property lists: a dictionary of strings, numbers and
// booleans, nested dictionaries and arrays.

struct PlistReader {
  std::string text;
  std::size_t pos = 0;

  // Skips whitespace, comments, "<?...?>" declarations and DOCTYPE in any order. An unterminated
  // one moves pos to the end of the text.
  void skip_space() {
    for (;;) {
      while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
      if (text.compare(pos, 4, "<!--") == 0) {
        auto end = text.find("-->", pos);
        pos = end == std::string::npos ? text.size() : end + 3;
      } else if (text.compare(pos, 2, "<?") == 0 || text.compare(pos, 9, "<!DOCTYPE") == 0) {
        auto end = text.find('>', pos);
        pos = end == std::string::npos ? text.size() : end + 1;
      } else {
        return;
      }
    }
  }
  // Reads one tag and sets closing for "</x>" and empty for "<x/>". The name stops at the first
  // space, so "<plist version="1.0">" gives "plist" and "<true />" gives "true". If the text is
  // not at '<', it returns false and leaves pos after the skipped space.
  bool tag(std::string& name, bool& closing, bool& empty) {
    skip_space();
    if (pos >= text.size() || text[pos] != '<') return false;
    auto end = text.find('>', pos);
    if (end == std::string::npos) return false;
    std::string inner = text.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    closing = !inner.empty() && inner[0] == '/';
    empty = !inner.empty() && inner.back() == '/';
    if (closing) inner.erase(0, 1);
    if (empty) inner.pop_back();
    name = inner.substr(0, inner.find(' '));
    return true;
  }
  // Takes the raw text up to the matching close tag, with no entity decoding, so "&amp;" stays as
  // is. The "+ 3" steps over the "</" and ">" around the name.
  bool content(const std::string& name, std::string& out) {
    auto end = text.find("</" + name + ">", pos);
    if (end == std::string::npos) return false;
    out = text.substr(pos, end - pos);
    pos = end + name.size() + 3;
    return true;
  }
  // Answers a +1 object, or nil on malformed input.
  id value() {
    std::string name;
    bool closing = false, empty = false;
    // A closing tag where a value should start counts as malformed input.
    if (!tag(name, closing, empty) || closing) return nullptr;
    if (name == "true" || name == "false") {
      // number_with autoreleases, so the retain brings the result to the +1 this method promises.
      id n = number_with({NumberData::Kind::Bool, name == "true" ? 1 : 0, 0, 0});
      return objc_retain(n);
    }
    std::string body;
    if (name == "dict") {
      if (empty) return new_dictionary({});
      std::vector<std::pair<id, id>> entries;
      for (;;) {
        // mark lets a non-key tag be given back to the input before the loop gives up.
        std::size_t mark = pos;
        std::string key_tag;
        if (!tag(key_tag, closing, empty)) break;
        if (closing && key_tag == "dict") {
          // new_dictionary takes its own retains, so the +1 keys and values collected here are
          // released right after.
          id d = new_dictionary(entries);
          for (auto& [k, v] : entries) {
            objc_release(k);
            objc_release(v);
          }
          return d;
        }
        // Anything but a "<key>" element inside a dict makes the whole dict fail. The objects
        // collected so far are released, and nil is returned.
        if (key_tag != "key" || !content("key", body)) {
          pos = mark;
          break;
        }
        id v = value();
        if (v == nullptr) break;
        entries.emplace_back(new_string(body), v);
      }
      for (auto& [k, v] : entries) {
        objc_release(k);
        objc_release(v);
      }
      return nullptr;
    }
    // A malformed element or a missing close tag ends the array early. The array still holds the
    // items read before that point.
    if (name == "array") {
      std::vector<id> items;
      if (!empty) {
        for (;;) {
          std::size_t mark = pos;
          std::string t;
          if (!tag(t, closing, empty)) break;
          // A closing tag is consumed here. Any other tag is given back by rewinding, so value()
          // reads it again as the start of an element.
          if (closing && t == "array") break;
          pos = mark;
          id v = value();
          if (v == nullptr) break;
          items.push_back(v);
        }
      }
      id a = new_array(items);
      for (id o : items) objc_release(o);
      return a;
    }
    // A self-closing "<string/>" gives an empty string, and an empty "<integer/>" gives 0.
    if (empty) body.clear();
    else if (!content(name, body)) return nullptr;
    if (name == "string") return new_string(body);
    // strtod and strtoll parse as far as they can, so unparseable text gives 0. The integer parse
    // is base 10, so "0x10" reads as 0.
    if (name == "real") return objc_retain(number_with({NumberData::Kind::Double, 0, 0, std::strtod(body.c_str(), nullptr)}));
    if (name == "integer") return objc_retain(number_with({NumberData::Kind::Signed, std::strtoll(body.c_str(), nullptr, 10), 0, 0}));
    // Element types not handled above, such as date and data, give nil, and that makes an
    // enclosing dict fail.
    return nullptr;
  }
  // An outer plist tag is consumed if present; otherwise the input is rewound so a bare top-level
  // value also parses. The closing plist tag is never checked.
  id document() {
    std::string name;
    bool closing = false, empty = false;
    std::size_t mark = pos;
    if (tag(name, closing, empty) && name == "plist") return value();
    pos = mark;
    return value();
  }
};

void declare_dictionary(Class cls) {
  g_dictionary_state.add_to(cls, "_dictionary");
  Class m = meta(cls);
  objc::add_method(m, "dictionaryWithObjects:forKeys:count:",
                   +[](id, SEL, const id* objects, const id* keys, NSUInteger count) {
                     std::vector<std::pair<id, id>> entries;
                     for (NSUInteger i = 0; i < count; ++i) entries.emplace_back(keys[i], objects[i]);
                     return objc_autorelease(new_dictionary(entries));
                   });
  objc::add_method(m, "dictionary", +[](id, SEL) { return objc_autorelease(new_dictionary({})); });
  // The whole file is read in binary mode. A file that is missing or unparsable, or whose
  // top-level value is not a dictionary, gives nil.
  objc::add_method(m, "dictionaryWithContentsOfFile:", +[](id, SEL, id path) -> id {
    std::ifstream in(system_path(string_value(path)), std::ios::binary);
    if (!in) return nullptr;
    std::stringstream buffer;
    buffer << in.rdbuf();
    PlistReader reader{buffer.str()};
    id result = reader.document();
    if (result == nullptr) return nullptr;
    if (!is_kind(result, g_dictionary)) {
      objc_release(result);
      return nullptr;
    }
    return objc_autorelease(result);
  });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    if (auto* d = g_dictionary_state.peek(self)) {
      for (auto& [k, v] : d->entries) {
        objc_release(k);
        objc_release(v);
      }
    }
    g_dictionary_state.destroy(self);
    super_dealloc(self, g_dictionary);
  });
  // A linear search that sends isEqual: to each stored key with the argument and returns the value
  // unretained.
  objc::add_method(cls, "objectForKey:", +[](id self, SEL, id key) -> id {
    for (auto& [k, v] : g_dictionary_state.of(self).entries) {
      if (msg_send<BOOL>(k, objc::sel<"isEqual:">(), key)) return v;
    }
    return nullptr;
  });
  objc::add_method(cls, "count", +[](id self, SEL) {
    return static_cast<NSUInteger>(g_dictionary_state.of(self).entries.size());
  });
  // The keys come back in insertion order, in a new array that retains them.
  objc::add_method(cls, "allKeys", +[](id self, SEL) {
    std::vector<id> keys;
    for (auto& [k, v] : g_dictionary_state.of(self).entries) keys.push_back(k);
    return objc_autorelease(new_array(keys));
  });
}

// ---------------------------------------------------------------------------

void declare_data(Class cls) {
  g_data_state.add_to(cls, "_data");
  Class m = meta(cls);
  // The bytes are not copied, so the caller's memory must outlive the object. With freeWhenDone
  // the object releases them with std::free, so they must come from malloc.
  objc::add_method(m, "dataWithBytesNoCopy:length:freeWhenDone:",
                   +[](id, SEL, void* bytes, NSUInteger length, BOOL free_when_done) {
                     id d = new_data_no_copy(bytes, length);
                     if (free_when_done) g_data_state.of(d).malloced = bytes;
                     return objc_autorelease(d);
                   });
  // The bytes are copied into owned, and bytes points into that copy, so the caller's buffer may
  // be reused at once.
  objc::add_method(m, "dataWithBytes:length:", +[](id, SEL, const void* bytes, NSUInteger length) {
    id d = allocate_object(g_data, 0);
    auto& s = g_data_state.of(d);
    s.owned.assign(static_cast<const unsigned char*>(bytes), static_cast<const unsigned char*>(bytes) + length);
    s.bytes = s.owned.data();
    s.length = length;
    return objc_autorelease(d);
  });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    // std::free on the null malloced pointer of a non-owning object does nothing.
    if (auto* d = g_data_state.peek(self)) std::free(d->malloced);
    g_data_state.destroy(self);
    super_dealloc(self, g_data);
  });
  objc::add_method(cls, "bytes", +[](id self, SEL) { return g_data_state.of(self).bytes; });
  objc::add_method(cls, "length", +[](id self, SEL) { return static_cast<NSUInteger>(g_data_state.of(self).length); });
}

// ---------------------------------------------------------------------------

// What URLWithString: accepts: the characters URLs may hold (RFC 3986), with
// well-formed percent escapes.
bool valid_url_text(const std::string& s) {
  // Apart from '%', a byte must be one of these ASCII characters; any non-ASCII byte or space
  // rejects the text.
  static const std::string allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two hex digits after it: "a%2Fb" passes, while "a%2" fails because i + 2
    // reaches the end.
    if (c == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      i += 2;
      continue;
    }
    if (allowed.find(c) == std::string::npos) return false;
  }
  return true;
}

void declare_url(Class cls) {
  g_url_state.add_to(cls, "_url");
  // A nil or invalid string gives nil rather than a URL.
  objc::add_method(meta(cls), "URLWithString:", +[](id, SEL, id text) -> id {
    if (text == nullptr) return nullptr;
    std::string s = string_value(text);
    if (!valid_url_text(s)) return nullptr;
    return objc_autorelease(new_url(s));
  });
  objc::add_method(cls, "initWithString:", +[](id self, SEL, id text) -> id {
    // string_value gives "" for nil, so the conversion before the nil test is harmless.
    std::string s = string_value(text);
    if (text == nullptr || !valid_url_text(s)) {
      objc_release(self);
      return nullptr;
    }
    g_url_state.of(self).text = s;
    return self;
  });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    g_url_state.destroy(self);
    super_dealloc(self, g_url);
  });
  objc::add_method(cls, "absoluteString", +[](id self, SEL) { return make_string(g_url_state.of(self).text); });
  objc::add_method(cls, "description", +[](id self, SEL) { return make_string(g_url_state.of(self).text); });
  objc::add_method(cls, "isEqual:", +[](id self, SEL, id other) -> BOOL {
    return other != nullptr && is_kind(other, g_url) && g_url_state.of(self).text == g_url_state.of(other).text;
  });
}

void declare_user_activity(Class cls) {
  g_activity_state.add_to(cls, "_activity");
  objc::add_method(cls, "initWithActivityType:", +[](id self, SEL, id type) {
    g_activity_state.of(self).type = objc_retain(type);
    return self;
  });
  objc::add_method(cls, "dealloc", +[](id self, SEL) {
    if (auto* d = g_activity_state.peek(self)) {
      objc_release(d->type);
      objc_release(d->url);
    }
    g_activity_state.destroy(self);
    super_dealloc(self, g_user_activity);
  });
  objc::add_method(cls, "activityType", +[](id self, SEL) { return g_activity_state.of(self).type; });
  objc::add_method(cls, "webpageURL", +[](id self, SEL) { return g_activity_state.of(self).url; });
  // The new URL is retained before the old one is released, so setting the same URL again does not
  // free it midway.
  objc::add_method(cls, "setWebpageURL:", +[](id self, SEL, id url) {
    auto& d = g_activity_state.of(self);
    objc_retain(url);
    objc_release(d.url);
    d.url = url;
  });
}

void declare_thread(Class cls) {
  objc::add_method(meta(cls), "isMainThread", +[](id, SEL) -> BOOL { return on_main_thread(); });
}

// An autorelease pool pushes at init and pops at drain.
void declare_pool(Class cls) {
  g_pool_state.add_to(cls, "_pool");
  objc::add_method(cls, "init", +[](id self, SEL) {
    g_pool_state.of(self).token = objc_autoreleasePoolPush();
    return self;
  });
  // The token is read before the state is destroyed. The pop then runs, and the pool object is
  // disposed directly without going through dealloc.
  objc::add_method(cls, "drain", +[](id self, SEL) {
    void* token = g_pool_state.of(self).token;
    g_pool_state.destroy(self);
    objc_autoreleasePoolPop(token);
    dispose_object(self);
  });
  // Releasing a pool drains it, whatever its retain count.
  objc::add_method(cls, "release", +[](id self, SEL) { msg_send<void>(self, objc::sel<"drain">()); });
  objc::add_method(cls, "retain", +[](id, SEL) -> id { fatal("an autorelease pool cannot be retained"); });
  objc::add_method(cls, "autorelease", +[](id, SEL) -> id { fatal("an autorelease pool cannot be autoreleased"); });
}

// The protocols are registered before any class so that class_addProtocol can find "NSObject" by
// name.
void declare_protocols() {
  for (const char* name :
       {"NSObject", "NSApplicationDelegate", "NSWindowDelegate", "NSTextInputClient", "NSDraggingDestination"}) {
    objc_registerProtocol(objc_allocateProtocol(name));
  }
}

}  // namespace

// Each superclass is declared before its subclasses. NSMutableString adds no methods and only
// inherits NSString's.
void declare_foundation_classes() {
  declare_protocols();
  g_object = declare_class("NSObject", nullptr, declare_object);
  class_addProtocol(g_object, objc_getProtocol("NSObject"));
  g_string = declare_class("NSString", g_object, declare_string);
  declare_class("NSMutableString", g_string, nullptr);
  g_number = declare_class("NSNumber", g_object, declare_number);
  g_array = declare_class("NSArray", g_object, declare_array);
  g_mutable_array = declare_class("NSMutableArray", g_array, declare_mutable_array);
  g_enumerator = declare_class("NSEnumerator", g_object, declare_enumerator);
  g_dictionary = declare_class("NSDictionary", g_object, declare_dictionary);
  g_data = declare_class("NSData", g_object, declare_data);
  g_url = declare_class("NSURL", g_object, declare_url);
  g_user_activity = declare_class("NSUserActivity", g_object, declare_user_activity);
  g_thread = declare_class("NSThread", g_object, declare_thread);
  g_pool = declare_class("NSAutoreleasePool", g_object, declare_pool);
}

// A double-checked, one-time setup. The thread_local flag makes calls made from inside the declare
// functions return at once instead of locking the non-recursive mutex a second time. Other threads
// wait on the mutex, and the release store paired with the acquire load makes the finished classes
// visible to them.
void ensure_builtins() {
  static std::atomic<bool> done{false};
  static std::mutex lock;
  thread_local bool declaring = false;
  if (done.load(std::memory_order_acquire) || declaring) return;
  std::lock_guard guard(lock);
  if (done.load(std::memory_order_relaxed)) return;
  declaring = true;
  declare_foundation_classes();
  declare_attributed_string_classes();
  declare_notification_classes();
  declare_core_foundation_classes();
  declare_run_loop_classes();
  declare_event_classes();
  declare_application_classes();
  declare_window_classes();
  declare_drawing_classes();
  declare_display_classes();
  declare_text_input_classes();
  declare_appearance_classes();
  declare_dragging_classes();
  declare_cursor_classes();
  declaring = false;
  done.store(true, std::memory_order_release);
}

// make_string returns an autoreleased string, while new_string returns one at +1.
id make_string(std::string_view utf8) { return objc_autorelease(new_string(utf8)); }
id new_string(std::string_view utf8) { return string_from(std::string(utf8)); }

// nil gives an empty string, and anything that is not an NSString is fatal. The text is returned
// as a copy.
std::string string_value(id s) {
  if (s == nullptr) return {};
  if (!is_kind(s, g_string)) fatal("expected a string, got an instance of " + s->isa->name);
  return g_string_state.of(s).text;
}

// Retains the autoreleased number so the caller owns it at +1.
id new_number_unsigned(unsigned long long v) {
  return objc_retain(number_with({NumberData::Kind::Unsigned, 0, v, 0}));
}

// Returns a +1 NSArray that retains each element; the caller keeps its own references.
id new_array(const std::vector<id>& objects) { return array_of(g_array, objects.data(), objects.size()); }

// Returns a copy of the element pointers with no added retains, so they are valid only while the
// array holds them.
std::vector<id> array_elements(id array) {
  if (array == nullptr) return {};
  return g_array_state.of(array).objects;
}

// Builds a +1 URL without the character check that URLWithString: makes.
id new_url(std::string_view text) {
  id u = allocate_object(g_url, 0);
  g_url_state.of(u).text = std::string(text);
  return u;
}

// A +1 data object that points at the caller's bytes and never frees them.
id new_data_no_copy(const void* bytes, std::size_t length) {
  id d = allocate_object(g_data, 0);
  auto& s = g_data_state.of(d);
  s.bytes = bytes;
  s.length = length;
  return d;
}

// Each key and value is retained, and a nil on either side is fatal. The result is at +1, and the
// caller keeps its own references.
id new_dictionary(const std::vector<std::pair<id, id>>& entries) {
  id d = allocate_object(g_dictionary, 0);
  auto& s = g_dictionary_state.of(d);
  for (auto& [k, v] : entries) {
    if (k == nullptr || v == nullptr) fatal("attempt to insert nil into a dictionary");
    s.entries.emplace_back(objc_retain(k), objc_retain(v));
  }
  return d;
}

}  // namespace macsim
