// The first page of a new webview.
#include "framework/core/window_attributes.hpp"

namespace fw {

std::string WebviewUrl::resolve() const {
  if (kind == Kind::External) return value;
  std::string_view path = value;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAppPageBase) + std::string(path);
}

}  // namespace fw
