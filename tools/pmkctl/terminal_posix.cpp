#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/pending.h"
#include "terminal.h"

namespace pmkctl {

namespace {

volatile sig_atomic_t g_interrupted = 0;
termios g_saved_terminal{};

void on_interrupt(int) { g_interrupted = 1; }

}  // namespace

// Without SA_RESTART, so that a signal cuts a wait short.
void catch_interrupts() {
  struct sigaction interrupt {};
  interrupt.sa_handler = on_interrupt;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
  sigaction(SIGTERM, &interrupt, nullptr);
}

bool interrupted() { return g_interrupted != 0; }

bool output_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

void redraw_line(const char *text) { std::printf("\r\033[K%s", text); }

single_key_mode::single_key_mode() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
  termios raw = g_saved_terminal;
  // ISIG is left as it was, so Ctrl+C can still raise SIGINT.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // With VMIN and VTIME both 0, a read with no input returns 0 at once instead of blocking.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

single_key_mode::~single_key_mode() {
  if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
}

wake wait_for_event(const single_key_mode &keys, const watched_process *process, int ms) {
  wake woke;
  pollfd watched[2];
  nfds_t count = 0;
  int key_slot = -1;
  int process_slot = -1;
  if (keys.active()) {
    key_slot = static_cast<int>(count);
    watched[count++] = {STDIN_FILENO, POLLIN, 0};
  }
  if (process != nullptr && process->native() >= 0) {
    process_slot = static_cast<int>(count);
    watched[count++] = {static_cast<int>(process->native()), POLLIN, 0};
  }
  // A timeout gives 0 and a signal -1; both return the empty wake, so only interrupted() tells
  // them apart.
  if (poll(count > 0 ? watched : nullptr, count, ms) <= 0) return woke;
  // A pidfd reads as ready once its process has ended.
  if (process_slot >= 0 && watched[process_slot].revents != 0) woke.process_ended = true;
  if (key_slot >= 0 && (watched[key_slot].revents & POLLIN) != 0) {
    char key = 0;
    if (read(STDIN_FILENO, &key, 1) == 1) woke.key = key;
  }
  return woke;
}

// A dry run shows in the process's environment, which `abort` reads.
waiting_mark::waiting_mark(bool) {
  prctl(PR_GET_NAME, saved_);
  prctl(PR_SET_NAME, pmk::tools::waiting_process_name);
}

waiting_mark::~waiting_mark() { prctl(PR_SET_NAME, saved_); }

}  // namespace pmkctl
