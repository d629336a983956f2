// Waiting for the conditions (and for --after's process, when both are
// given) before arming: the readers of common/condition_readers.h sample
// the machine, common/conditions.h decides, and this file shows the wait.
#ifndef PMKCTL_CONDITION_WAIT_H
#define PMKCTL_CONDITION_WAIT_H

#include <string>

#include "arguments.h"
#include "common/conditions.h"

namespace pmkctl {

// Waits until every condition holds (with --any: one), and --after's
// process, when given, has ended. False when pmkctl must stop instead (a
// reading this machine cannot give, q or Ctrl+C), with the exit status in
// `exit_code`.
bool wait_for_conditions(const options &opt, int *exit_code);

// One JSON line of the wait at a sample: {"waiting":1,"conditions":[...]}.
std::string wait_document(const condition_watch &watch, long after_pid, bool process_ended);

}  // namespace pmkctl

#endif  // PMKCTL_CONDITION_WAIT_H
