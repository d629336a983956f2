// pmkctl every: recurring entries on the system's own scheduler.
#ifndef PMKCTL_EVERY_H
#define PMKCTL_EVERY_H

namespace pmkctl {

// Runs `pmkctl every` with the words argv[first..argc); returns the exit
// status.
int every_command(int argc, char **argv, int first);

}  // namespace pmkctl

#endif  // PMKCTL_EVERY_H
