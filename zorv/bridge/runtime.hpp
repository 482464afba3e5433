// The object runtime as the shell sees it: ids, classes, selectors, methods,
// instance variables, protocols, reference counting and weak references, and
// the typed message send.
//
// Every declaration here has the name and shape the shell would use against
// the system's object runtime. On this machine they are served by macsim.
//
// Messages are sent through `msg_send<R>(receiver, selector, args...)`. The
// return type is named explicitly; the argument types are taken from the
// arguments as written, so a literal `5` is an `int` and a method that takes an
// NSInteger must be called with `NSInteger{5}`. A send finds the method with
// the runtime's public functions only and calls it as a C function of the
// call's own type. Before the call it compares the call's signature with the
// signature the method was registered with and stops with a message naming
// both when they differ. Methods are best
// registered through `objc::add_method`, which derives the signature from the
// implementing function's C++ type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zorv/bridge/type_encoding.hpp"

struct objc_object;
struct objc_class;
struct objc_selector;
struct objc_ivar;
struct objc_method;
struct objc_protocol;

using id = objc_object*;
using Class = objc_class*;
using SEL = const objc_selector*;
using Ivar = objc_ivar*;
using Method = objc_method*;
using Protocol = objc_protocol;
// The generic implementation pointer; cast to the method's real type to call it.
using IMP = void (*)(void);

// The runtime's BOOL is one byte, but its type follows the architecture: on
// 64-bit ARM it is the C boolean (type encoding "B"), on x86-64 a signed char
// ("c"), which may hold any byte. Reading an x86-64 BOOL as a C++ bool would be
// undefined for a value other than 0 or 1, and a method registered there
// expects "c" in a signature. Both layouts are named here so that each can be
// checked on any machine; BOOL is the one of the machine being built for.
namespace objc::abi {
struct Arm64 {
  using boolean = bool;
};
struct X86_64 {
  using boolean = signed char;
};
#if defined(__aarch64__) || defined(__arm64__)
using Native = Arm64;
#elif defined(__x86_64__)
using Native = X86_64;
#else
#error "the bridge speaks the 64-bit ARM and x86-64 runtimes only"
#endif
}  // namespace objc::abi

using BOOL = objc::abi::Native::boolean;
inline constexpr BOOL YES = static_cast<BOOL>(1);
inline constexpr BOOL NO = static_cast<BOOL>(0);
inline constexpr std::nullptr_t nil = nullptr;
inline constexpr std::nullptr_t Nil = nullptr;

using NSInteger = long;
using NSUInteger = unsigned long;
using CGFloat = double;
inline constexpr NSInteger NSIntegerMax = static_cast<NSInteger>(~0UL >> 1);
inline constexpr NSUInteger NSNotFound = static_cast<NSUInteger>(NSIntegerMax);

// The platform's C structs carry no default initialisers, and neither do
// these: declare them value-initialised (`NSRect frame{};`).
struct CGPoint {
  CGFloat x;
  CGFloat y;
};
struct CGSize {
  CGFloat width;
  CGFloat height;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};
using NSPoint = CGPoint;
using NSSize = CGSize;
using NSRect = CGRect;

struct NSRange {
  NSUInteger location;
  NSUInteger length;
};

extern "C" {

// Selectors: one interned pointer per name.
SEL sel_registerName(const char* name);
const char* sel_getName(SEL sel);

// Classes.
Class objc_getClass(const char* name);
Class objc_lookUpClass(const char* name);
Class objc_allocateClassPair(Class superclass, const char* name, std::size_t extra_bytes);
void objc_registerClassPair(Class cls);
Class object_getClass(id object);
const char* class_getName(Class cls);
Class class_getSuperclass(Class cls);
BOOL class_isMetaClass(Class cls);
std::size_t class_getInstanceSize(Class cls);
BOOL class_respondsToSelector(Class cls, SEL sel);
id class_createInstance(Class cls, std::size_t extra_bytes);

// Methods. `types` is the method's type encoding; frame offsets in it are ignored.
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
IMP class_replaceMethod(Class cls, SEL name, IMP imp, const char* types);
Method class_getInstanceMethod(Class cls, SEL name);
Method class_getClassMethod(Class cls, SEL name);
// The function a message `name` sent to an instance of `cls` runs: the
// method's own, or the runtime's forwarding entry when the class has none
// (which ends in "unrecognized selector"). Never null for a class and selector.
IMP class_getMethodImplementation(Class cls, SEL name);
#if defined(__x86_64__)
// The same for a message whose struct result comes back through a hidden
// pointer. On x86-64 that pointer is passed first, ahead of self and _cmd, so
// the forwarding entry must be one that expects it there. arm64 passes it in a
// register of its own and has no such variant.
IMP class_getMethodImplementation_stret(Class cls, SEL name);
#endif
IMP method_getImplementation(Method m);
SEL method_getName(Method m);
const char* method_getTypeEncoding(Method m);

// Instance variables; only before the class is registered.
BOOL class_addIvar(Class cls, const char* name, std::size_t size, std::uint8_t log2_alignment, const char* types);
Ivar class_getInstanceVariable(Class cls, const char* name);
const char* ivar_getName(Ivar v);
const char* ivar_getTypeEncoding(Ivar v);
std::ptrdiff_t ivar_getOffset(Ivar v);
id object_getIvar(id object, Ivar v);
void object_setIvar(id object, Ivar v, id value);

// Protocols.
Protocol* objc_getProtocol(const char* name);
Protocol* objc_allocateProtocol(const char* name);
void objc_registerProtocol(Protocol* proto);
const char* protocol_getName(Protocol* proto);
BOOL class_addProtocol(Class cls, Protocol* proto);
BOOL class_conformsToProtocol(Class cls, Protocol* proto);

// Reference counting. A new object holds one reference; the last release
// sends it `dealloc`.
id objc_retain(id object);
void objc_release(id object);
id objc_autorelease(id object);
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* pool);

// Weak references: a location registered here reads nil once its object
// starts deallocating.
id objc_initWeak(id* location, id object);
id objc_storeWeak(id* location, id object);
id objc_loadWeak(id* location);          // retained and autoreleased
id objc_loadWeakRetained(id* location);  // +1, the caller releases
void objc_destroyWeak(id* location);
void objc_copyWeak(id* to, id* from);

}  // extern "C"

namespace objc {

// A class is an object too.
inline id as_id(id object) { return object; }
inline id as_id(Class cls) { return reinterpret_cast<id>(cls); }
inline id as_id(std::nullptr_t) { return nullptr; }

// ---------------------------------------------------------------------------
// Type encodings of the C++ types that cross a message send.

template <class T, class Enable = void>
struct encoding;  // no encoding: the type cannot cross a message send

#define ZORV_BRIDGE_ENCODING(type, text)             \
  template <>                                        \
  struct encoding<type> {                            \
    static constexpr std::string_view value = text;  \
  }
ZORV_BRIDGE_ENCODING(void, "v");
ZORV_BRIDGE_ENCODING(bool, "B");
ZORV_BRIDGE_ENCODING(char, "c");
ZORV_BRIDGE_ENCODING(signed char, "c");
ZORV_BRIDGE_ENCODING(unsigned char, "C");
ZORV_BRIDGE_ENCODING(short, "s");
ZORV_BRIDGE_ENCODING(unsigned short, "S");
ZORV_BRIDGE_ENCODING(int, "i");
ZORV_BRIDGE_ENCODING(unsigned int, "I");
ZORV_BRIDGE_ENCODING(long, "q");
ZORV_BRIDGE_ENCODING(unsigned long, "Q");
ZORV_BRIDGE_ENCODING(long long, "q");
ZORV_BRIDGE_ENCODING(unsigned long long, "Q");
ZORV_BRIDGE_ENCODING(float, "f");
ZORV_BRIDGE_ENCODING(double, "d");
ZORV_BRIDGE_ENCODING(id, "@");
ZORV_BRIDGE_ENCODING(Class, "#");
ZORV_BRIDGE_ENCODING(SEL, ":");
ZORV_BRIDGE_ENCODING(char*, "*");
ZORV_BRIDGE_ENCODING(const char*, "*");
ZORV_BRIDGE_ENCODING(std::nullptr_t, "~");  // nil: matches any pointer
ZORV_BRIDGE_ENCODING(CGPoint, "{CGPoint=dd}");
ZORV_BRIDGE_ENCODING(CGSize, "{CGSize=dd}");
ZORV_BRIDGE_ENCODING(CGRect, "{CGRect={CGPoint=dd}{CGSize=dd}}");
ZORV_BRIDGE_ENCODING(NSRange, "{_NSRange=QQ}");
#undef ZORV_BRIDGE_ENCODING

// Enumerations cross as their underlying type.
template <class T>
struct encoding<T, std::enable_if_t<std::is_enum_v<T>>> : encoding<std::underlying_type_t<T>> {};

// Any other data pointer is an untyped pointer; function pointers are "^?".
template <class T>
struct encoding<T*, std::enable_if_t<!std::is_function_v<T> && !std::is_same_v<std::remove_cv_t<T>, char> &&
                                     !std::is_same_v<T*, id> && !std::is_same_v<T*, Class> &&
                                     !std::is_same_v<T*, SEL>>> {
  static constexpr std::string_view value = "^v";
};
template <class T>
struct encoding<T*, std::enable_if_t<std::is_function_v<T>>> {
  static constexpr std::string_view value = "^?";
};

// What a C++ argument becomes when it is passed: references and cv dropped,
// arrays and functions decayed, nil passed as a null id.
template <class T>
using passed_t = std::conditional_t<std::is_same_v<std::decay_t<T>, std::nullptr_t>, id, std::decay_t<T>>;

// The signature of a method `R fn(id, SEL, A...)`, written at compile time: no
// static of its own to set up on the first send or registration.
template <class R, class... A>
struct signature {
  static constexpr std::size_t length =
      encoding<R>::value.size() + 2 + (std::size_t{0} + ... + encoding<std::decay_t<A>>::value.size());
  static constexpr std::array<char, length + 1> text = [] {
    std::array<char, length + 1> out{};
    std::size_t at = 0;
    auto put = [&](std::string_view part) {
      for (char c : part) out[at++] = c;
    };
    put(encoding<R>::value);
    put("@:");
    (put(encoding<std::decay_t<A>>::value), ...);
    return out;  // NUL-terminated: the last element stays zero
  }();
};

template <class R, class... A>
constexpr const char* signature_of() {
  return signature<R, A...>::text.data();
}


template <class R>
R zero_result() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else {
    return R{};
  }
}

static_assert(sizeof(void*) == 8, "the bridge speaks the 64-bit runtime's calling conventions");

// Whether a result of type R comes back through a hidden pointer rather than
// in registers, which decides the forwarding entry a lookup must ask for.
// x86-64 returns aggregates over 16 bytes (and any that are not trivially
// copyable) in memory; arm64 never needs the distinction.
template <class R>
constexpr bool result_in_memory() {
#if defined(__x86_64__)
  if constexpr (std::is_class_v<R> || std::is_union_v<R>) {
    return sizeof(R) > 16 || !std::is_trivially_copyable_v<R>;
  }
#endif
  return false;
}

// The runtime's label of a method as a receiver sees it: "-[NSWindow frame]",
// "+[NSEvent otherEventWithType:…]".
inline std::string method_label(id receiver, SEL sel) {
  const Class cls = object_getClass(receiver);
  const bool is_class = class_isMetaClass(cls);
  const char* name = class_getName(is_class ? reinterpret_cast<Class>(receiver) : cls);
  return std::string(is_class ? "+[" : "-[") + name + " " + sel_getName(sel) + "]";
}

// Stops the process after a programming fault found at a send.
[[noreturn]] inline void stop_send(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Compares the call's signature with the one the method was registered with.
// On this machine the check always runs (the stand-in exists to find such
// faults); a Mac build runs it in debug builds only. A selector the class does
// not implement is left to the runtime's forwarding.
inline void check_send(id receiver, Class cls, SEL sel, const char* signature) {
#if defined(ZORV_BRIDGE_CHECK_SIGNATURES) || !defined(NDEBUG)
  const Method method = class_getInstanceMethod(cls, sel);
  if (method == nullptr) return;
  const char* implemented = method_getTypeEncoding(method);
  if (!type_encoding::signatures_match(implemented, signature)) {
    stop_send(method_label(receiver, sel) + ": sent as " + type_encoding::normalise(signature) +
              ", implemented as " + type_encoding::normalise(implemented));
  }
#else
  (void)receiver, (void)cls, (void)sel, (void)signature;
#endif
}

// Looks the method up on `cls` through the runtime's public functions and
// calls it as a plain C function of the call's own type: the same effect as
// the runtime's dispatch, with the types checked first.
template <class R, class... A>
R send_to(id self, Class cls, SEL sel, A&&... args) {
  if (self == nil) return zero_result<R>();
  check_send(self, cls, sel, signature_of<R, A...>());
  IMP imp;
#if defined(__x86_64__)
  if constexpr (result_in_memory<R>()) {
    imp = class_getMethodImplementation_stret(cls, sel);
  } else {
    imp = class_getMethodImplementation(cls, sel);
  }
#else
  imp = class_getMethodImplementation(cls, sel);
#endif
  auto fn = reinterpret_cast<R (*)(id, SEL, passed_t<A>...)>(imp);
  return fn(self, sel, static_cast<passed_t<A>>(std::forward<A>(args))...);
}

// ---------------------------------------------------------------------------
// Message sends.

// Sends `sel` to `receiver` (an object, a class, or nil) with `args`; answers
// the method's result as R. A message to nil answers a zero R. Any thread, as
// far as the receiver allows.
template <class R, class Receiver, class... A>
R msg_send(Receiver receiver, SEL sel, A&&... args) {
  const id self = as_id(receiver);
  return send_to<R>(self, object_getClass(self), sel, std::forward<A>(args)...);
}

// Sends `sel` to `receiver` but starts the method search at `superclass`: the
// way a method calls the implementation it overrides. For a class method,
// `superclass` is the superclass's metaclass.
template <class R, class Receiver, class... A>
R msg_send_super(Receiver receiver, Class superclass, SEL sel, A&&... args) {
  return send_to<R>(as_id(receiver), superclass, sel, std::forward<A>(args)...);
}

// ---------------------------------------------------------------------------
// Conveniences over the C functions above.

inline SEL sel(const char* name) { return sel_registerName(name); }
inline Class cls(const char* name) { return objc_getClass(name); }

// A string literal usable as a template argument.
template <std::size_t N>
struct literal {
  char text[N];
  constexpr literal(const char (&s)[N]) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// The selector of a literal name, registered once: `objc::sel<"frame">()`.
template <literal Name>
SEL sel() {
  static const SEL s = sel_registerName(Name.text);
  return s;
}

// The class of a literal name, looked up until it exists and then remembered.
template <literal Name>
Class cls() {
  static Class found = nullptr;  // the main thread registers classes; lookups may race benignly
  Class c = __atomic_load_n(&found, __ATOMIC_ACQUIRE);
  if (c == nullptr) {
    c = objc_getClass(Name.text);
    if (c != nullptr) __atomic_store_n(&found, c, __ATOMIC_RELEASE);
  }
  return c;
}

// Adds `fn` as the method `name` of `cls` (for a class method, pass the
// metaclass: `object_getClass(cls)`), with the signature taken from its type.
// The function's first two parameters are the receiver and the selector.
template <class R, class... A>
BOOL add_method(Class cls, SEL name, R (*fn)(id, SEL, A...)) {
  return class_addMethod(cls, name, reinterpret_cast<IMP>(fn), signature_of<R, A...>());
}
template <class R, class... A>
BOOL add_method(Class cls, const char* name, R (*fn)(id, SEL, A...)) {
  return add_method(cls, sel_registerName(name), fn);
}

// Adds an instance variable that holds one T (before registration).
template <class T>
BOOL add_ivar(Class cls, const char* name) {
  static_assert(std::is_trivially_copyable_v<T>, "instance variables hold plain values");
  std::uint8_t log2 = 0;
  while ((std::size_t{1} << log2) < alignof(T)) ++log2;
  return class_addIvar(cls, name, sizeof(T), log2, std::string(encoding<T>::value).c_str());
}

// The storage of the instance variable `name` of `object` as a T. Stops when
// the object's class has no such variable or it holds another type.
template <class T>
T& ivar(id object, const char* name) {
  if (object == nil) stop_send(std::string("instance variable ") + name + " of nil");
  const Class cls = object_getClass(object);
  const Ivar v = class_getInstanceVariable(cls, name);
  if (v == nullptr) stop_send(std::string("class ") + class_getName(cls) + " has no instance variable " + name);
  const std::string held = type_encoding::normalise(ivar_getTypeEncoding(v));
  const std::string wanted = type_encoding::normalise(std::string(encoding<T>::value).c_str());
  if (!held.empty() && held != wanted && !(held[0] == '^' && wanted[0] == '^')) {
    stop_send(std::string("instance variable ") + name + " of " + class_getName(cls) + " holds " + held +
              ", read as " + wanted);
  }
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(object) + ivar_getOffset(v));
}

// A scoped autorelease pool.
class AutoreleasePool {
 public:
  AutoreleasePool() : token_(objc_autoreleasePoolPush()) {}
  ~AutoreleasePool() { objc_autoreleasePoolPop(token_); }
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  void* token_;
};

}  // namespace objc

using objc::msg_send;
using objc::msg_send_super;

// The class of a class: its metaclass, where class methods are added.
inline Class object_getClass(Class cls) { return object_getClass(objc::as_id(cls)); }
