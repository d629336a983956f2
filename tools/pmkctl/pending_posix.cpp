// `pmkctl status` and `pmkctl abort` on Linux. Every action waits in a
// helper process, whichever process armed it, so both read the helpers
// themselves under /proc: a process of this user that leads its own session
// and whose arguments are exactly a helper's (pmk_helper.h). There is no
// state file that could go stale; a process that merely looks like a helper
// is never touched.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "countdown.h"
#include "pending.h"
#include "pmk_clock.h"
#include "pmk_helper.h"
#include "pmk_pidfd.h"
#include "pmk_rules.h"
#include "pmkclock.h"

namespace pmkctl {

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

// The platform name as this process's library writes it into its own
// status document, so that both documents name it alike.
const char *platform_name(yyjson_doc **keep) {
  *keep = nullptr;
  const status own = read_status();
  if (!own.valid) return nullptr;
  *keep = yyjson_read(own.text.c_str(), own.text.size(), 0);
  return yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(*keep), "platform"));
}

// A JSON array of status documents, each as pmk_status writes one, with the
// helper's process id added.
int print_json(const std::vector<pending_helper> &helpers) {
  yyjson_doc *own = nullptr;
  const char *platform = platform_name(&own);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *list = doc != nullptr ? yyjson_mut_arr(doc) : nullptr;
  if (list != nullptr) yyjson_mut_doc_set_root(doc, list);
  for (const pending_helper &h : helpers) {
    if (list == nullptr) break;
    yyjson_mut_val *item = yyjson_mut_arr_add_obj(doc, list);
    yyjson_mut_obj_add_int(doc, item, "pending", 1);
    yyjson_mut_obj_add_strcpy(doc, item, "action", h.command->action);
    yyjson_mut_obj_add_int(doc, item, "remaining_s", remaining_s(h));
    if (platform != nullptr) yyjson_mut_obj_add_strcpy(doc, item, "platform", platform);
    yyjson_mut_obj_add_strcpy(doc, item, "mechanism", pmk::helper_mechanism);
    yyjson_mut_obj_add_int(doc, item, "pid", h.pid);
  }
  char *text =
      list != nullptr ? yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, nullptr, nullptr)
                      : nullptr;
  yyjson_mut_doc_free(doc);
  yyjson_doc_free(own);
  if (text == nullptr) {
    std::fprintf(stderr, "pmkctl: out of memory\n");
    return exit_backend_failed;
  }
  std::printf("%s\n", text);
  std::free(text);
  return exit_due;
}

int print_text(const std::vector<pending_helper> &helpers) {
  if (helpers.empty()) std::printf("nothing pending\n");
  for (const pending_helper &h : helpers) {
    char due[64];
    char left[32];
    const std::time_t now = wall_clock_now();
    format_clock_time(now + remaining_s(h), now, due, sizeof due);
    format_duration(remaining_s(h), left, sizeof left);
    std::printf("%s at %s (in %s)  %s, pid %d\n", h.command->action, due, left,
                pmk::helper_mechanism, static_cast<int>(h.pid));
  }
  return exit_due;
}

bool wait_until_ended(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&ended, 1, pmk::helper_exit_wait_ms);
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

// Ends one helper: its whole process group, so that its `sleep` goes too.
// The helper is held first through a pidfd, which names that very process
// and no later one with the same id; stopped, it cannot end and free its id
// (and so its group's) before the group is killed. Only where pidfds are
// missing is the /proc check right before the kill all there is.
bool end_helper(const pending_helper &helper) {
  const unique_fd pidfd(pmk::pidfd_open(helper.pid));
  if (pidfd.get() < 0 && errno != ENOSYS) return false;  // gone, or no descriptor left
  // Read after the pidfd was taken: the process it names is still this one.
  if (!still_a_helper(helper.directory.get())) return false;
  if (pidfd.get() >= 0 && pmk::pidfd_send_signal(pidfd.get(), SIGSTOP) != 0) return false;
  if (kill(-helper.pid, SIGKILL) != 0) {
    // Not left stopped, which would hold its action back for good.
    if (pidfd.get() >= 0) pmk::pidfd_send_signal(pidfd.get(), SIGCONT);
    return false;
  }

  const bool ended = pidfd.get() >= 0 && wait_until_ended(pidfd.get());
  if (helper.parent == getpid()) waitpid(helper.pid, nullptr, ended ? 0 : WNOHANG);
  return true;
}

// In dry-run mode abort names what it would end and ends nothing, as the
// library arms nothing then.
bool dry_run_mode() {
  const char *value = std::getenv(pmk::dry_run_variable);
  return pmk::dry_run_selected(value, value != nullptr ? std::strlen(value) : 0);
}

}  // namespace

int show_status(bool json) {
  const std::vector<pending_helper> helpers = find_helpers();
  return json ? print_json(helpers) : print_text(helpers);
}

int abort_pending() {
  // The library first, for what this process itself armed.
  abort_in_library();
  const bool dry_run = dry_run_mode();
  for (const pending_helper &h : find_helpers()) {
    if (dry_run)
      std::printf("would end %s, pid %d (dry run)\n", h.command->action, static_cast<int>(h.pid));
    else if (end_helper(h))
      std::printf("ended %s, pid %d\n", h.command->action, static_cast<int>(h.pid));
  }
  std::printf("abort sent\n");
  return exit_due;
}

}  // namespace pmkctl
