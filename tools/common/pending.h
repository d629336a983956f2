// What is pending that another process armed, and ending it: the search
// that pmkctl's status and abort and pmktimer's window share. Each system
// has a file of its own (pending_posix.cpp, pending_win.cpp), because what
// one process can see and reach of another's arming differs. Nothing here
// prints: each program words what it gets back.
#ifndef PMK_TOOLS_PENDING_H
#define PMK_TOOLS_PENDING_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace pmk::tools {

// One pending helper, or on Linux logind's schedule, which is the whole
// machine's and has an owner rather than a process.
struct pending_entry {
  long pid = 0;        // 0 for logind's schedule
  std::string action;  // an action word, or logind's own type ("halt")
  int remaining_s = 0;
  const char *mechanism = nullptr;  // null: a helper
  long uid = -1;                    // the owner of logind's schedule, -1 unknown
  bool yours = false;               // that owner is the user who asks
};

struct pending_search {
  bool looked = false;  // false: the running processes cannot be looked at
  std::string why;      // then why, as a sentence for a person
  // logind's schedule first (Linux), then every helper of this user,
  // soonest due first.
  std::vector<pending_entry> entries;
};

pending_search find_pending();

// One step of an abort, in the order they were taken.
struct abort_step {
  enum class kind {
    library,        // the library's own abort; `why`: what it left in the error text, or empty
    cannot_look,    // the running processes cannot be looked at; `why` says why
    would_end,      // dry run: `entry` would be ended
    ended,          // `entry` was ended
    not_ended,      // `entry` could not be ended; `why` says why
    still_pending,  // after the abort, `entry` is pending still; `why` says why
    left_alone,     // logind's schedule is not this user's, or whose it is cannot be told
    would_cancel,   // dry run: logind's schedule would be cancelled
    cancelled,      // logind's schedule was cancelled
    not_cancelled,  // logind's schedule could not be cancelled; `why` says why
  };
  kind what = kind::library;
  pending_entry entry;
  std::string why;
};

struct abort_report {
  std::vector<abort_step> steps;
  bool sent = false;      // the abort went all the way through
  bool complete = false;  // nothing is left that it should have ended

  void add(abort_step::kind what, const pending_entry &entry = {}, std::string_view why = {}) {
    abort_step &step = steps.emplace_back();
    step.what = what;
    step.entry = entry;
    step.why = why;
  }
};

// Ends what is pending: the library's own schedule, every helper of this
// user, and on Linux logind's schedule when it is this user's (or for root).
// In dry-run mode it names what it would end and ends nothing, as the
// library arms nothing then.
abort_report abort_pending();

// The name (Linux: /proc/PID/comm) that a pmkctl takes while it waits for
// --after or conditions before it arms; at most 15 characters.
inline constexpr const char *waiting_process_name = "pmkctl-waiting";

// On Windows, where a process has no name of its own to take, a waiting
// pmkctl.exe holds an event of this name instead (with "dry-run-" before the
// id in dry-run mode), which `abort` sets to end the wait.
inline void waiting_event_name(unsigned long pid, bool dry_run, char *name, std::size_t size) {
  std::snprintf(name, size, "Local\\%s-%s%lu", waiting_process_name, dry_run ? "dry-run-" : "",
                pid);
}

// A pmkctl of this user that waits before it arms: a process whose program
// is pmkctl, that runs as this user and has taken waiting_process_name (on
// Windows: holds its waiting event), with its arguments as they were given.
struct waiting_host {
  long pid = 0;
  std::vector<std::string> arguments;  // its argv, the program first
  bool dry_run = false;                // it runs in dry-run mode itself
};

struct waiting_search {
  bool looked = false;  // false: the running processes cannot be looked at
  std::string why;
  std::vector<waiting_host> hosts;  // lowest process id first
};

waiting_search find_waiting_hosts();

// Ends `host` (SIGTERM, which makes a waiting pmkctl arm nothing) and waits
// briefly until it has gone; false, with `why`, when it could not be ended.
// A dry-run abort ends only waits that are dry runs themselves (the caller
// decides).
bool end_waiting_host(const waiting_host &host, std::string *why);

// Where logind keeps its schedule, with whose it is (Linux).
inline constexpr const char *logind_schedule_file = "/run/systemd/shutdown/scheduled";

}  // namespace pmk::tools

#endif  // PMK_TOOLS_PENDING_H
