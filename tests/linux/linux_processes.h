// What the Linux tests need to see of real processes: children, process
// groups, descriptors, and fake systemctl/loginctl commands that record what
// they were asked to do.
#ifndef PMK_TESTS_LINUX_PROCESSES_H
#define PMK_TESTS_LINUX_PROCESSES_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace linux_processes {

struct ProcessInfo {
  pid_t pid;
  char state;  // 'R', 'S', 'Z', ...
  pid_t ppid;
  pid_t pgrp;
};

std::vector<ProcessInfo> all_processes();
std::vector<pid_t> children_of(pid_t parent);
std::vector<pid_t> group_members(pid_t pgrp);
// Members of a process group that still run (zombies aside), once a kill
// has had up to two seconds to take effect.
std::vector<pid_t> running_in_group(pid_t group);
// Waits up to `limit` until the group has at least `count` members.
bool wait_for_group_size(pid_t group, std::size_t count, std::chrono::milliseconds limit);
bool exists(pid_t pid);

// The descriptors a process has open, each with what it points to.
std::vector<std::pair<int, std::string>> open_descriptors(pid_t pid);
std::string current_directory(pid_t pid);
std::vector<std::string> environment(pid_t pid);  // waits until it reads as laid out

// What a program run to its end printed, and how it ended: its exit code,
// 128 and the signal that ended it, or -1 when it had to be killed.
struct Output {
  int code;
  std::string out;
  std::string err;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Waits for a child with a time limit; kills it when the limit passes.
int exit_status(pid_t pid, std::chrono::milliseconds limit);

// Runs `argv` (the program's path first) with its output into pipes and
// `extra` added to this process's environment, to its end or for `limit`.
Output run_piped(const std::vector<std::string> &argv, const Environment &extra,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// A folder first on PATH with fake `systemctl` and `loginctl` that append
// their name and arguments, one line a run, to a log file, and
// DBUS_SYSTEM_BUS_ADDRESS at a socket there where nothing listens. Restores
// both and removes the folder when it goes.
class FakePowerCommands {
 public:
  FakePowerCommands();
  ~FakePowerCommands();
  FakePowerCommands(const FakePowerCommands &) = delete;
  FakePowerCommands &operator=(const FakePowerCommands &) = delete;

  const std::string &folder() const { return folder_; }
  std::vector<std::string> log() const;
  // Waits until the log has at least `lines` lines or `limit` has passed.
  std::vector<std::string> wait_for_log(std::size_t lines, std::chrono::milliseconds limit) const;

 private:
  std::string folder_;
  std::string log_path_;
  std::string old_path_;
  bool had_bus_ = false;
  std::string old_bus_;
};

}  // namespace linux_processes

#endif  // PMK_TESTS_LINUX_PROCESSES_H
