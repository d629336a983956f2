// The subcommands that deal with what is already pending rather than arming
// something new: `status` and `abort`, which print what the shared search
// (tools/common/pending.h) finds and does.
#ifndef PMKCTL_PENDING_H
#define PMKCTL_PENDING_H

namespace pmkctl {

// The command line has been checked (arguments.h). Each returns the exit
// status.
int status_command(bool json);
int abort_command();

}  // namespace pmkctl

#endif  // PMKCTL_PENDING_H
