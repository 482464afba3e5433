// The object runtime: selectors, classes and metaclasses, method lookup with
// signature checks, instance variables, protocols, reference counting,
// autorelease pools and weak references.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <sstream>

#include "macsim/internal.hpp"

namespace macsim {

void fatal(const std::string& message) {
  std::fprintf(stderr, "macsim: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

// Whether a thread is the main one is asked at every send to AppKit's objects;
// each thread asks the kernel once and keeps the answer. A fork's child asks
// again: its one thread is the process's main thread now.
std::atomic<unsigned> g_fork_generation{1};
void forget_main_thread_answers() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct MainThreadAnswer {
  unsigned generation = 0;
  bool main = false;
};
thread_local MainThreadAnswer t_main_thread_answer;

}  // namespace

bool on_main_thread() {
  static const bool watching_forks = ::pthread_atfork(nullptr, nullptr, &forget_main_thread_answers) == 0;
  auto& answer = t_main_thread_answer;
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (answer.generation != generation || !watching_forks) {
    answer.main = static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
    answer.generation = generation;
  }
  return answer.main;
}

namespace {

struct SelectorByName {
  static std::string_view key(const objc_selector* s) { return {s->name, s->length}; }
  static std::size_t hash(std::string_view name) { return hash_text(name); }
};

struct ClassByName {
  static std::string_view key(const objc_class* c) { return c->name; }
  static std::size_t hash(std::string_view name) { return hash_text(name); }
};

// A normalised type encoding, kept once however many methods share it.
struct InternedTypes {
  const char* text;  // NUL-terminated
  std::size_t length;
};
struct TypesByText {
  static std::string_view key(const InternedTypes* t) { return {t->text, t->length}; }
  static std::size_t hash(std::string_view text) { return hash_text(text); }
};

// Selectors have a lock of their own: interning one never waits for a method lookup.
struct Selectors {
  std::mutex lock;
  Arena arena;  // the selectors and their names: never freed
  PointerTable<objc_selector, std::string_view, SelectorByName> table{2048};
};

Selectors& selectors() {
  static auto* table = new Selectors();  // lives for the process, as the selectors do
  return *table;
}

struct Runtime {
  std::shared_mutex lock;
  Arena arena;  // methods and type encodings: never freed
  // Every class allocated, registered or not (its `registered` tells).
  PointerTable<objc_class, std::string_view, ClassByName> classes{256};
  PointerTable<InternedTypes, std::string_view, TypesByText> types{64};
  std::unordered_map<std::string, std::unique_ptr<objc_protocol>> protocols;
};

Runtime& rt() {
  static Runtime* runtime = new Runtime();  // lives for the process: objects may outlive static destruction
  return *runtime;
}

std::atomic<long> g_live{0};
std::atomic<long> g_no_pool{0};

Method find_method(Class cls, SEL sel) {
  const std::size_t hash = hash_pointer(sel);
  for (Class c = cls; c != nullptr; c = c->superclass) {
    if (Method m = c->methods.find(sel, hash)) return m;
  }
  return nullptr;
}

// The runtime's copy of the normalised form of `types`. Under the runtime's
// unique lock.
const char* intern_types(Runtime& r, const char* types) {
  const std::string_view raw = types == nullptr ? std::string_view() : std::string_view(types);
  // Most methods share their encoding with one added before. The table holds
  // bare encodings only, so raw text found there is its own normal form.
  if (InternedTypes* found = r.types.find(raw)) return found->text;
  std::string normalised;
  std::string_view text = raw;
  if (!objc::type_encoding::is_bare(raw)) text = normalised = objc::type_encoding::normalise(types);
  const std::size_t hash = hash_text(text);
  if (InternedTypes* found = r.types.find(text, hash)) return found->text;
  auto* interned = r.arena.make<InternedTypes>(r.arena.copy(text), text.size());
  // A normal form that is not bare itself (a bit field's width run into the
  // digit that follows) stays out of the table: as raw text it means another type.
  if (objc::type_encoding::is_bare(text)) r.types.insert(interned, hash);
  return interned->text;
}

// A new method record of `cls`. Under the runtime's unique lock.
Method new_method(Runtime& r, Class cls, SEL name, IMP imp, const char* types) {
  return r.arena.make<objc_method>(name, imp, intern_types(r, types), cls->main_thread_only);
}

}  // namespace

std::string normalise_types(const char* types) { return objc::type_encoding::normalise(types); }

// ---------------------------------------------------------------------------
// Objects.

id allocate_object(Class cls, std::size_t extra_bytes) {
  if (cls == nullptr) return nullptr;
  if (!cls->registered) fatal("cannot make an instance of the unregistered class " + cls->name);
  if (cls->is_meta) fatal("cannot make an instance of a metaclass");
  std::size_t size = cls->instance_size + extra_bytes;
  void* memory = ::operator new(size, std::align_val_t{16});
  std::memset(memory, 0, size);
  auto* object = new (memory) objc_object();
  object->isa = cls;
  g_live.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void dispose_object(id object) {
  if (object == nullptr) return;
  object->~objc_object();
  ::operator delete(static_cast<void*>(object), std::align_val_t{16});
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

long live_object_count() { return g_live.load(std::memory_order_relaxed); }
long no_pool_autorelease_count() { return g_no_pool.load(std::memory_order_relaxed); }

// Immortal objects (constants, centers, the main run loop) are never freed and
// are not counted among the live ones.
void make_immortal(id object) {
  unsigned before = object->flags.fetch_or(kImmortal, std::memory_order_relaxed);
  if ((before & kImmortal) == 0 && !object->isa->is_meta) g_live.fetch_sub(1, std::memory_order_relaxed);
}

Class lookup_class(std::string_view name) {
  auto& r = rt();
  std::shared_lock lock(r.lock);
  Class cls = r.classes.find(name);
  return cls != nullptr && cls->registered ? cls : nullptr;
}

namespace {

Class allocate_class_pair(Class superclass, const char* name) {
  auto& r = rt();
  std::unique_lock lock(r.lock);
  if (name == nullptr || r.classes.find(name) != nullptr) return nullptr;
  if (superclass != nullptr && (!superclass->registered || superclass->is_meta)) return nullptr;
  auto* cls = new objc_class();
  auto* metaclass = new objc_class();
  cls->name = name;
  metaclass->name = name;
  metaclass->is_meta = true;
  cls->isa = metaclass;
  cls->meta = metaclass;
  cls->superclass = superclass;
  cls->instance_size = superclass != nullptr ? superclass->instance_size : sizeof(objc_object);
  cls->main_thread_only = superclass != nullptr && superclass->main_thread_only;
  metaclass->main_thread_only = cls->main_thread_only;
  if (superclass != nullptr) {
    metaclass->superclass = superclass->isa;
    metaclass->isa = superclass->isa->isa;  // the root metaclass
  } else {
    metaclass->superclass = cls;  // the root metaclass inherits the root class's instance methods
    metaclass->isa = metaclass;
  }
  cls->flags.store(kImmortal);
  metaclass->flags.store(kImmortal);
  r.classes.insert(cls);
  return cls;
}

void register_class_pair(Class cls) {
  auto& r = rt();
  std::unique_lock lock(r.lock);
  if (cls == nullptr || cls->is_meta) fatal("objc_registerClassPair: not a class");
  if (cls->registered) fatal("objc_registerClassPair: " + cls->name + " is already registered");
  cls->registered = true;
  cls->meta->registered = true;
}

}  // namespace

Class declare_class(const char* name, Class superclass, void (*setup)(Class cls)) {
  Class cls = allocate_class_pair(superclass, name);
  if (cls == nullptr) fatal(std::string("cannot declare the built-in class ") + name);
  if (setup != nullptr) setup(cls);
  register_class_pair(cls);
  return cls;
}

void belongs_to_main_thread(Class cls) {
  std::unique_lock lock(rt().lock);
  if (!cls->methods.empty() || !cls->meta->methods.empty()) fatal(cls->name + " was marked after methods were added");
  cls->main_thread_only = true;
  cls->meta->main_thread_only = true;
}

namespace {

constexpr const char* kMainThreadOnly = "AppKit's windows, views and input contexts belong to the main thread";

// AppKit's windows, views and input contexts may be used on the main thread
// only; a Mac's main-thread checker stops at the first method of theirs run on
// another thread. Here every such method is checked where a send looks it up.
void check_main_thread_method(Class cls, Method m) {
  if (m == nullptr || !m->main_thread_only || on_main_thread()) return;
  fatal(std::string(cls->is_meta ? "+[" : "-[") + cls->name + " " + sel_getName(m->name) +
        "] called off the main thread: " + kMainThreadOnly);
}

}  // namespace

void super_dealloc(id self, Class cls) {
  msg_send_super<void>(self, cls->superclass, objc::sel<"dealloc">());
}

// ---------------------------------------------------------------------------
// Weak references.

namespace {

struct WeakTable {
  std::mutex lock;
  std::unordered_map<id, std::vector<id*>> locations;
};

WeakTable& weak_table() {
  static auto* table = new WeakTable();
  return *table;
}

void weak_unregister_locked(WeakTable& t, id object, id* location) {
  auto it = t.locations.find(object);
  if (it == t.locations.end()) return;
  auto& v = it->second;
  v.erase(std::remove(v.begin(), v.end(), location), v.end());
  if (v.empty()) t.locations.erase(it);
}

bool is_deallocating(id object) { return (object->flags.load(std::memory_order_acquire) & kDeallocating) != 0; }

}  // namespace

void clear_weak_references(id object) {
  auto& t = weak_table();
  std::lock_guard lock(t.lock);
  auto it = t.locations.find(object);
  if (it == t.locations.end()) return;
  for (id* location : it->second) *location = nullptr;
  t.locations.erase(it);
}

// ---------------------------------------------------------------------------
// Autorelease pools: one stack per thread.

namespace {

struct PoolStack {
  std::vector<id> objects;
  std::vector<std::size_t> marks;
  bool main_thread = on_main_thread();
  ~PoolStack() {
    // The main thread's leftovers are left alone at exit: other statics may be gone by then.
    if (main_thread) return;
    while (!objects.empty()) {
      id o = objects.back();
      objects.pop_back();
      objc_release(o);
    }
  }
};

PoolStack& pools() {
  thread_local PoolStack stack;
  return stack;
}

}  // namespace

namespace {

// The runtime's forwarding entries: what a send of a selector the receiver's
// class does not implement ends in. A send whose result comes back through a
// hidden pointer passes that pointer first, so it needs an entry of its own
// to find the receiver and the selector.
[[noreturn]] void unrecognized(id receiver, SEL sel) {
  if (sel == nullptr) fatal("message sent with a null selector");
  std::ostringstream out;
  out << objc::method_label(receiver, sel) << ": unrecognized selector sent to "
      << (receiver->isa->is_meta ? "class " : "instance ") << static_cast<const void*>(receiver);
  fatal(out.str());
}

void forward_unrecognized(id receiver, SEL sel) { unrecognized(receiver, sel); }
void forward_unrecognized_stret(void* /*result=*/, id receiver, SEL sel) { unrecognized(receiver, sel); }

}  // namespace

}  // namespace macsim

using namespace macsim;

// ---------------------------------------------------------------------------
// The C interface.

extern "C" {

SEL sel_registerName(const char* name) {
  if (name == nullptr) return nullptr;
  auto& s = selectors();
  const std::string_view text(name);
  const std::size_t hash = hash_text(text);
  std::lock_guard lock(s.lock);
  if (objc_selector* found = s.table.find(text, hash)) return found;
  auto* sel = s.arena.make<objc_selector>(s.arena.copy(text), text.size());
  s.table.insert(sel, hash);
  return sel;
}

const char* sel_getName(SEL sel) { return sel == nullptr ? "<null selector>" : sel->name; }

Class objc_getClass(const char* name) {
  ensure_builtins();
  return name == nullptr ? nullptr : lookup_class(name);
}

Class objc_lookUpClass(const char* name) { return objc_getClass(name); }

Class objc_allocateClassPair(Class superclass, const char* name, std::size_t) {
  ensure_builtins();
  return allocate_class_pair(superclass, name);
}

void objc_registerClassPair(Class cls) { register_class_pair(cls); }

Class object_getClass(id object) { return object == nullptr ? nullptr : object->isa; }

const char* class_getName(Class cls) { return cls == nullptr ? "nil" : cls->name.c_str(); }

Class class_getSuperclass(Class cls) { return cls == nullptr ? nullptr : cls->superclass; }

BOOL class_isMetaClass(Class cls) { return cls != nullptr && cls->is_meta; }

std::size_t class_getInstanceSize(Class cls) { return cls == nullptr ? 0 : cls->instance_size; }

BOOL class_respondsToSelector(Class cls, SEL sel) {
  if (cls == nullptr || sel == nullptr) return NO;
  std::shared_lock lock(rt().lock);
  return find_method(cls, sel) != nullptr;
}

id class_createInstance(Class cls, std::size_t extra_bytes) { return allocate_object(cls, extra_bytes); }

BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types) {
  if (cls == nullptr || name == nullptr || imp == nullptr) return NO;
  auto& r = rt();
  std::unique_lock lock(r.lock);
  if (cls->methods.find(name) != nullptr) return NO;
  cls->methods.insert(new_method(r, cls, name, imp, types));
  return YES;
}

IMP class_replaceMethod(Class cls, SEL name, IMP imp, const char* types) {
  if (cls == nullptr || name == nullptr || imp == nullptr) return nullptr;
  auto& r = rt();
  std::unique_lock lock(r.lock);
  Method m = cls->methods.find(name);
  if (m == nullptr) {
    cls->methods.insert(new_method(r, cls, name, imp, types));
    return nullptr;
  }
  IMP old = m->imp;
  m->imp = imp;
  return old;
}

Method class_getInstanceMethod(Class cls, SEL name) {
  if (cls == nullptr || name == nullptr) return nullptr;
  std::shared_lock lock(rt().lock);
  return find_method(cls, name);
}

Method class_getClassMethod(Class cls, SEL name) {
  return cls == nullptr ? nullptr : class_getInstanceMethod(cls->is_meta ? cls : cls->isa, name);
}

IMP class_getMethodImplementation(Class cls, SEL name) {
  if (cls == nullptr) return nullptr;
  Method m = class_getInstanceMethod(cls, name);
  check_main_thread_method(cls, m);
  return m == nullptr ? reinterpret_cast<IMP>(&forward_unrecognized) : m->imp;
}

#if defined(__x86_64__)
IMP class_getMethodImplementation_stret(Class cls, SEL name) {
  if (cls == nullptr) return nullptr;
  Method m = class_getInstanceMethod(cls, name);
  check_main_thread_method(cls, m);
  return m == nullptr ? reinterpret_cast<IMP>(&forward_unrecognized_stret) : m->imp;
}
#endif

IMP method_getImplementation(Method m) { return m == nullptr ? nullptr : m->imp; }
SEL method_getName(Method m) { return m == nullptr ? nullptr : m->name; }
const char* method_getTypeEncoding(Method m) { return m == nullptr ? nullptr : m->types; }

BOOL class_addIvar(Class cls, const char* name, std::size_t size, std::uint8_t log2_alignment, const char* types) {
  if (cls == nullptr || name == nullptr || cls->registered || cls->is_meta) return NO;
  std::unique_lock lock(rt().lock);
  for (Class c = cls; c != nullptr; c = c->superclass) {
    for (const auto& v : c->ivars) {
      if (v->name == name) return NO;
    }
  }
  std::size_t alignment = std::size_t{1} << log2_alignment;
  std::size_t offset = (cls->instance_size + alignment - 1) / alignment * alignment;
  auto ivar = std::make_unique<objc_ivar>();
  ivar->name = name;
  ivar->types = normalise_types(types);
  ivar->offset = static_cast<std::ptrdiff_t>(offset);
  ivar->size = size;
  cls->instance_size = offset + size;
  cls->ivars.push_back(std::move(ivar));
  return YES;
}

Ivar class_getInstanceVariable(Class cls, const char* name) {
  if (cls == nullptr || name == nullptr) return nullptr;
  std::shared_lock lock(rt().lock);
  for (Class c = cls; c != nullptr; c = c->superclass) {
    for (const auto& v : c->ivars) {
      if (v->name == name) return v.get();
    }
  }
  return nullptr;
}

const char* ivar_getName(Ivar v) { return v == nullptr ? nullptr : v->name.c_str(); }
const char* ivar_getTypeEncoding(Ivar v) { return v == nullptr ? nullptr : v->types.c_str(); }
std::ptrdiff_t ivar_getOffset(Ivar v) { return v == nullptr ? 0 : v->offset; }

id object_getIvar(id object, Ivar v) {
  if (object == nullptr || v == nullptr) return nullptr;
  return *reinterpret_cast<id*>(reinterpret_cast<char*>(object) + v->offset);
}

void object_setIvar(id object, Ivar v, id value) {
  if (object == nullptr || v == nullptr) return;
  *reinterpret_cast<id*>(reinterpret_cast<char*>(object) + v->offset) = value;
}

Protocol* objc_getProtocol(const char* name) {
  ensure_builtins();
  if (name == nullptr) return nullptr;
  auto& r = rt();
  std::shared_lock lock(r.lock);
  auto it = r.protocols.find(name);
  return it == r.protocols.end() || !it->second->registered ? nullptr : it->second.get();
}

Protocol* objc_allocateProtocol(const char* name) {
  if (name == nullptr) return nullptr;
  auto& r = rt();
  std::unique_lock lock(r.lock);
  if (r.protocols.count(name) != 0) return nullptr;
  auto& slot = r.protocols[name];
  slot = std::make_unique<objc_protocol>();
  slot->name = name;
  return slot.get();
}

void objc_registerProtocol(Protocol* proto) {
  if (proto == nullptr) return;
  std::unique_lock lock(rt().lock);
  proto->registered = true;
}

const char* protocol_getName(Protocol* proto) { return proto == nullptr ? nullptr : proto->name.c_str(); }

BOOL class_addProtocol(Class cls, Protocol* proto) {
  if (cls == nullptr || proto == nullptr) return NO;
  std::unique_lock lock(rt().lock);
  if (std::find(cls->protocols.begin(), cls->protocols.end(), proto) != cls->protocols.end()) return NO;
  cls->protocols.push_back(proto);
  return YES;
}

BOOL class_conformsToProtocol(Class cls, Protocol* proto) {
  if (cls == nullptr || proto == nullptr) return NO;
  std::shared_lock lock(rt().lock);
  return std::find(cls->protocols.begin(), cls->protocols.end(), proto) != cls->protocols.end();
}

id objc_retain(id object) {
  if (object == nullptr) return nullptr;
  unsigned flags = object->flags.load(std::memory_order_relaxed);
  if ((flags & (kImmortal | kDeallocating)) != 0) return object;
  object->refs.fetch_add(1, std::memory_order_relaxed);
  return object;
}

void objc_release(id object) {
  if (object == nullptr) return;
  unsigned flags = object->flags.load(std::memory_order_acquire);
  if ((flags & (kImmortal | kDeallocating)) != 0) return;
  // Whichever release of a window, view or input context is the last one
  // runs its dealloc, and AppKit tears those down on the main thread only.
  // Every release off the main thread stops here, not only the one that
  // happens to be the last: which one that is depends on timing.
  if (object->isa->main_thread_only && !on_main_thread()) {
    std::ostringstream out;
    out << "release of " << object->isa->name << " " << static_cast<const void*>(object)
        << " off the main thread: " << kMainThreadOnly;
    fatal(out.str());
  }
  bool last = false;
  if ((flags & kWeaklyReferenced) != 0) {
    // Decided under the weak table's lock, so that no weak load can revive it meanwhile.
    auto& t = weak_table();
    std::lock_guard lock(t.lock);
    last = object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
    if (last) object->flags.fetch_or(kDeallocating, std::memory_order_release);
  } else {
    last = object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
    if (last) object->flags.fetch_or(kDeallocating, std::memory_order_release);
  }
  if (last) msg_send<void>(object, objc::sel<"dealloc">());
}

id objc_autorelease(id object) {
  if (object == nullptr) return nullptr;
  auto& p = pools();
  if (p.marks.empty()) g_no_pool.fetch_add(1, std::memory_order_relaxed);
  p.objects.push_back(object);
  return object;
}

void* objc_autoreleasePoolPush(void) {
  auto& p = pools();
  p.marks.push_back(p.objects.size());
  return reinterpret_cast<void*>(p.marks.size());
}

void objc_autoreleasePoolPop(void* token) {
  auto& p = pools();
  auto index = reinterpret_cast<std::uintptr_t>(token);
  if (index == 0 || index > p.marks.size()) fatal("autorelease pool popped twice or out of order");
  std::size_t keep = p.marks[index - 1];
  p.marks.resize(index - 1);
  while (p.objects.size() > keep) {
    id o = p.objects.back();
    p.objects.pop_back();
    objc_release(o);
  }
}

id objc_storeWeak(id* location, id object) {
  if (location == nullptr) return nullptr;
  auto& t = weak_table();
  std::lock_guard lock(t.lock);
  if (*location != nullptr) weak_unregister_locked(t, *location, location);
  if (object == nullptr || is_deallocating(object)) {
    *location = nullptr;
    return nullptr;
  }
  if ((object->flags.load(std::memory_order_relaxed) & kImmortal) == 0) {
    object->flags.fetch_or(kWeaklyReferenced, std::memory_order_relaxed);
    t.locations[object].push_back(location);
  }
  *location = object;
  return object;
}

id objc_initWeak(id* location, id object) {
  if (location == nullptr) return nullptr;
  *location = nullptr;
  return objc_storeWeak(location, object);
}

id objc_loadWeakRetained(id* location) {
  if (location == nullptr) return nullptr;
  auto& t = weak_table();
  std::lock_guard lock(t.lock);
  id object = *location;
  if (object == nullptr || is_deallocating(object)) return nullptr;
  if ((object->flags.load(std::memory_order_relaxed) & kImmortal) == 0) {
    object->refs.fetch_add(1, std::memory_order_relaxed);
  }
  return object;
}

id objc_loadWeak(id* location) { return objc_autorelease(objc_loadWeakRetained(location)); }

void objc_destroyWeak(id* location) { objc_storeWeak(location, nullptr); }

void objc_copyWeak(id* to, id* from) {
  id object = objc_loadWeakRetained(from);
  objc_initWeak(to, object);
  objc_release(object);
}

}  // extern "C"

