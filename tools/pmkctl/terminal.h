// What pmkctl needs of the terminal, of signals, of the local calendar and
// of other processes: one small layer with a file for each system
// (terminal_posix.cpp, terminal_win.cpp), so that everything else in pmkctl
// is one source.
#ifndef PMKCTL_TERMINAL_H
#define PMKCTL_TERMINAL_H

#include <cstdint>
#include <ctime>

namespace pmkctl {

// From here on, Ctrl+C (and SIGTERM, or Ctrl+Break on Windows) sets a flag
// instead of ending the process, and cuts a wait short.
void catch_interrupts();
bool interrupted();

bool output_is_terminal();

// Replaces the line the cursor is on with `text`, leaving the cursor after it.
void redraw_line(const char *text);

// `t` on the local calendar, in the zone that TZ or the system selects.
bool local_calendar(std::time_t t, std::tm *out);

// Single keys from the terminal, without echo and without waiting for
// Enter, for as long as the object lives; the terminal is given back as it
// was. Ctrl+C still interrupts. Where input is no terminal it is inactive.
class single_key_mode {
 public:
  single_key_mode();
  ~single_key_mode();
  single_key_mode(const single_key_mode &) = delete;
  single_key_mode &operator=(const single_key_mode &) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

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

struct wake {
  char key = 0;                // a key that was pressed, or 0
  bool process_ended = false;  // the watched process has ended
};

// Waits up to `ms` for a key (when keys are active) or for `process` (when
// not null) to end, whichever comes first. An interrupt cuts it short.
wake wait_for_event(const single_key_mode &keys, const watched_process *process, int ms);

}  // namespace pmkctl

#endif  // PMKCTL_TERMINAL_H
