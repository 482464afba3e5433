// Children that this process starts get its standard input, output and error
// and no other descriptor. A descriptor is inherited unless it is marked
// close-on-exec, and not everything marks its own (Asio's sockets are not
// marked): a browser started by the opener, or the app started again by a
// restart, would otherwise hold the app's listening sockets and connections
// open for as long as it runs, and a client connecting there would wait for an
// answer that never comes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

namespace fw {

// Adds to `actions` the closing of every descriptor above 2 in the child.
// Answers 0, or the error number of the failure.
inline int close_other_descriptors(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0) limit = 1024;
  for (int fd = 3; fd < limit; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) continue;  // not open
    if (int err = posix_spawn_file_actions_addclose(actions, fd); err != 0) return err;
  }
  return 0;
#endif
}

}  // namespace fw
