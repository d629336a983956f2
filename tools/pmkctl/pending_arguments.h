// The arguments of `pmkctl status` and `pmkctl abort`, alike on every
// system: status takes --json, abort takes nothing.
#ifndef PMKCTL_PENDING_ARGUMENTS_H
#define PMKCTL_PENDING_ARGUMENTS_H

#include <cstdio>
#include <cstring>

#include "arguments.h"

namespace pmkctl {

struct pending_request {
  bool status = false;  // status, or else abort
  bool json = false;
};

// Reads the argv that run_pending_command receives. True when it is
// well-formed; otherwise the usage error has been printed and `exit_code`
// holds the exit status.
inline bool parse_pending_arguments(int argc, char **argv, pending_request *request,
                                    int *exit_code) {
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

}  // namespace pmkctl

#endif  // PMKCTL_PENDING_ARGUMENTS_H
