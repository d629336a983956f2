#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "terminal.h"

namespace pmkctl {

namespace {

volatile sig_atomic_t g_interrupted = 0;
termios g_saved_terminal{};

void on_interrupt(int) { g_interrupted = 1; }

}  // namespace

// Without SA_RESTART, so that a signal cuts a wait for a key short.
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
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

single_key_mode::~single_key_mode() {
  if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
}

char wait_for_key(const single_key_mode &keys, int ms) {
  if (!keys.active()) {
    poll(nullptr, 0, ms);
    return 0;
  }
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, ms) <= 0) return 0;
  char key = 0;
  return read(STDIN_FILENO, &key, 1) == 1 ? key : 0;
}

}  // namespace pmkctl
