// The object runtime: dispatch up the superclass chain, super calls, class
// methods, instance variables, protocols, the signature check, reference
// counting, weak references and autorelease pools.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/macsim/fixture.hpp"

namespace {

using macsim_test::declare;
using macsim_test::Platform;
using macsim_test::trail;
namespace driver = macsim::driver;

class Runtime : public Platform {};

// Animal -> Dog -> Puppy: `sound` is defined by Animal and overridden by Dog
// (which calls super); Puppy inherits Dog's.
Class animal() {
  return declare("RtAnimal", objc::cls<"NSObject">(), [](Class c) {
    objc::add_method(c, "sound", +[](id, SEL) { return ns::string::make("rustle"); });
    objc::add_method(c, "legs", +[](id, SEL) { return NSInteger{4}; });
    // The object_getClass of a class is its metaclass. A method added there is a class method.
    objc::add_method(object_getClass(c), "kingdom", +[](id, SEL) { return NSInteger{1}; });
  });
}

// This sends "sound" and converts the returned string to std::string.
std::string sound_of(id o) { return ns::string::to_std(msg_send<id>(o, objc::sel("sound"))); }

Class dog() {
  return declare("RtDog", animal(), [](Class c) {
    objc::add_method(c, "sound", +[](id self, SEL s) {
      // The search starts at RtAnimal by name, not from self's class. A Puppy running Dog's
      // inherited method would otherwise search from Dog again and land in this method forever.
      std::string inherited = ns::string::to_std(msg_send_super<id>(self, objc::cls<"RtAnimal">(), s));
      return ns::string::make(inherited + "+woof");
    });
  });
}

// Puppy adds no methods, so it inherits "sound" and "legs" through Dog and Animal.
Class puppy() { return declare("RtPuppy", dog(), [](Class) {}); }

TEST_F(Runtime, MessagesFindTheNearestImplementationUpTheChainAndSuperSkipsTheOverride) {
  id a = ns::object::create(animal());
  id d = ns::object::create(dog());
  id p = ns::object::create(puppy());
  EXPECT_EQ(sound_of(a), "rustle");
  EXPECT_EQ(sound_of(d), "rustle+woof");
  EXPECT_EQ(sound_of(p), "rustle+woof");
  EXPECT_EQ(msg_send<NSInteger>(p, objc::sel("legs")), 4);
  // Class methods live on the metaclass and are inherited by subclasses.
  EXPECT_EQ(msg_send<NSInteger>(puppy(), objc::sel("kingdom")), 1);
  // "kingdom" is a class method, so an instance does not respond to it.
  EXPECT_FALSE(ns::object::responds_to_selector(p, objc::sel("kingdom")));
  // respondsToSelector: reaches a class through the root metaclass, which
  // inherits the root class's instance methods.
  EXPECT_TRUE(ns::object::class_responds_to_selector(puppy(), objc::sel("kingdom")));
  EXPECT_TRUE(ns::object::is_kind_of_class(p, animal()));
  EXPECT_FALSE(ns::object::is_kind_of_class(a, dog()));
  EXPECT_EQ(ns::object::class_of(p), puppy());
  EXPECT_EQ(class_getSuperclass(puppy()), dog());
  // Sending "class" to a class object answers the class itself.
  EXPECT_EQ(msg_send<Class>(puppy(), objc::sel("class")), puppy());
  for (id o : {a, d, p}) ns::object::release(o);
}

// Names are process-wide and classes are never unregistered: a repeated run
// of a test needs new ones.
std::string fresh_name(const char* base) {
  // The counter keeps rising for the whole process. The first call with "RtLateClass" gives
  // "RtLateClass1" and a repeat gives "RtLateClass2".
  static int serial = 0;
  return base + std::to_string(++serial);
}

TEST_F(Runtime, ClassPairsAreRegisteredOnceAndFoundByNameOnlyAfterRegistration) {
  std::string name = fresh_name("RtLateClass");
  Class c = objc_allocateClassPair(objc::cls<"NSObject">(), name.c_str(), 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(objc_getClass(name.c_str()), nullptr);
  EXPECT_EQ(objc_allocateClassPair(objc::cls<"NSObject">(), name.c_str(), 0), nullptr) << "name clash while pending";
  objc_registerClassPair(c);
  EXPECT_EQ(objc_getClass(name.c_str()), c);
  EXPECT_EQ(objc_allocateClassPair(objc::cls<"NSObject">(), "NSWindow", 0), nullptr) << "clash with a built-in";
  EXPECT_TRUE(class_isMetaClass(object_getClass(c)));
  EXPECT_EQ(class_getName(c), name);
}

TEST_F(Runtime, AddingAMethodTwiceKeepsTheFirstAndReplaceSwapsIt) {
  Class c = declare("RtTwice", objc::cls<"NSObject">(), [](Class c) {
    objc::add_method(c, "n", +[](id, SEL) { return NSInteger{1}; });
  });
  EXPECT_FALSE(objc::add_method(c, "n", +[](id, SEL) { return NSInteger{2}; }));
  id o = ns::object::create(c);
  EXPECT_EQ(msg_send<NSInteger>(o, objc::sel("n")), 1);
  IMP old = class_replaceMethod(c, objc::sel("n"), reinterpret_cast<IMP>(+[](id, SEL) { return NSInteger{3}; }),
                                "q@:");
  EXPECT_NE(old, nullptr);
  EXPECT_EQ(msg_send<NSInteger>(o, objc::sel("n")), 3);
  class_replaceMethod(c, objc::sel("n"), old, "q@:");
  ns::object::release(o);
}

// Selectors are interned: one per name however many names there are, each
// keeping its name.
TEST_F(Runtime, EachSelectorNameHasOneSelectorThatKeepsTheName) {
  std::vector<std::string> names;
  std::vector<SEL> selectors;
  // There are 5000 names, so interning is checked across many entries, not just a few.
  for (int i = 0; i < 5000; ++i) names.push_back("rtInterned" + std::to_string(i) + ":with:");
  for (const auto& name : names) selectors.push_back(sel_registerName(name.c_str()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The copy sits in a separate buffer, so a match must come from the name's text and not from
    // the pointer.
    const std::string copy = names[i];
    EXPECT_EQ(sel_registerName(copy.c_str()), selectors[i]);
    EXPECT_STREQ(sel_getName(selectors[i]), names[i].c_str());
  }
  // All 5000 selectors are distinct: the set is as large as the list of names.
  EXPECT_EQ(std::set<SEL>(selectors.begin(), selectors.end()).size(), names.size());
}

// A class with many methods finds each of them, and none it was not given.
TEST_F(Runtime, AClassWithManyMethodsFindsEachOfThem) {
  auto selector = [](int i) { return sel_registerName(("rtMany" + std::to_string(i)).c_str()); };
  Class many = declare("RtMany", objc::cls<"NSObject">(), [&](Class c) {
    for (int i = 0; i < 300; ++i) {
      // One function serves all 300 selectors and reads its number back from the name, skipping
      // the six letters of "rtMany". For "rtMany42" it parses "42" and returns 42.
      objc::add_method(c, selector(i), +[](id, SEL s) { return NSInteger{std::stol(sel_getName(s) + 6)}; });
    }
  });
  id o = ns::object::create(many);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(msg_send<NSInteger>(o, selector(i)), i);
  // "rtMany300" was registered by selector(300) but never added to the class.
  EXPECT_FALSE(class_respondsToSelector(many, selector(300)));
  EXPECT_TRUE(class_respondsToSelector(many, objc::sel("retain")));  // still inherited
  ns::object::release(o);
}

// A fork's child asks again which thread is the main one: its one thread is,
// whichever thread of the parent forked it.
TEST_F(Runtime, AForkedChildsOnlyThreadIsItsMainThread) {
  EXPECT_EQ(pthread_main_np(), 1);
  int status = -1;
  std::thread([&status] {
    EXPECT_EQ(pthread_main_np(), 0);  // asked, and remembered, on this thread
    const pid_t child = ::fork();
    // _exit ends the child without running atexit handlers or flushing the test framework's
    // buffered output a second time. Its exit code reports whether the child saw itself as main.
    if (child == 0) ::_exit(pthread_main_np() == 1 ? 0 : 1);
    ::waitpid(child, &status, 0);
  }).join();
  // The status starts at -1, so the check also fails if waitpid never filled it in.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Runtime, InstanceVariablesFollowTheSuperclassesAndHoldTheirValues) {
  Class base = declare("RtIvarBase", objc::cls<"NSObject">(), [](Class c) {
    // Instance variables can only be added before registration. Adding the same name twice fails,
    // and so does a name a superclass already holds.
    EXPECT_TRUE(objc::add_ivar<int>(c, "count"));
    EXPECT_FALSE(objc::add_ivar<int>(c, "count")) << "duplicate name";
  });
  Class derived = declare("RtIvarDerived", base, [](Class c) {
    EXPECT_FALSE(objc::add_ivar<double>(c, "count")) << "name taken by the superclass";
    EXPECT_TRUE(objc::add_ivar<void*>(c, "state"));
    EXPECT_TRUE(objc::add_ivar<BOOL>(c, "focusable"));
  });
  EXPECT_FALSE(objc::add_ivar<int>(derived, "late")) << "after registration";

  Ivar count = class_getInstanceVariable(derived, "count");
  Ivar state = class_getInstanceVariable(derived, "state");
  ASSERT_NE(count, nullptr);
  ASSERT_NE(state, nullptr);
  // The offsets are signed and the sizes unsigned, hence the casts. If NSObject's instances took 8
  // bytes, "count" would begin at 8 or later and the 8-aligned "state" at 16 or later.
  EXPECT_GE(ivar_getOffset(count), static_cast<std::ptrdiff_t>(class_getInstanceSize(objc::cls<"NSObject">())));
  EXPECT_GE(ivar_getOffset(state), ivar_getOffset(count) + 4);
  EXPECT_EQ(ivar_getOffset(state) % 8, 0) << "pointers are aligned";
  EXPECT_LE(ivar_getOffset(class_getInstanceVariable(derived, "focusable")) + 1,
            static_cast<std::ptrdiff_t>(class_getInstanceSize(derived)));

  id a = ns::object::create(derived);
  id b = ns::object::create(derived);
  objc::ivar<int>(a, "count") = 7;
  objc::ivar<BOOL>(a, "focusable") = YES;
  int value = 42;
  objc::ivar<void*>(a, "state") = &value;
  object_setIvar(b, state, a);
  EXPECT_EQ(objc::ivar<int>(a, "count"), 7);
  EXPECT_EQ(objc::ivar<int>(b, "count"), 0) << "fresh objects are zeroed";
  EXPECT_TRUE(objc::ivar<BOOL>(a, "focusable"));
  EXPECT_FALSE(objc::ivar<BOOL>(b, "focusable"));
  EXPECT_EQ(*static_cast<int*>(objc::ivar<void*>(a, "state")), 42);
  EXPECT_EQ(object_getIvar(b, state), a);
  ns::object::release(a);
  ns::object::release(b);
}

TEST_F(Runtime, ReadingAnInstanceVariableAsAnotherTypeOrOneThatDoesNotExistStops) {
  Class c = declare("RtIvarTyped", objc::cls<"NSObject">(), [](Class c) { objc::add_ivar<int>(c, "count"); });
  id o = ns::object::create(c);
  // The accessor compares the type read with the stored type's encoding ("i" for int, "d" for
  // double) and stops the process on a mismatch or an unknown name.
  EXPECT_DEATH(objc::ivar<double>(o, "count"), "instance variable count of RtIvarTyped holds i, read as d");
  EXPECT_DEATH(objc::ivar<int>(o, "missing"), "RtIvarTyped has no instance variable missing");
  ns::object::release(o);
}

TEST_F(Runtime, ProtocolsAreFoundByNameAndConformanceIsInheritedThroughConformsToProtocol) {
  // A built-in protocol is found by name. An unknown name gives nil.
  Protocol* input = objc_getProtocol("NSTextInputClient");
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(objc_getProtocol("NoSuchProtocol"), nullptr);
  std::string name = fresh_name("RtProtocol");
  // A new protocol can be allocated once per name. It stays out of lookup until it is registered.
  Protocol* own = objc_allocateProtocol(name.c_str());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(objc_allocateProtocol(name.c_str()), nullptr) << "name taken";
  EXPECT_EQ(objc_getProtocol(name.c_str()), nullptr) << "not registered yet";
  objc_registerProtocol(own);
  EXPECT_EQ(objc_getProtocol(name.c_str()), own);

  Class parent = declare("RtConforming", objc::cls<"NSObject">(), [&](Class c) {
    EXPECT_TRUE(class_addProtocol(c, input));
    // Adding a protocol the class already adopts returns false.
    EXPECT_FALSE(class_addProtocol(c, input));
  });
  Class child = declare("RtConformingChild", parent, [](Class) {});
  EXPECT_TRUE(class_conformsToProtocol(parent, input));
  EXPECT_FALSE(class_conformsToProtocol(child, input)) << "the class function looks at the class alone";
  id o = ns::object::create(child);
  EXPECT_TRUE(ns::object::conforms_to_protocol(o, input));
  EXPECT_FALSE(ns::object::conforms_to_protocol(o, own));
  ns::object::release(o);
}

// A class whose methods take the types that are easy to get wrong.
Class typed() {
  return declare("RtTyped", objc::cls<"NSObject">(), [](Class c) {
    objc::add_method(c, "setLevel:", +[](id, SEL, NSInteger) {});
    objc::add_method(c, "setFlag:", +[](id, SEL, BOOL) {});
    objc::add_method(c, "setScale:", +[](id, SEL, double) {});
    objc::add_method(c, "frame", +[](id, SEL) { return NSRect{{1, 2}, {3, 4}}; });
    objc::add_method(c, "isReady", +[](id, SEL) -> BOOL { return YES; });
    objc::add_method(c, "setDelegate:", +[](id, SEL, id) {});
    objc::add_method(c, "addChild:ordered:", +[](id, SEL, id, NSInteger) {});
  });
}

// Each case holds a name for the trace, a call that sends the wrong types, and the regular
// expression the death message must match.
struct MismatchCase {
  const char* name;
  std::function<void(id)> call;
  std::string message;
};

TEST_F(Runtime, ACallWhoseTypesDifferFromTheRegisteredSignatureStopsNamingBoth) {
  // A call's encoding comes from the C++ argument types. Sending 5 to setLevel: gives "v@:i"
  // against the registered "v@:q". The messages are regular expressions, so brackets and braces
  // are escaped. BOOL's encoding is taken from objc::encoding because it differs between
  // platforms.
  const MismatchCase cases[] = {
      {"int for NSInteger", [](id o) { msg_send<void>(o, objc::sel("setLevel:"), 5); },
       R"(-\[RtTyped setLevel:\]: sent as v@:i, implemented as v@:q)"},
      {"float for double", [](id o) { msg_send<void>(o, objc::sel("setScale:"), 2.0f); },
       R"(setScale:\]: sent as v@:f, implemented as v@:d)"},
      {"int for BOOL", [](id o) { msg_send<void>(o, objc::sel("setFlag:"), 1); },
       R"(setFlag:\]: sent as v@:i, implemented as v@:)" + std::string(objc::encoding<BOOL>::value)},
      {"scalar for object", [](id o) { msg_send<void>(o, objc::sel("setDelegate:"), NSInteger{0}); },
       R"(setDelegate:\]: sent as v@:q, implemented as v@:@)"},
      {"missing argument", [](id o) { msg_send<void>(o, objc::sel("addChild:ordered:"), o); },
       R"(sent as v@:@, implemented as v@:@q)"},
      {"struct read as point", [](id o) { msg_send<NSPoint>(o, objc::sel("frame")); },
       R"(frame\]: sent as \{CGPoint=dd\}@:, implemented as \{CGRect=)"},
      {"struct result ignored", [](id o) { msg_send<void>(o, objc::sel("frame")); },
       R"(frame\]: sent as v@:, implemented as \{CGRect=)"},
  };
  id o = ns::object::create(typed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT_DEATH runs each call in a child process, so every case can stop without ending the
    // test.
    EXPECT_DEATH(c.call(o), c.message.c_str());
  }
  ns::object::release(o);
}

TEST_F(Runtime, NilMatchesObjectParametersAndAScalarResultMayBeIgnored) {
  id o = ns::object::create(typed());
  // A nil, and a class object, are both accepted where an object parameter is registered.
  msg_send<void>(o, objc::sel("setDelegate:"), nil);
  msg_send<void>(o, objc::sel("setDelegate:"), objc::cls<"NSObject">());
  // The BOOL result of "isReady" may go unused. A struct result may not, as the "struct result
  // ignored" case shows.
  msg_send<void>(o, objc::sel("isReady"));
  NSRect r = msg_send<NSRect>(o, objc::sel("frame"));
  EXPECT_EQ(r.size.height, 4);
  ns::object::release(o);
}

// A method registered with offsets, qualifiers or class names in its encoding
// keeps only the bare types, so that a call made from C++ types reaches it.
TEST_F(Runtime, RegisteredEncodingsAreKeptBareAndStillMatchTheirCalls) {
  struct Case {
    const char* name;
    const char* registered;
    const char* kept;
  };
  // Offsets are dropped, whether positive or negative. So are quoted class names and the
  // qualifiers r and V. A struct's name stays whole even when it contains a qualifier's letter, as
  // "CGRect" does.
  const Case cases[] = {
      {"bare already", "v@:q", "v@:q"},
      {"frame offsets", "v24@0:8q16", "v@:q"},
      {"class name of an object", "v@:@\"NSString\"", "v@:@"},
      {"qualified pointer", "v@:^r*", "v@:^*"},
      {"oneway result", "Vv@:", "v@:"},
      {"struct named with a qualifier's letter", "{CGRect={CGPoint=dd}{CGSize=dd}}@:",
       "{CGRect={CGPoint=dd}{CGSize=dd}}@:"},
      {"negative offset", "v@-8:0", "v@:"},
  };
  Class c = declare("RtEncodings", objc::cls<"NSObject">(), [&](Class cls) {
    for (const auto& k : cases) {
      // Every case is registered with the same function taking an NSInteger. Only "frame offsets"
      // is called below, and its kept form "v@:q" matches that call.
      class_addMethod(cls, objc::sel(k.name), reinterpret_cast<IMP>(+[](id, SEL, NSInteger) {}), k.registered);
    }
  });
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_STREQ(method_getTypeEncoding(class_getInstanceMethod(c, objc::sel(k.name))), k.kept);
  }
  id o = ns::object::create(c);
  msg_send<void>(o, objc::sel("frame offsets"), NSInteger{3});
  ns::object::release(o);
}

// A normal form that reads as another encoding when registered as raw text (a
// qualifier between a type and a digit) does not stand in for that text.
TEST_F(Runtime, ANormalFormIsNotMistakenForTheSameRawText) {
  Class c = declare("RtRunTogether", objc::cls<"NSObject">(), [](Class cls) {
    IMP imp = reinterpret_cast<IMP>(+[](id, SEL, NSInteger) {});
    class_addMethod(cls, objc::sel("first"), imp, "v@:qV8");  // the qualifier goes, the "8" stays a type
    class_addMethod(cls, objc::sel("second"), imp, "v@:q8");  // here "8" is a frame offset
  });
  // The kept form of "first" is the very text registered for "second", and that text reduces to
  // "v@:q". The same characters therefore yield different encodings depending on whether they are
  // raw or already normal.
  EXPECT_STREQ(method_getTypeEncoding(class_getInstanceMethod(c, objc::sel("first"))), "v@:q8");
  EXPECT_STREQ(method_getTypeEncoding(class_getInstanceMethod(c, objc::sel("second"))), "v@:q");
}

TEST_F(Runtime, AnUnknownSelectorStopsAndAMessageToNilAnswersZero) {
  id o = ns::object::create(typed());
  EXPECT_DEATH(msg_send<void>(o, objc::sel("noSuchThing")), R"(-\[RtTyped noSuchThing\]: unrecognized selector)");
  // "frame" is an instance method, so sending it to the class is unrecognized and names the class
  // with "+".
  EXPECT_DEATH(msg_send<void>(typed(), objc::sel("frame")), R"(\+\[RtTyped frame\]: unrecognized selector)");
  // A struct that comes back through a hidden pointer shifts the receiver and
  // the selector along; the forwarding must still find them.
  EXPECT_DEATH(msg_send<NSRect>(o, objc::sel("noSuchFrame")), R"(-\[RtTyped noSuchFrame\]: unrecognized selector)");
  EXPECT_DEATH(msg_send<NSRange>(o, objc::sel("noSuchRange")), R"(-\[RtTyped noSuchRange\]: unrecognized selector)");
  id none = nil;
  // A message to nil answers zero: a zeroed struct, 0 or nil, depending on the result type.
  NSRect r = msg_send<NSRect>(none, objc::sel("frame"));
  EXPECT_EQ(r.size.width, 0);
  EXPECT_EQ(msg_send<NSInteger>(none, objc::sel("anything")), 0);
  EXPECT_EQ(msg_send<id>(none, objc::sel("anything")), nil);
  ns::object::release(o);
}

// Counts deallocations and records what weak references read while deallocating.
int g_deallocs = 0;
// The value starts at 1, not nil, so a nil reading proves the weak load inside dealloc really ran.
id g_weak_seen_in_dealloc = reinterpret_cast<id>(1);
// While this is set, each RtCounted dealloc reads the weak location it points to.
id* g_watch = nullptr;

Class counted() {
  return declare("RtCounted", objc::cls<"NSObject">(), [](Class c) {
    objc::add_method(c, "dealloc", +[](id self, SEL s) {
      ++g_deallocs;
      if (g_watch != nullptr) g_weak_seen_in_dealloc = objc_loadWeakRetained(g_watch);
      msg_send_super<void>(self, objc::cls<"NSObject">(), s);
    });
  });
}

TEST_F(Runtime, TheLastReleaseDeallocatesOnceAndClearsWeakReferencesFirst) {
  g_deallocs = 0;
  // The live-object count is a baseline. It goes up by one for the new object and returns to the
  // baseline after the last release.
  long live = driver::live_objects();
  id o = ns::object::create(counted());
  id weak_a = nil, weak_b = nil, copied = nil;
  objc_initWeak(&weak_a, o);
  objc_initWeak(&weak_b, o);
  // Copying a weak location makes a third weak reference to the same object. It too must read nil
  // after deallocation.
  objc_copyWeak(&copied, &weak_a);
  g_watch = &weak_b;
  EXPECT_EQ(driver::live_objects(), live + 1);

  ns::object::retain(o);
  EXPECT_EQ(ns::object::retain_count(o), 2u);
  ns::object::release(o);
  EXPECT_EQ(g_deallocs, 0);
  id loaded = objc_loadWeakRetained(&weak_a);
  EXPECT_EQ(loaded, o);
  ns::object::release(loaded);

  ns::object::release(o);
  // weak_b is a local of this test, so the watch is cleared before any later RtCounted dealloc
  // could read a dead stack slot.
  g_watch = nullptr;
  EXPECT_EQ(g_deallocs, 1);
  EXPECT_EQ(g_weak_seen_in_dealloc, nil) << "a deallocating object is not handed out by weak loads";
  EXPECT_EQ(weak_a, nil);
  EXPECT_EQ(weak_b, nil);
  EXPECT_EQ(copied, nil);
  EXPECT_EQ(objc_loadWeak(&weak_a), nil);
  EXPECT_EQ(driver::live_objects(), live);
}

TEST_F(Runtime, AWeakLocationMovedToAnotherObjectOrDestroyedIsNotClearedLater) {
  id first = ns::object::create(counted());
  id second = ns::object::create(counted());
  id weak = nil;
  objc_initWeak(&weak, first);
  // Storing the second object moves the location off the first. Releasing the first then leaves
  // the location untouched.
  objc_storeWeak(&weak, second);
  ns::object::release(first);
  EXPECT_EQ(weak, second) << "the location no longer refers to the first object";
  id gone = nil;
  objc_initWeak(&gone, second);
  objc_destroyWeak(&gone);
  gone = second;  // a destroyed location is the owner's again
  ns::object::release(second);
  EXPECT_EQ(weak, nil);
  EXPECT_EQ(gone, second);
}

TEST_F(Runtime, PoolsReleaseTheirObjectsNewestFirstAndAnOuterPopEndsInnerPools) {
  Class c = declare("RtNamed", objc::cls<"NSObject">(), [](Class c) {
    objc::add_ivar<int>(c, "tag");
    objc::add_method(c, "dealloc", +[](id self, SEL s) {
      trail().push_back(std::to_string(objc::ivar<int>(self, "tag")));
      msg_send_super<void>(self, objc::cls<"NSObject">(), s);
    });
  });
  // Each object is tagged with a number and autoreleased. Its dealloc records the tag, so the
  // trail shows the order in which pools free objects.
  auto make = [&](int tag) {
    id o = ns::object::create(c);
    objc::ivar<int>(o, "tag") = tag;
    return ns::object::autorelease(o);
  };
  void* outer = objc_autoreleasePoolPush();
  make(1);
  // Object 2 is retained once and sits in the outer pool twice. Popping releases it newest first:
  // 3, then 2 from a count of 2 to 1, then 2 again to 0, recording "2", then 1. That gives
  // "4","3","2","1", with "2" recorded once.
  id twice = ns::object::retain(make(2));
  ns::object::autorelease(twice);
  void* inner = objc_autoreleasePoolPush();
  make(3);
  {
    objc::AutoreleasePool innermost;
    make(4);
  }
  EXPECT_EQ(trail(), std::vector<std::string>({"4"}));
  objc_autoreleasePoolPop(outer);
  EXPECT_EQ(trail(), std::vector<std::string>({"4", "3", "2", "1"}));
  // Popping the outer pool already ended "inner". Popping it afterwards is expected to stop with
  // this message.
  EXPECT_DEATH(objc_autoreleasePoolPop(inner), "autorelease pool popped twice or out of order");
}

TEST_F(Runtime, APoolObjectDrainsWhatWasAutoreleasedWhileItWasOpen) {
  g_deallocs = 0;
  // A pool object gathers whatever is autoreleased while it is open. Draining it releases the
  // counted object, which takes the dealloc count from 0 to 1.
  id pool = ns::autorelease_pool::create();
  ns::object::autorelease(ns::object::create(counted()));
  EXPECT_EQ(g_deallocs, 0);
  ns::autorelease_pool::drain(pool);
  EXPECT_EQ(g_deallocs, 1);
}

}  // namespace
