// What `pmkctl status` and `pmkctl abort` share on every system: their
// arguments (status takes --json, abort takes nothing), the library's own
// abort, and the dispatch to each system's two commands.
#include <cstdio>
#include <cstring>

#include "arguments.h"
#include "pending.h"
#include "pmkclock.h"

namespace pmkctl {

namespace {

struct pending_request {
  bool status = false;  // status, or else abort
  bool json = false;
};

// True when the arguments are well-formed; otherwise the usage error has
// been printed and `exit_code` holds the exit status.
bool parse_pending_arguments(int argc, char **argv, pending_request *request, int *exit_code) {
  request->status = std::strcmp(argv[0], "status") == 0;
  for (int i = 1; i < argc; ++i) {
    if (request->status && std::strcmp(argv[i], "--json") == 0) {
      request->json = true;
      continue;
    }
    char why[128];
    std::snprintf(why, sizeof why, "%s takes %s, not %s", argv[0],
                  request->status ? "no argument but --json" : "no argument", argv[i]);
    *exit_code = usage_error(why);
    return false;
  }
  return true;
}

}  // namespace

void abort_in_library() {
  pmk_abort();
  if (pmk_last_error()[0] != '\0') std::fprintf(stderr, "pmkctl: %s\n", pmk_last_error());
}

int run_pending_command(int argc, char **argv) {
  pending_request request;
  int exit_code = exit_usage;
  if (!parse_pending_arguments(argc, argv, &request, &exit_code)) return exit_code;
  return request.status ? show_status(request.json) : abort_pending();
}

}  // namespace pmkctl
