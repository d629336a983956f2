// What pmkctl needs of the terminal, of signals and of its own process's
// name: one small layer with a
// file for each system (terminal_posix.cpp, terminal_win.cpp), so that
// everything else in pmkctl is one source.
#ifndef PMKCTL_TERMINAL_H
#define PMKCTL_TERMINAL_H

#include "watched_process.h"

namespace pmkctl {

// From here on, Ctrl+C (and SIGTERM, or Ctrl+Break on Windows) sets a flag
// instead of ending the process, and cuts a wait short.
void catch_interrupts();
bool interrupted();

bool output_is_terminal();

// Replaces the line the cursor is on with `text`, leaving the cursor after it.
void redraw_line(const char *text);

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

struct wake {
  char key = 0;                // a key that was pressed, or 0
  bool process_ended = false;  // the watched process has ended
};

// Waits up to `ms` for a key (when keys are active) or for `process` (when
// not null) to end, whichever comes first. An interrupt cuts it short.
wake wait_for_event(const single_key_mode &keys, const watched_process *process, int ms);

// While it lives, this process shows as a pmkctl that waits before it arms
// (on Linux its name is pending.h's waiting_process_name), so that `status`
// and `abort` elsewhere find it in the system's own process list.
class waiting_mark {
 public:
  // `dry_run`: this pmkctl runs in dry-run mode (a dry-run abort ends only
  // such waits).
  explicit waiting_mark(bool dry_run);
  ~waiting_mark();
  waiting_mark(const waiting_mark &) = delete;
  waiting_mark &operator=(const waiting_mark &) = delete;

 private:
  // The process name it replaces, on Linux; Windows marks the wait otherwise.
  [[maybe_unused]] char saved_[32] = {};
};

}  // namespace pmkctl

#endif  // PMKCTL_TERMINAL_H
