// The Linux backend. It needs pidfds, waitid(P_PIDFD), glibc's
// posix_spawn file actions that end in _np, and logind; what only it needs
// is in src/linux/.
//
// Shutdown and restart go to logind's own countdown where logind has one
// (ScheduleShutdown), which everyone on the machine sees and can cancel, and
// which warns its users. Every other action, and shutdown and restart where
// there is no such logind, is armed through a helper process: /bin/sh waits
// with `sleep` and then runs the action's command. The helper leads a
// session of its own, so it outlives the host and its terminal; disarming
// kills its whole process group. Before a real arming it asks logind whether
// the action can happen and which session a lock is for
// (linux/pmk_logind.cpp).
//
// Every function here runs with the core's lock held, which also guards
// g_helper, its descriptor and g_logind. A dry run arms nothing and so
// leaves nothing to disarm. In a Windows build this file holds nothing.
#if !defined(_WIN32)
#if !defined(__linux__)
#  error "the POSIX backend is Linux's: pmkclock builds on Windows and on Linux"
#endif

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linux/pmk_clock.h"
#include "linux/pmk_helper.h"
#include "linux/pmk_logind.h"
#include "linux/pmk_pidfd.h"
#include "pmk_platform.h"
#include "pmk_rules.h"

extern char **environ;

namespace {

pid_t g_helper;           // the waiting helper's process id (and process group), or 0
int g_helper_pidfd = -1;  // a descriptor of that very process, or -1 without pidfds
// The schedule this backend last sent to logind, exactly as sent, or an
// empty type. Only that schedule is ever cancelled: logind keeps one for the
// whole machine, and whoever schedules after us replaces ours.
pmk::logind_schedule g_logind;

// Cancels our schedule at logind, if it is still there and still ours. When
// that cannot be done, the reason is left in the error text: the abort
// itself still succeeds, as every abort does.
void cancel_logind_schedule() noexcept {
  if (g_logind.type[0] == '\0') return;
  const pmk::logind_schedule ours = g_logind;
  g_logind = {};
  char why[200] = "";
  if (pmk::cancel_logind_schedule(ours, why, sizeof why) != 0)
    pmk_set_error("the %s scheduled at logind may still be pending: %s", ours.type, why);
}

// Waits until `pidfd` reports that its process has ended, or until
// `give_up` on the monotonic clock; true when it has ended.
bool wait_for_exit(int pidfd, std::uint64_t give_up) noexcept {
  for (;;) {
    const std::uint64_t now = pmk::monotonic_ms();
    if (now >= give_up) return false;
    pollfd ended{pidfd, POLLIN, 0};
    const int ready = poll(&ended, 1, static_cast<int>(give_up - now));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

void pause_briefly() noexcept {
  const timespec pause{0, 2 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

// Where the host is a child subreaper or PID 1 (a container's entry point),
// the killed helper's `sleep` has become the host's own child: reap every
// member of the group that has, so that no zombie is left. Only members of
// the helper's group are waited for, never another child of the host.
void reap_group(pid_t group, std::uint64_t give_up) noexcept {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: nothing of the group is ours
    }
    if (info.si_pid != 0) continue;
    // Ours but still dying from the kill.
    if (pmk::monotonic_ms() >= give_up) return;
    pause_briefly();
  }
}

// Reaps the helper through its descriptor, never by its number, which
// belongs to another process once someone else has reaped the helper.
// Fails with ECHILD in a child that the host forked (the helper is its
// parent's child), which then leaves the reaping to that parent.
void reap_held(pid_t helper, int pidfd, bool ended) noexcept {
#if defined(P_PIDFD)
  constexpr idtype_t by_pidfd = P_PIDFD;
#else
  constexpr auto by_pidfd = static_cast<idtype_t>(3);  // Linux 5.4 and later
#endif
  siginfo_t info{};
  const int flags = WEXITED | (ended ? 0 : WNOHANG);
  if (waitid(by_pidfd, static_cast<id_t>(pidfd), &info, flags) != 0 && errno == EINVAL)
    waitpid(helper, nullptr, ended ? 0 : WNOHANG);  // Linux 5.3: pidfds, but no P_PIDFD
}

// Ends the helper held through `pidfd`. It is signalled only through the
// descriptor, and its group is killed only while the descriptor says that
// the helper has not been reaped: until then its id, and so its group's,
// cannot have been reused. A host that reaps the helper itself (waitpid(-1),
// or SIGCHLD ignored) leaves nothing here to kill.
void end_held_helper(pid_t helper, int pidfd) noexcept {
  if (pmk::pidfd_send_signal(pidfd, 0) != 0) return;
  // Stopped, it cannot end and be reaped by the host before its group is
  // killed; one that has already ended is a zombie and still holds its id.
  pmk::pidfd_send_signal(pidfd, SIGSTOP);
  kill(-helper, SIGKILL);
  pmk::pidfd_send_signal(pidfd, SIGKILL);

  const std::uint64_t give_up = pmk::monotonic_ms() + pmk::helper_exit_wait_ms;
  // The descriptor reports the end in a child that the host forked too.
  const bool ended = wait_for_exit(pidfd, give_up);
  reap_held(helper, pidfd, ended);
  reap_group(helper, give_up);
}

// Without pidfds (ENOSYS before Linux 5.3, or no descriptor left at the
// spawn): the helper is never reaped before this point, so its id cannot
// have been reused unless the host reaped it, which waitid tells; the reap
// is retried every 2 ms.
void end_helper_by_id(pid_t helper) noexcept {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(helper), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
  kill(-helper, SIGKILL);
  const std::uint64_t give_up = pmk::monotonic_ms() + pmk::helper_exit_wait_ms;
  for (;;) {
    const pid_t reaped = waitpid(helper, nullptr, WNOHANG);
    if (reaped != 0 || pmk::monotonic_ms() >= give_up) break;
    pause_briefly();
  }
  reap_group(helper, give_up);
}

// Kills the helper's whole process group, so that its `sleep` dies with it,
// and reaps the helper, also when it has already ended by itself.
void end_helper() noexcept {
  if (g_helper <= 0) return;
  const pid_t helper = g_helper;
  const int pidfd = g_helper_pidfd;
  g_helper = 0;
  g_helper_pidfd = -1;
  if (pidfd >= 0) {
    end_held_helper(helper, pidfd);
    close(pidfd);
  } else {
    end_helper_by_id(helper);
  }
}

// Starts the helper: a new session, standard streams on /dev/null, no other
// descriptor of the host, current directory "/", signals at their defaults,
// the host's environment. A session id, when there is one, goes after the
// command's argument as a word of its own. Returns 0 or an errno value.
int start_helper(const pmk::action_command &command, int seconds, const char *session_id,
                 pid_t *helper, int *pidfd) noexcept {
  const std::uint64_t deadline_ms =
      pmk::monotonic_ms() + static_cast<std::uint64_t>(seconds) * 1000u;
  const pmk::helper_argv argv(command, seconds, deadline_ms,
                              session_id[0] != '\0' ? session_id : nullptr);

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  if (int error = posix_spawn_file_actions_init(&files); error != 0) return error;
  if (int error = posix_spawnattr_init(&attributes); error != 0) {
    posix_spawn_file_actions_destroy(&files);
    return error;
  }

  int error = posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&files, 1, 2);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&files, 3);
  if (error == 0) error = posix_spawn_file_actions_addchdir_np(&files, "/");

  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  // With its effective ids reset to the real ones, the shell's -p keeps no
  // privilege of a set-user-id host that a plain shell would have dropped.
  if (error == 0)
    error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_RESETIDS);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &no_signals);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all_signals);

  if (error == 0)
    error = posix_spawn(helper, argv.words[0], &files, &attributes,
                        const_cast<char *const *>(argv.words), environ);
  // At once, while the helper cannot yet have been reaped by anyone: from
  // here on the descriptor, not the number, says which process it is.
  if (error == 0) *pidfd = pmk::pidfd_open(*helper);

  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  return error;
}

}  // namespace

extern "C" {

const char *pmk_plat_name() noexcept { return "linux"; }

std::uint64_t pmk_now_ms() noexcept { return pmk::monotonic_ms(); }

int pmk_action_ok(const char *action) noexcept { return pmk::is_action_word(action) ? 1 : 0; }

int pmk_plat_abort() noexcept {
  end_helper();
  cancel_logind_schedule();
  return 0;
}

int pmk_plat_schedule(const char *action, int in_seconds, char *mechanism,
                      std::size_t mechanism_size) noexcept {
  pmk_plat_abort();
  if (pmk::dry_run_from_getenv()) {
    pmk::write_mechanism(mechanism, mechanism_size, pmk::stub_mechanism);
    return 0;
  }

  const pmk::action_command *command = pmk::command_for(action);
  if (command == nullptr) {
    pmk_set_error("helper cannot schedule %s", action);
    return -1;
  }
  if (in_seconds < pmk::min_delay_s) {
    pmk_set_error("refusing helper schedule under %d seconds", pmk::min_delay_s);
    return -1;
  }
  const bool logind_can_schedule = command->logind_type != nullptr;
  if (logind_can_schedule) {
    pmk::logind_schedule sent{};
    switch (pmk::arm_through_logind(action, in_seconds, &sent)) {
      case pmk::logind_arming::armed:
        g_logind = sent;
        pmk::write_mechanism(mechanism, mechanism_size, pmk::logind_mechanism);
        return 0;
      case pmk::logind_arming::failed:
        g_logind = sent;  // still named only while it may be pending
        return -1;
      case pmk::logind_arming::refused:
        return -1;
      case pmk::logind_arming::use_helper:
        break;
    }
  }
  // Shutdown and restart have been asked about already, on the way to logind.
  char session_id[pmk::session_id_size] = "";
  if (!logind_can_schedule && pmk::ask_logind(action, session_id, sizeof session_id) != 0)
    return -1;
  pid_t helper = 0;
  int pidfd = -1;
  if (int error = start_helper(*command, in_seconds, session_id, &helper, &pidfd); error != 0) {
    pmk_set_error("posix_spawn helper failed (%d)", error);
    return -1;
  }
  g_helper = helper;
  g_helper_pidfd = pidfd;
  pmk::write_mechanism(mechanism, mechanism_size, pmk::helper_mechanism);
  return 0;
}

}  // extern "C"

#endif  // !_WIN32
