// `pmkctl status` and `pmkctl abort` on Windows. A new process sees little
// of what another armed: shutdown.exe keeps its countdown to itself (it can
// be cancelled, never read back), and the helper of hibernate, sleep or lock
// is known only to the process that started it. So `status` says what it
// cannot see rather than claim that nothing is pending, and `abort` is the
// library's abort, which cancels any shutdown.exe countdown, whoever armed
// it.
#include <cstdio>

#include "arguments.h"
#include "pending.h"
#include "pmkclock.h"

namespace pmkctl {

namespace {

constexpr const char *cannot_see =
    "pmkctl cannot list what is pending on Windows:\n"
    "- a shutdown or restart countdown of shutdown.exe cannot be read back\n"
    "  (`pmkctl abort` cancels it, whoever armed it);\n"
    "- the helper of hibernate, sleep or lock that another process armed\n"
    "  cannot be reached from here (cancel it in the pmkctl that armed it).\n";

}  // namespace

int show_status(bool json) {
  if (json) {
    // An empty array would say that nothing is pending, which is not known.
    std::fputs(cannot_see, stderr);
    return exit_backend_failed;
  }
  std::fputs(cannot_see, stdout);
  return exit_due;
}

// The library's abort in a new process reaches only what a new process can.
int abort_pending() {
  abort_in_library();
  std::printf("abort sent\n");
  return exit_due;
}

}  // namespace pmkctl
