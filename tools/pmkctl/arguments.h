// pmkctl's command line: the options, the subcommands, the forms of WHEN,
// and the texts that show a time to a person.
#ifndef PMKCTL_ARGUMENTS_H
#define PMKCTL_ARGUMENTS_H

#include <ctime>

namespace pmkctl {

inline constexpr int exit_due = 0;
inline constexpr int exit_backend_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_cancelled = 130;

struct options {
  bool detach = false;
  bool json = false;
  const char *action = nullptr;
  int seconds = 0;
};

// Prints why and the usage line to standard error; returns exit_usage.
int usage_error(const char *why);

// What the command line asks for.
enum class command {
  arm,          // arm opt.action after opt.seconds
  pending,      // a subcommand of pending.h, already gathered into its argv
  exit_now,     // help or version was printed, or the arguments were refused
};

struct parsed_command {
  command what = command::exit_now;
  int exit_code = exit_usage;  // for exit_now
  options opt;
  // For command::pending: the subcommand word first, then every other
  // argument in its order. Points into argv; sized for all of it.
  int pending_argc = 0;
  char **pending_argv = nullptr;
};

// `scratch` must hold argc pointers; it backs pending_argv.
parsed_command parse_command_line(int argc, char **argv, char **scratch);

// h:mm:ss, for a number of seconds from 0 to the library's maximum.
void format_duration(int seconds, char *text, std::size_t size);

}  // namespace pmkctl

#endif  // PMKCTL_ARGUMENTS_H
