/* Loaded with LD_PRELOAD in front of the C library: the kernel seems to know
 * no pidfds (ENOSYS, as before Linux 5.1), or, with PMK_TEST_NO_PIDFD_ERRNO
 * set to an errno number, refuses every pidfd call with that error. Every
 * refusal is noted, one line a call, in the file that PMK_TEST_NO_PIDFD_LOG
 * names, so that a test can tell that the fallback was really taken. Every
 * other system call goes through as it is. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>

static void note(const char *call) {
  const char *path = getenv("PMK_TEST_NO_PIDFD_LOG");
  FILE *log = path != NULL ? fopen(path, "a") : NULL;
  if (log == NULL) return;
  fprintf(log, "%s\n", call);
  fclose(log);
}

long syscall(long number, ...) {
  if (number == SYS_pidfd_open || number == SYS_pidfd_send_signal) {
    note(number == SYS_pidfd_open ? "pidfd_open" : "pidfd_send_signal");
    const char *chosen = getenv("PMK_TEST_NO_PIDFD_ERRNO");
    errno = chosen != NULL ? atoi(chosen) : ENOSYS;
    return -1;
  }
  /* The kernel takes at most six arguments; unused ones are harmless. */
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long);
  va_end(args);
  long (*real)(long, ...) = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
