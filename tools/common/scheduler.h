// The system's own scheduler, holding this user's recurring entries:
// systemd's user manager on Linux (scheduler_systemd.cpp), Task Scheduler
// 2.0 on Windows (scheduler_taskschd.cpp). Each call returns what it found
// or why it failed, for pmkctl and pmktimer to show; none prints.
#ifndef PMK_TOOLS_SCHEDULER_H
#define PMK_TOOLS_SCHEDULER_H

#include <ctime>
#include <string>
#include <vector>

#include "common/every.h"

namespace pmk::tools {

struct scheduled_entry {
  every_entry entry;
  std::time_t next_due = 0;  // when the action next takes place; 0 when unknown
};

struct scheduler_result {
  bool ok = false;
  bool refused = false;  // the request, not the system, was at fault (a name taken)
  std::string error;     // one line for a person, when not ok
};

// This program's pmkctl, by its full path: the program itself for pmkctl,
// the pmkctl beside it for pmktimer.
std::string pmkctl_path_beside_this_program(bool this_is_pmkctl);

// Creates `entry`, which runs the pmkctl at `pmkctl_path`. Refused, with
// nothing created, when an entry of that name exists or there is no
// scheduler to be had.
scheduler_result add_entry(const every_entry &entry, const std::string &pmkctl_path);

// This user's entries, by name.
scheduler_result list_entries(std::vector<scheduled_entry> *entries);

// The entry `name`; refused when there is none of that name.
scheduler_result lookup_entry(const std::string &name, scheduled_entry *found);

// Removes the entry `name`; false when there is none of that name.
scheduler_result remove_entry(const std::string &name);

}  // namespace pmk::tools

#endif  // PMK_TOOLS_SCHEDULER_H
