// What is pending on Linux, and ending it. Sleep, hibernate and lock, and
// shutdown and restart where logind has no scheduler, wait in a helper
// process, whichever process armed them, so the helpers are read
// themselves under /proc: a process of this user that leads its own session
// and whose arguments are exactly a helper's (pmk_helper.h). There is no
// state file that could go stale; a process that merely looks like a helper
// is never touched.
//
// Shutdown and restart otherwise wait in logind's own schedule, one for the
// whole machine, which is read from logind too, with its owner from the
// file logind keeps for everyone to read. It is cancelled only for its
// owner or for root.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/pending.h"
#include "linux/pmk_published.h"
#include "pmk_rules.h"
#include "pmkclock.h"

namespace pmk::tools {

namespace {

class unique_fd {
 public:
  explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
  ~unique_fd() {
    if (fd_ >= 0) close(fd_);
  }
  unique_fd(unique_fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  unique_fd &operator=(unique_fd &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads the whole of a small file under a /proc/PID directory into `text`;
// its length, or -1 when it cannot be read or does not fit.
long read_proc_file(int directory, const char *name, char *text, std::size_t size) {
  const unique_fd file(openat(directory, name, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return -1;
  std::size_t length = 0;
  for (;;) {
    if (length == size) return -1;
    const ssize_t n = read(file.get(), text + length, size - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return static_cast<long>(length);
    length += static_cast<std::size_t>(n);
  }
}

struct process_stat {
  pid_t ppid = 0;
  pid_t session = 0;
};

// /proc/PID/stat: the command name in parentheses may itself hold blanks
// and ')', so the fields are counted from the last ')'.
bool parse_stat(const char *text, long length, process_stat *stat) {
  const std::string_view all(text, static_cast<std::size_t>(length));
  const std::size_t close = all.rfind(')');
  if (close == std::string_view::npos) return false;
  char rest[512];
  std::snprintf(rest, sizeof rest, "%.*s", static_cast<int>(all.size() - close - 1),
                all.data() + close + 1);
  char state = 0;
  int ppid = 0;
  int group = 0;
  int session = 0;
  // state ppid pgrp session
  const int fields = std::sscanf(rest, " %c %d %d %d", &state, &ppid, &group, &session);
  stat->ppid = ppid;
  stat->session = session;
  return fields == 4;
}

// True when the process's real, effective and saved user ids are all ours.
bool owned_by_this_user(const char *status, long length) {
  const std::string_view all(status, static_cast<std::size_t>(length));
  const std::size_t line = all.find("\nUid:");
  if (line == std::string_view::npos) return false;
  char rest[128];
  std::snprintf(rest, sizeof rest, "%.*s",
                static_cast<int>(std::min<std::size_t>(all.size() - line - 5, sizeof rest - 1)),
                all.data() + line + 5);
  unsigned long real = 0;
  unsigned long effective = 0;
  unsigned long saved = 0;
  if (std::sscanf(rest, "%lu %lu %lu", &real, &effective, &saved) != 3) return false;
  const unsigned long me = getuid();
  return real == me && effective == me && saved == me;
}

// One pending helper, with its /proc directory held open: reads through it
// fail once that very process has ended, even when its id has been reused.
struct pending_helper {
  pid_t pid = 0;
  pid_t parent = 0;
  const pmk::action_command *command = nullptr;
  std::int64_t remaining_ms = 0;
  unique_fd directory;
};

bool still_a_helper(int directory) {
  char cmdline[512];
  const long length = read_proc_file(directory, "cmdline", cmdline, sizeof cmdline);
  return length > 0 &&
         pmk::match_helper_cmdline(std::string_view(cmdline, static_cast<std::size_t>(length)),
                                   nullptr);
}

bool inspect(pid_t pid, std::int64_t now_ms, pending_helper *helper) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  unique_fd directory(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return false;

  // The arguments first: they rule out nearly every process at once.
  char text[4096];
  long length = read_proc_file(directory.get(), "cmdline", text, sizeof text);
  pmk::helper_match match{};
  if (length <= 0 ||
      !pmk::match_helper_cmdline(std::string_view(text, static_cast<std::size_t>(length)),
                                 &match))
    return false;

  length = read_proc_file(directory.get(), "stat", text, sizeof text);
  process_stat stat;
  if (length <= 0 || !parse_stat(text, length, &stat) || stat.session != pid) return false;
  length = read_proc_file(directory.get(), "status", text, sizeof text);
  if (length <= 0 || !owned_by_this_user(text, length)) return false;

  helper->pid = pid;
  helper->parent = stat.ppid;
  helper->command = match.command;
  // The deadline never exceeds a signed 64-bit count (the matcher says so).
  helper->remaining_ms =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(match.deadline_ms) - now_ms);
  helper->directory = std::move(directory);
  return true;
}

// Every pending helper of this user, soonest due first.
std::vector<pending_helper> find_helpers() {
  std::vector<pending_helper> helpers;
  // The helper's deadline is on the monotonic clock, which counts only
  // awake time, as its `sleep` and the library's own status do.
  const auto now_ms = static_cast<std::int64_t>(pmk::monotonic_ms());
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return helpers;
  while (const dirent *entry = readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    pending_helper helper;
    if (inspect(static_cast<pid_t>(pid), now_ms, &helper))
      helpers.push_back(std::move(helper));
  }
  closedir(proc);
  std::sort(helpers.begin(), helpers.end(), [](const pending_helper &a, const pending_helper &b) {
    return a.remaining_ms != b.remaining_ms ? a.remaining_ms < b.remaining_ms : a.pid < b.pid;
  });
  return helpers;
}

int remaining_s(const pending_helper &helper) {
  return static_cast<int>((helper.remaining_ms + 999) / 1000);
}

// Waits up to the helper exit wait until the helper has ended: through its
// pidfd when there is one, otherwise by reading its /proc directory, which
// stops showing a helper's arguments once that very process has ended.
void wait_until_ended(const pending_helper &helper, int pidfd) {
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    while (poll(&ended, 1, pmk::helper_exit_wait_ms) < 0 && errno == EINTR) {
    }
    return;
  }
  const std::uint64_t give_up = pmk::monotonic_ms() + pmk::helper_exit_wait_ms;
  while (still_a_helper(helper.directory.get()) && pmk::monotonic_ms() < give_up) {
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Ends one helper: its whole process group, so that its `sleep` goes too.
// Every signal to the helper goes through the descriptor of the /proc/PID
// directory that was read, which names that very process and no later one
// with the same id; stopped, it cannot end and free its id (and so its
// group's) before the group is killed. A pidfd serves only to wait. Only
// where the kernel knows neither (before Linux 5.1) is the /proc check
// right before the kill all there is. False when the helper was not ended,
// with the reason in `why` when it still runs.
bool end_helper(const pending_helper &helper, char *why, std::size_t why_size) {
  const int directory = helper.directory.get();
  const unique_fd pidfd(pmk::pidfd_open(helper.pid));
  // Read after the pidfd was taken: the process it names is still this one.
  if (!still_a_helper(directory)) return false;  // ended meanwhile
  bool by_descriptor = true;
  if (pmk::pidfd_send_signal(directory, SIGSTOP) != 0) {
    if (errno == ESRCH) return false;
    if (errno != ENOSYS) {
      std::snprintf(why, why_size, "cannot signal it (%s)", std::strerror(errno));
      return false;
    }
    by_descriptor = false;
  }
  if (kill(-helper.pid, SIGKILL) != 0) {
    const int error = errno;
    // Not left stopped, which would hold its action back for good.
    if (by_descriptor) pmk::pidfd_send_signal(directory, SIGCONT);
    std::snprintf(why, why_size, "cannot kill its process group (%s)", std::strerror(error));
    return false;
  }
  if (by_descriptor) pmk::pidfd_send_signal(directory, SIGKILL);

  wait_until_ended(helper, pidfd.get());
  if (helper.parent == getpid()) waitpid(helper.pid, nullptr, WNOHANG);
  return true;
}

// True when /proc shows this process's own PID namespace: only then do the
// ids read there name the processes that kill() and pidfd_open() reach.
// Otherwise `seen` says what /proc/self names instead.
bool proc_is_ours(char *seen, std::size_t seen_size) {
  char target[32];
  const ssize_t n = readlink("/proc/self", target, sizeof target - 1);
  if (n <= 0) {
    std::snprintf(seen, seen_size, "nothing");
    return false;
  }
  target[n] = '\0';
  std::snprintf(seen, seen_size, "process %s", target);
  char *end = nullptr;
  const long pid = std::strtol(target, &end, 10);
  return *end == '\0' && pid == getpid();
}

// Why status and abort cannot go on, when /proc is another's; empty when
// it is this namespace's own.
std::string foreign_proc() {
  char seen[48];
  if (proc_is_ours(seen, sizeof seen)) return {};
  char why[320];
  std::snprintf(why, sizeof why,
                "/proc is not this PID namespace's own (/proc/self names %s, and pmkctl is "
                "process %d), so its process ids would name other processes; mount this "
                "namespace's own /proc to reach the helpers",
                seen, static_cast<int>(getpid()));
  return why;
}

struct end_attempt {
  pid_t pid;
  bool ended;
  char why[160];
};

// logind's schedule and whose it is.
struct machine_schedule {
  pmk::logind_schedule schedule{};
  long uid = -1;  // -1 when it cannot be told
};

// The owner from logind's file, taken only when the file speaks of this very
// schedule (its USEC= is the schedule's time): a file left from another.
long schedule_owner(const pmk::logind_schedule &schedule) {
  FILE *file = std::fopen(logind_schedule_file, "re");
  if (file == nullptr) return -1;
  unsigned long long usec = 0;
  long uid = -1;
  bool usec_seen = false;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long value = 0;
    char end = 0;
    if (std::sscanf(line, "USEC=%llu%c", &value, &end) == 2 && end == '\n') {
      usec = value;
      usec_seen = true;
    } else if (std::sscanf(line, "UID=%llu%c", &value, &end) == 2 && end == '\n' &&
               value <= 0xffffffffu) {
      uid = static_cast<long>(value);
    }
  }
  std::fclose(file);
  return usec_seen && usec == schedule.due_us ? uid : -1;
}

// logind's schedule, when there is one and logind can be asked.
bool read_machine_schedule(machine_schedule *found) {
  if (!pmk::read_logind_schedule(&found->schedule) || found->schedule.type[0] == '\0')
    return false;
  found->uid = schedule_owner(found->schedule);
  return true;
}

// The action word for logind's type, or the type itself for one that
// pmkclock does not arm ("halt", "kexec").
const char *action_for(const char *type) {
  const pmk::action_command *row = pmk::command_for_logind_type(type);
  return row != nullptr ? row->action : type;
}

// logind counts on the wall clock.
int remaining_s(const pmk::logind_schedule &schedule) {
  const std::uint64_t now_us = pmk::realtime_us();
  if (schedule.due_us <= now_us) return 0;
  const std::uint64_t left_s = (schedule.due_us - now_us + 999999u) / 1000000u;
  return left_s > 0x7fffffffu ? 0x7fffffff : static_cast<int>(left_s);
}

bool is_yours(const machine_schedule &found) {
  return found.uid >= 0 && static_cast<uid_t>(found.uid) == getuid();
}

pending_entry entry_of(const machine_schedule &found) {
  pending_entry entry;
  entry.action = action_for(found.schedule.type);
  entry.remaining_s = remaining_s(found.schedule);
  entry.mechanism = pmk::logind_mechanism;
  entry.uid = found.uid;
  entry.yours = is_yours(found);
  return entry;
}

pending_entry entry_of(const pending_helper &helper) {
  pending_entry entry;
  entry.pid = static_cast<long>(helper.pid);
  entry.action = helper.command->action;
  entry.remaining_s = remaining_s(helper);
  return entry;
}

// Cancels logind's schedule when it is this user's, or for root. True when
// nothing of it is left that abort should have ended.
bool abort_machine_schedule(bool dry_run, abort_report *report) {
  machine_schedule found;
  if (!read_machine_schedule(&found)) return true;
  if (!is_yours(found) && geteuid() != 0) {
    report->add(abort_step::kind::left_alone, entry_of(found));
    return false;
  }
  if (dry_run) {
    report->add(abort_step::kind::would_cancel, entry_of(found));
    return true;
  }
  char why[200] = "";
  if (pmk::cancel_logind_schedule(found.schedule, why, sizeof why) != 0) {
    report->add(abort_step::kind::not_cancelled, entry_of(found), why);
    return false;
  }
  report->add(abort_step::kind::cancelled, entry_of(found));
  return true;
}

// Whether the process of `directory` is a waiting pmkctl of this user:
// it has taken the waiting name, its program is a pmkctl (the kernel's own
// link, which the process cannot set) and its user ids are all ours.
bool is_waiting_host(int directory) {
  char text[4096];
  long length = read_proc_file(directory, "comm", text, sizeof text);
  const std::string expected = std::string(waiting_process_name) + "\n";
  if (length <= 0 || std::string_view(text, static_cast<std::size_t>(length)) != expected)
    return false;
  length = read_proc_file(directory, "status", text, sizeof text);
  if (length <= 0 || !owned_by_this_user(text, length)) return false;
  char program[4096];
  const ssize_t n = readlinkat(directory, "exe", program, sizeof program - 1);
  if (n <= 0) return false;
  const std::string_view path(program, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == "pmkctl";
}

// A NUL-separated list (/proc/PID/cmdline, environ) as strings.
std::vector<std::string> split_at_nul(const char *text, long length) {
  std::vector<std::string> parts;
  std::string_view rest(text, static_cast<std::size_t>(length));
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    parts.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return parts;
}

bool runs_dry(int directory) {
  static char text[1 << 16];
  const long length = read_proc_file(directory, "environ", text, sizeof text);
  if (length <= 0) return false;
  const std::string prefix = std::string(pmk::dry_run_variable) + "=";
  for (const std::string &entry : split_at_nul(text, length))
    if (entry.starts_with(prefix))
      return pmk::dry_run_selected(entry.c_str() + prefix.size(), entry.size() - prefix.size());
  return false;
}

}  // namespace

waiting_search find_waiting_hosts() {
  waiting_search found;
  found.why = foreign_proc();
  if (!found.why.empty()) return found;
  found.looked = true;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) {
    found.looked = false;
    found.why = "/proc cannot be read";
    return found;
  }
  while (const dirent *entry = readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld", pid);
    const unique_fd directory(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || !is_waiting_host(directory.get())) continue;
    char cmdline[8192];
    const long length = read_proc_file(directory.get(), "cmdline", cmdline, sizeof cmdline);
    if (length <= 0) continue;
    waiting_host host;
    host.pid = pid;
    host.arguments = split_at_nul(cmdline, length);
    host.dry_run = runs_dry(directory.get());
    found.hosts.push_back(std::move(host));
  }
  closedir(proc);
  std::sort(found.hosts.begin(), found.hosts.end(),
            [](const waiting_host &a, const waiting_host &b) { return a.pid < b.pid; });
  return found;
}

bool end_waiting_host(const waiting_host &host, std::string *why) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%ld", host.pid);
  const unique_fd directory(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const unique_fd pidfd(pmk::pidfd_open(static_cast<pid_t>(host.pid)));
  // Read after the pidfd was taken, so both name this very process.
  if (directory.get() < 0 || !is_waiting_host(directory.get())) return true;  // gone, or armed
  if (pmk::pidfd_send_signal(directory.get(), SIGTERM) != 0) {
    if (errno == ESRCH) return true;
    if (errno != ENOSYS || kill(static_cast<pid_t>(host.pid), SIGTERM) != 0) {
      *why = std::string("cannot signal it (") + std::strerror(errno) + ")";
      return false;
    }
  }
  const std::uint64_t give_up = pmk::monotonic_ms() + pmk::helper_exit_wait_ms;
  if (pidfd.get() >= 0) {
    pollfd ended{pidfd.get(), POLLIN, 0};
    while (poll(&ended, 1, pmk::helper_exit_wait_ms) < 0 && errno == EINTR) {
    }
    if (ended.revents != 0) return true;
  } else {
    while (is_waiting_host(directory.get()) && pmk::monotonic_ms() < give_up) {
      const timespec pause{0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    if (!is_waiting_host(directory.get())) return true;
  }
  *why = "still waiting after it was told to end";
  return false;
}

pending_search find_pending() {
  pending_search found;
  found.why = foreign_proc();
  if (!found.why.empty()) return found;
  found.looked = true;
  machine_schedule schedule;
  if (read_machine_schedule(&schedule)) found.entries.push_back(entry_of(schedule));
  for (const pending_helper &h : find_helpers()) found.entries.push_back(entry_of(h));
  return found;
}

abort_report abort_pending() {
  abort_report report;
  if (std::string why = foreign_proc(); !why.empty()) {
    report.add(abort_step::kind::cannot_look, {}, why);
    return report;
  }
  // The library first, for what this process itself armed.
  pmk_abort();
  report.add(abort_step::kind::library, {}, pmk_last_error());
  const bool dry_run = pmk::dry_run_from_getenv();
  std::vector<end_attempt> attempts;
  for (const pending_helper &h : find_helpers()) {
    if (dry_run) {
      report.add(abort_step::kind::would_end, entry_of(h));
      continue;
    }
    end_attempt attempt{h.pid, false, "still running after it was killed"};
    attempt.ended = end_helper(h, attempt.why, sizeof attempt.why);
    if (attempt.ended) report.add(abort_step::kind::ended, entry_of(h));
    attempts.push_back(attempt);
  }
  const bool logind_done = abort_machine_schedule(dry_run, &report);
  if (dry_run) {
    report.sent = true;
    report.complete = logind_done;
    return report;
  }
  // Whatever is still pending now was not ended: each is named, with why.
  const std::vector<pending_helper> left = find_helpers();
  for (const pending_helper &h : left) {
    const char *why = "armed while the abort ran";
    for (const end_attempt &a : attempts)
      if (a.pid == h.pid) why = a.why;
    report.add(abort_step::kind::still_pending, entry_of(h), why);
  }
  report.complete = left.empty() && logind_done;
  report.sent = report.complete;
  return report;
}

}  // namespace pmk::tools
