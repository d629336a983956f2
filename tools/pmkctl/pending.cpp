// What `pmkctl status` and `pmkctl abort` share on every system: the
// library's own abort. Each system's two commands are beside this file.
#include <cstdio>

#include "pending.h"
#include "pmkclock.h"

namespace pmkctl {

void abort_in_library() {
  pmk_abort();
  if (pmk_last_error()[0] != '\0') std::fprintf(stderr, "pmkctl: %s\n", pmk_last_error());
}

}  // namespace pmkctl
