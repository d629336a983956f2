#include "arguments.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/texts.h"
#include "pmk_rules.h"

namespace pmkctl {

namespace {

constexpr const char *usage_line =
    "usage: pmkctl [--detach] [--json] [--after PID] ACTION WHEN | pmkctl status [--json] | "
    "pmkctl abort | pmkctl every ... | pmkctl --help";

constexpr const char *help_text = R"(usage: pmkctl [--detach] [--json] [--after PID] ACTION WHEN
       pmkctl status [--json]
       pmkctl abort
       pmkctl every [DAYS] HH:MM ACTION [--notice DURATION] [--name NAME]
       pmkctl every [--name NAME | --remove NAME | --remove all]
       pmkctl --help | --version

Arms ACTION (shutdown, restart, sleep, hibernate or lock) to take place at
WHEN and counts down until it is due. WHEN is one of
  600           whole seconds: digits only, no sign, no leading zero
  +10           minutes, as for shutdown(8): +10 is ten minutes
  90s 10m 2h    a duration: hours, minutes and seconds in that order, each at
  1h30m 1h5m10s most once
  23:30         a time of day, local time: the next time the clock shows it
                (less than 5 seconds away means tomorrow)
The delay must come to 5 seconds up to 24 hours: there is no "now" (nor +0),
the soonest is 5.

  --after PID  first wait until process PID has ended, then arm ACTION at
               WHEN (a time of day: the next one after it has ended)
  --detach     arm, print the status document and exit, leaving the action
               armed
  --dry-run    as PMK_DRY_RUN=1: go through every step, arm nothing
  --json       print status documents, one a line, instead of the countdown
  --help       show this text
  --version    show the version

Keys on a terminal, while counting down:
  +            5 minutes more (up to 24 hours)
  -            5 minutes less (down to 5 seconds)
  q, Ctrl+C    cancel the action; while waiting for --after, arm nothing

What is pending, from any terminal:
  pmkctl status [--json]  show what pmkclock has pending
  pmkctl abort            cancel what pmkclock has pending
Both reach every helper of this user, whichever process armed it. On Windows
a shutdown.exe countdown cannot be read back: status says so, and abort
cancels it, whoever armed it. The time left of a helper is approximate.

Recurring entries, on the system's own scheduler (systemd user timers,
Task Scheduler), each running pmkctl --detach ACTION NOTICE:
  pmkctl every [DAYS] HH:MM ACTION   ACTION takes place at HH:MM on DAYS:
                daily (the default), weekdays, weekends or a comma list of
                mon, tue, wed, thu, fri, sat, sun; it is armed --notice
                before (5m unless given; 5s to 24h). --name NAME (a plain
                word) names it; the default is made from what it does
                (shutdown-2330-daily)
  pmkctl every  list the entries: name, days, time, action, notice, next time
  pmkctl every --name NAME           show that entry
  pmkctl every --remove NAME | --remove all

)";

// After the dry-run sentence.
constexpr const char *help_exit_status = R"(An entry of every made with it set stays a dry run.

Exit status: 0 the action is due (or armed, with --detach), 1 the system
could not arm it (on Windows also: abort could not end a helper), 2 bad
arguments or a refused request, 130 cancelled.
)";

bool parse_pid(const char *text, int *pid) {
  long long value = 0;
  if (!read_decimal(text, &value) || *text != '\0' || value == 0) return false;
  *pid = static_cast<int>(value);
  return true;
}

parsed_command refuse(const char *why) {
  parsed_command parsed;
  parsed.exit_code = usage_error(why);
  return parsed;
}

// The subcommand that `word` names, or arm when it names none.
command subcommand_named(std::string_view word) {
  if (word == "status") return command::status;
  if (word == "abort") return command::abort;
  return command::arm;
}

// What follows "status" or "abort" may be only --json, and that for status
// alone; `argument` is the first word that does not fit.
parsed_command refuse_for_subcommand(command what, const char *argument) {
  char why[160];
  if (what == command::status) {
    std::snprintf(why, sizeof why, "status takes no argument but --json, not %s", argument);
  } else {
    std::snprintf(why, sizeof why, "abort takes no argument, not %s", argument);
  }
  return refuse(why);
}

}  // namespace

void print_help() {
  std::printf("%s%s\n%s", help_text, pmk::tools::dry_run_sentence, help_exit_status);
}

int usage_error(const char *why) {
  std::fprintf(stderr, "pmkctl: %s\n%s\n", why, usage_line);
  return exit_usage;
}

parsed_command parse_command_line(int argc, char **argv) {
  parsed_command parsed;
  const char *positional[2] = {nullptr, nullptr};
  int count = 0;
  command subcommand = command::arm;
  // The first option seen that only arming takes, and the first --json, so
  // that a subcommand named after them can say which does not fit it.
  const char *arming_option = nullptr;
  const char *json_option = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_help();
      parsed.exit_code = 0;
      return parsed;
    }
    if (arg == "--version") {
      std::printf("pmkctl %s\n", PMK_VERSION);
      parsed.exit_code = 0;
      return parsed;
    }
    if (subcommand != command::arm) {
      if (subcommand == command::status && arg == "--json") {
        parsed.opt.json = true;
        continue;
      }
      return refuse_for_subcommand(subcommand, argv[i]);
    }
    if (arg == "every" && count == 0) {
      if (arming_option != nullptr || json_option != nullptr) {
        char why[160];
        std::snprintf(why, sizeof why, "every takes no %s before it",
                      arming_option != nullptr ? arming_option : json_option);
        return refuse(why);
      }
      parsed.what = command::every;
      parsed.every_index = i + 1;
      return parsed;
    }
    if (arg == "--dry-run") {
      parsed.opt.dry_run = true;
      if (arming_option == nullptr) arming_option = argv[i];
    } else if (arg == "--detach") {
      parsed.opt.detach = true;
      if (arming_option == nullptr) arming_option = argv[i];
    } else if (arg == "--json") {
      parsed.opt.json = true;
      if (json_option == nullptr) json_option = argv[i];
    } else if (arg == "--after" || arg.starts_with("--after=")) {
      if (arming_option == nullptr) arming_option = argv[i];
      const char *value = arg == "--after" ? (i + 1 < argc ? argv[++i] : nullptr)
                                           : argv[i] + std::strlen("--after=");
      if (value == nullptr) return refuse("--after needs a process id");
      if (!parse_pid(value, &parsed.opt.after_pid)) {
        char why[160];
        std::snprintf(why, sizeof why, "--after needs a process id, a positive whole number: %s",
                      value);
        return refuse(why);
      }
    } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      char why[160];
      std::snprintf(why, sizeof why, "unknown option %s", argv[i]);
      return refuse(why);
    } else if (count == 0 && subcommand_named(arg) != command::arm) {
      subcommand = subcommand_named(arg);
      if (arming_option != nullptr) return refuse_for_subcommand(subcommand, arming_option);
      if (subcommand == command::abort && json_option != nullptr)
        return refuse_for_subcommand(subcommand, json_option);
    } else if (count < 2) {
      positional[count++] = argv[i];
    } else {
      return refuse("too many arguments");
    }
  }

  if (subcommand != command::arm) {
    parsed.what = subcommand;
    return parsed;
  }
  if (count != 2) return refuse("expected ACTION WHEN");
  parsed.opt.action = positional[0];
  if (!parse_when(positional[1], &parsed.opt.when)) {
    char why[320];
    describe_refused_when(positional[1], why, sizeof why);
    return refuse(why);
  }
  parsed.what = command::arm;
  return parsed;
}

}  // namespace pmkctl
