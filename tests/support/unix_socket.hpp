// The address of a Unix socket at a path, for tests that listen or connect
// where the app does. The path must fit (tests make short ones).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <stdexcept>
#include <string>

namespace test_support {

inline sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) throw std::length_error("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  return addr;
}

}  // namespace test_support
