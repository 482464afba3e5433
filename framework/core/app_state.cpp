// Managed state: one value per type, found by type from any thread.
#include "framework/core/app.hpp"

#include <cxxabi.h>

#include <cstdlib>

#include "framework/core/detail/app_inner.hpp"

namespace fw {

namespace detail {

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // When demangling fails, the raw name is kept. __cxa_demangle allocates with malloc, so the
  // buffer is freed, and free on a null pointer does nothing.
  std::string result = (status == 0 && out) ? out : name;
  std::free(out);
  return result;
}

bool add_state(AppInner& inner, ManagedState state) {
  std::lock_guard lock(inner.state_mutex);
  // Only one value per type: a second add returns false and leaves the first value in place.
  for (auto& s : inner.states)
    if (s.type == state.type) return false;
  inner.states.push_back(std::move(state));
  return true;
}

std::shared_ptr<void> find_state(const AppInner& inner, std::type_index type) {
  std::lock_guard lock(inner.state_mutex);
  for (auto& s : inner.states)
    if (s.type == type) return s.value;
  // Gives nullptr when the type is not managed.
  return nullptr;
}

void missing_state(std::string_view type_name) {
  panic("state not managed for type `" + demangle(std::string(type_name).c_str()) +
        "`: manage it before asking for it");
}

// Returns the plugin list by value.
std::vector<std::shared_ptr<Plugin>> plugins_of(const AppInner& inner) { return inner.plugins; }

}  // namespace detail

}  // namespace fw
