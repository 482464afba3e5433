// Declaring the shell's AppKit subclasses at run time: a class pair under its
// superclass, its methods and instance variables, then registration. A name
// clash or a method that cannot be added is a broken invariant.
#pragma once

#include <string>

#include "zorv/bridge/runtime.hpp"
#include "zorv/sync.hpp"

namespace zorv::declare {

inline Class allocate(Class superclass, const char* name) {
  Class cls = objc_allocateClassPair(superclass, name, 0);
  if (cls == nullptr) panic(std::string("could not declare the class ") + name);
  return cls;
}

inline void must(BOOL added, const char* what) {
  if (!added) panic(std::string("could not add ") + what + " to a shell class");
}

template <class F>
void method(Class cls, const char* name, F* fn) {
  must(objc::add_method(cls, name, fn), name);
}

template <class T>
void ivar(Class cls, const char* name) {
  must(objc::add_ivar<T>(cls, name), name);
}

}  // namespace zorv::declare
