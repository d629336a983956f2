// The process that --after waits for, with a file for each system
// (watched_process_posix.cpp, watched_process_win.cpp).
#ifndef PMKCTL_WATCHED_PROCESS_H
#define PMKCTL_WATCHED_PROCESS_H

#include <cstdint>

namespace pmkctl {

// Another process, held by a reference to the process itself (a pidfd on
// Linux, a process handle on Windows) rather than by its id, so that the id
// being reused for a new process cannot pass for the old one still running.
class watched_process {
 public:
  enum class opening { opened, no_such_process, not_permitted, failed };

  explicit watched_process(int pid);
  ~watched_process();
  watched_process(const watched_process &) = delete;
  watched_process &operator=(const watched_process &) = delete;

  opening result() const { return result_; }
  int pid() const { return pid_; }
  // Its program's name, empty when it cannot be had.
  const char *name() const { return name_; }
  // The system's reason when it could not be opened.
  const char *failure() const { return failure_; }
  // The reference: a pidfd, or a process handle as an integer; -1 for none.
  std::intptr_t native() const { return native_; }

 private:
  int pid_;
  opening result_ = opening::failed;
  std::intptr_t native_ = -1;
  char name_[64] = {};
  char failure_[128] = {};
};

}  // namespace pmkctl

#endif  // PMKCTL_WATCHED_PROCESS_H
