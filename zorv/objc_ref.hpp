// An owned reference to a native object: holds one retain count and gives it
// back when dropped. Move-only, so exactly one release follows each retain.
#pragma once

#include <ostream>
#include <utility>

#include "zorv/bridge/runtime.hpp"

namespace zorv {

class ObjcRef {
 public:
  ObjcRef() = default;
  // Takes over a reference the caller already owns (+1).
  static ObjcRef adopt(id object) { return ObjcRef(object); }
  // Retains the object and owns that new reference.
  static ObjcRef retain(id object) { return ObjcRef(objc_retain(object)); }

  ObjcRef(const ObjcRef&) = delete;
  ObjcRef& operator=(const ObjcRef&) = delete;
  ObjcRef(ObjcRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjcRef& operator=(ObjcRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~ObjcRef() { reset(); }

  id get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_ != nullptr) objc_release(std::exchange(object_, nullptr));
  }

 private:
  explicit ObjcRef(id object) : object_(object) {}
  id object_ = nullptr;
};

inline std::ostream& operator<<(std::ostream& out, const ObjcRef& ref) {
  return out << static_cast<const void*>(ref.get());
}

}  // namespace zorv
