// Children that this process starts get its standard input, output and error
// and no other descriptor. A descriptor is inherited unless it is marked
// close-on-exec, and not everything marks its own (Asio's sockets are not
// marked): a browser started by the opener, or the app started again by a
// restart, would otherwise hold the app's listening sockets and connections
// open for as long as it runs, and a client connecting there would wait for an
// answer that never comes.
//
// They also start with every signal at its default and none blocked: an
// ignored signal stays ignored across exec, and this process ignores SIGPIPE.
#pragma once

#include <fcntl.h>
#include <signal.h>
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

// Sets `attr` so that the child starts with every signal at its default and
// none blocked, with `more_flags` (further POSIX_SPAWN_ flags) set beside.
// Answers 0, or the error number of the failure.
inline int start_with_default_signals(posix_spawnattr_t* attr, short more_flags = 0) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int err = posix_spawnattr_setsigmask(attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(attr, &all);
  if (err == 0) {
    err = posix_spawnattr_setflags(attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | more_flags));
  }
  return err;
}

}  // namespace fw
