// A program on a pseudo-terminal of its own, as in an interactive shell:
// what it shows, and keys typed at it.
#ifndef PMK_TESTS_PTY_TERMINAL_H
#define PMK_TESTS_PTY_TERMINAL_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "linux_processes.h"

namespace pty_terminal {

class Terminal {
 public:
  // Starts `argv` (the program's path first) with `extra` added to this
  // process's environment.
  explicit Terminal(const std::vector<std::string> &argv,
                    const linux_processes::Environment &extra = {});
  ~Terminal();
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  // Everything shown so far, once `text` has appeared or the limit passed.
  std::string read_until(const std::string &text, std::chrono::milliseconds limit);
  // Everything shown so far, once `done` holds for it or the limit passed.
  std::string read_until(const std::function<bool(const std::string &)> &done,
                         std::chrono::milliseconds limit);
  void type(const char *keys);
  int exit_code(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool waited_ = false;
  std::string screen_;
};

}  // namespace pty_terminal

#endif  // PMK_TESTS_PTY_TERMINAL_H
