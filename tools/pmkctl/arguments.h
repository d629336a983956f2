// pmkctl's command line: the options, the subcommands, the forms of WHEN,
// and the texts that show a time to a person.
#ifndef PMKCTL_ARGUMENTS_H
#define PMKCTL_ARGUMENTS_H

#include <cstddef>
#include <ctime>

namespace pmkctl {

inline constexpr int exit_due = 0;
inline constexpr int exit_backend_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_cancelled = 130;

// WHEN as written: a number of seconds (whole seconds or a duration), or a
// time of day that becomes seconds only when the action is armed.
struct when_spec {
  bool time_of_day = false;
  int seconds = 0;  // when not a time of day
  int hour = 0;     // when a time of day: 0..23
  int minute = 0;   // 0..59
};

struct options {
  bool detach = false;
  bool json = false;
  int after_pid = 0;  // 0: no --after
  const char *action = nullptr;
  when_spec when;
};

// Prints why and the usage line to standard error; returns exit_usage.
int usage_error(const char *why);

// What the command line asks for.
enum class command {
  arm,       // arm opt.action at opt.when
  status,    // show what is pending, as documents when opt.json
  abort,     // cancel what is pending
  exit_now,  // help or version was printed, or the arguments were refused
};

struct parsed_command {
  command what = command::exit_now;
  int exit_code = exit_usage;  // for exit_now
  options opt;                 // for status, only opt.json is set
};

parsed_command parse_command_line(int argc, char **argv);

// True when `text` is one of the forms of WHEN.
bool parse_when(const char *text, when_spec *when);

// The delay in seconds from `now` that `when` asks for. A time of day is
// the next moment the local clock shows it at least the library's minimum
// delay from now. False only when the local calendar cannot be had.
bool seconds_until(const when_spec &when, std::time_t now, int *seconds);

// The wall clock: the system's, or for tests a fixed start taken from
// PMKCTL_TEST_NOW (seconds since the epoch) that runs on from there.
std::time_t wall_clock_now();

// h:mm:ss, for a number of seconds from 0 to the library's maximum.
void format_duration(int seconds, char *text, std::size_t size);

// When `due` is on the local clock, as seen at `now`: "23:30", "23:30:17"
// when the seconds are not zero, with " tomorrow" (or the date, further off)
// when it is not today.
void format_clock_time(std::time_t due, std::time_t now, char *text, std::size_t size);

}  // namespace pmkctl

#endif  // PMKCTL_ARGUMENTS_H
