// What the Linux tests need to see of real processes: children, process
// groups, descriptors, and fake systemctl/loginctl commands that record what
// they were asked to do.
#ifndef PMK_TESTS_LINUX_PROCESSES_H
#define PMK_TESTS_LINUX_PROCESSES_H

#include <sys/types.h>

#include <chrono>
#include <string>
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
bool exists(pid_t pid);

// The descriptors a process has open, each with what it points to.
std::vector<std::pair<int, std::string>> open_descriptors(pid_t pid);
std::string current_directory(pid_t pid);
std::vector<std::string> environment(pid_t pid);  // waits until it reads as laid out

// A folder first on PATH with fake `systemctl` and `loginctl` that append
// their name and arguments, one line a run, to a log file. Restores PATH and
// removes the folder when it goes.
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
};

}  // namespace linux_processes

#endif  // PMK_TESTS_LINUX_PROCESSES_H
