// Process descriptors (Linux 5.1 and later), shared by the backend and
// pmkctl. Called through syscall(): glibc wraps them only from 2.36 on, and
// its 2.36 header lacks the C linkage that C++ needs. Where the kernel or
// the headers know no pidfds, each call fails with ENOSYS and the caller
// takes its fallback.
#ifndef PMK_PIDFD_H
#define PMK_PIDFD_H

#if defined(__linux__)
#  include <sys/syscall.h>
#  include <unistd.h>
#endif
#include <signal.h>
#include <sys/types.h>

#include <cerrno>

namespace pmk {

// A descriptor for process `pid`, or -1 with errno set.
inline int pidfd_open(pid_t pid) noexcept {
#if defined(SYS_pidfd_open)
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Sends `signal` to exactly the process behind `pidfd`, never to one that
// has taken over its id since. 0, or -1 with errno set (ESRCH once it has
// ended).
inline int pidfd_send_signal(int pidfd, int signal) noexcept {
#if defined(SYS_pidfd_send_signal)
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#else
  (void)pidfd;
  (void)signal;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace pmk

#endif  // PMK_PIDFD_H
