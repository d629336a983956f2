// pmkctl's command line: the options and the subcommands (the forms of
// WHEN are in common/when.h).
#ifndef PMKCTL_ARGUMENTS_H
#define PMKCTL_ARGUMENTS_H

#include "common/exit_status.h"
#include "common/when.h"

namespace pmkctl {

// pmkctl is written on the code it shares with pmktimer (tools/common/).
using namespace pmk::tools;

struct options {
  bool detach = false;
  bool json = false;
  bool dry_run = false;  // --dry-run: as PMK_DRY_RUN=1
  int after_pid = 0;  // 0: no --after
  const char *action = nullptr;
  when_spec when;
};

// Prints the help text to standard output.
void print_help();

// Prints why and the usage line to standard error; returns exit_usage.
int usage_error(const char *why);

// What the command line asks for.
enum class command {
  arm,       // arm opt.action at opt.when
  status,    // show what is pending, as documents when opt.json
  abort,     // cancel what is pending
  every,     // recurring entries: the words from argv[every_index] on
  exit_now,  // help or version was printed, or the arguments were refused
};

struct parsed_command {
  command what = command::exit_now;
  int exit_code = exit_usage;  // for exit_now
  options opt;                 // for status, only opt.json is set
  int every_index = 0;         // for every
};

parsed_command parse_command_line(int argc, char **argv);

}  // namespace pmkctl

#endif  // PMKCTL_ARGUMENTS_H
