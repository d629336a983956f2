// The subcommands that deal with what is already pending rather than arming
// something new: `status` and `abort`. Each system has a file of its own,
// because what one process can see and reach of another's arming differs.
#ifndef PMKCTL_PENDING_H
#define PMKCTL_PENDING_H

#include <vector>

namespace pmkctl {

// Each system's own commands, in pending_posix.cpp or pending_win.cpp; the
// command line has been checked (arguments.h). Each returns the exit status.
int show_status(bool json);
int abort_pending();

// The library's abort, for what this process itself armed, with the
// message it leaves, if any.
void abort_in_library();

// One pending helper as status shows it, or on Linux logind's schedule,
// which is the whole machine's and has an owner rather than a process.
struct pending_entry {
  long pid;            // 0 for logind's schedule
  const char *action;  // an action word, or logind's own type ("halt")
  int remaining_s;
  const char *mechanism = nullptr;  // null: a helper
  long uid = -1;                    // the owner of logind's schedule, -1 unknown
  bool yours = false;               // that owner is the user who asks
};

// Every helper of this user pending now, soonest due first, as status
// lists them (on Linux logind's schedule first); false when the running
// processes cannot be looked at. For pmktimer's windows.
bool list_pending(std::vector<pending_entry> *entries);

// `status`: one line per entry ("nothing pending" when there are none), or
// a JSON array of status documents, each as pmk_status writes one with the
// entry's "pid" added. Both return the exit status.
int print_pending_text(const std::vector<pending_entry> &entries, const char *when_none);
int print_pending_json(const std::vector<pending_entry> &entries);

}  // namespace pmkctl

#endif  // PMKCTL_PENDING_H
