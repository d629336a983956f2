// `pmkctl status` and `pmkctl abort`.
#include <cstdio>
#include <cstring>

#include "arguments.h"
#include "pending.h"
#include "pmkclock.h"

namespace pmkctl {

namespace {

// The library's abort in a new process reaches only what a new process can.
int abort_pending() {
  pmk_abort();
  if (pmk_last_error()[0] != '\0') std::fprintf(stderr, "pmkctl: %s\n", pmk_last_error());
  std::printf("abort sent\n");
  return exit_due;
}

}  // namespace

int run_pending_command(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') return usage_error("too many arguments");
  }
  if (std::strcmp(argv[0], "abort") == 0) return abort_pending();
  std::fprintf(stderr, "pmkctl: status is not available yet\n");
  return exit_usage;
}

}  // namespace pmkctl
