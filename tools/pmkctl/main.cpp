// pmkctl: a terminal host for pmkclock. Arms one action and counts down to
// it, or arms it and leaves, or deals with what is pending.
#include <cstdio>
#include <cstdlib>

#include "arguments.h"
#include "condition_wait.h"
#include "countdown.h"
#include "every.h"
#include "pending.h"
#include "pmk_rules.h"
#include "terminal.h"

#if defined(_WIN32)
#include <windows.h>
#endif

int main(int argc, char **argv) {
  using namespace pmkctl;
  const parsed_command parsed = parse_command_line(argc, argv);
  switch (parsed.what) {
    case command::exit_now:
      return parsed.exit_code;
    case command::status:
      return status_command(parsed.opt.json);
    case command::abort:
      return abort_command();
    case command::every:
      return every_command(argc, argv, parsed.every_index);
    case command::arm:
      break;
  }

  const options &opt = parsed.opt;
  // A dry-run entry of Task Scheduler says so on its command line, since a
  // task's action carries no environment. The library reads the process's
  // own environment block on Windows.
  if (opt.dry_run) {
#if defined(_WIN32)
    SetEnvironmentVariableA(pmk::dry_run_variable, "1");
#else
    setenv(pmk::dry_run_variable, "1", 1);
#endif
  }
  // A Ctrl+C while the action is being armed must still cancel it, not leave
  // it armed behind a dead countdown; one while waiting arms nothing.
  if (!opt.detach || opt.waits()) catch_interrupts();
  int exit_code = exit_usage;
  if (!opt.conditions.none_wanted()) {
    if (!wait_for_conditions(opt, &exit_code)) return exit_code;
  } else if (opt.after_pid != 0 && !wait_for_process(opt, &exit_code)) {
    return exit_code;
  }
  armed schedule;
  if (!arm(opt, &schedule, &exit_code)) return exit_code;
  if (opt.detach) {
    const status s = read_status();
    std::printf("%s\n", s.text.c_str());
    char at[48];
    char in[32];
    format_clock_time(schedule.due, wall_clock_now(), at, sizeof at);
    format_duration(schedule.seconds, in, sizeof in);
    std::fprintf(stderr, "%s at %s (in %s)\n", opt.action, at, in);
    return exit_due;
  }
  return count_down(opt, schedule);
}
