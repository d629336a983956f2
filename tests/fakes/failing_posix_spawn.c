/* Loaded with LD_PRELOAD in front of the C library: every posix_spawn fails
 * as it does when the system has no process left to give (EAGAIN). */
#include <errno.h>
#include <spawn.h>

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *file_actions,
                const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]) {
  (void)pid;
  (void)path;
  (void)file_actions;
  (void)attributes;
  (void)argv;
  (void)envp;
  return EAGAIN;
}
