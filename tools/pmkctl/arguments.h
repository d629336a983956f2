// pmkctl's command line: the options and the subcommands (the forms of
// WHEN are in common/when.h).
#ifndef PMKCTL_ARGUMENTS_H
#define PMKCTL_ARGUMENTS_H

#include <string>

#include "common/conditions.h"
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
  wait_conditions conditions;
  const char *action = nullptr;
  const char *when_text = nullptr;  // WHEN as typed
  when_spec when;

  // Something to wait for before arming: --after, or a condition.
  bool waits() const { return after_pid != 0 || !conditions.none_wanted(); }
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
  std::string refused;         // for exit_now with exit_usage: why, as one line
  std::string shows;           // for exit_now with 0: the help or version to print
  int every_index = 0;         // for every
};

// The command line read, printing nothing: what `argv` asks for, or why it
// is refused. It also reads another pmkctl's arguments (its wait, for status).
parsed_command parse_arguments(int argc, const char *const *argv);

// parse_arguments, with the help, the version or the refusal printed.
parsed_command parse_command_line(int argc, char **argv);

}  // namespace pmkctl

#endif  // PMKCTL_ARGUMENTS_H
