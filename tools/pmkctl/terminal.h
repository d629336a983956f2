// What pmkctl needs of the terminal and of the system's signals, one small
// layer with a file for each system (terminal_posix.cpp, terminal_win.cpp),
// so that everything else in pmkctl is one source.
#ifndef PMKCTL_TERMINAL_H
#define PMKCTL_TERMINAL_H

namespace pmkctl {

// From here on, Ctrl+C (and SIGTERM, or Ctrl+Break and a console close on
// Windows) sets a flag instead of ending the process, and cuts a wait short.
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

// Waits up to `ms` for a key; the key, or 0 when none came (or the wait was
// interrupted, or keys are inactive and the time passed).
char wait_for_key(const single_key_mode &keys, int ms);

}  // namespace pmkctl

#endif  // PMKCTL_TERMINAL_H
