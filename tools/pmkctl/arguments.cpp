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
    "usage: pmkctl [--detach] [--json] [--after PID] [CONDITION...] ACTION WHEN | "
    "pmkctl status [--json] | pmkctl abort | pmkctl every ... | pmkctl --help";

constexpr const char *help_text = R"(usage: pmkctl [--detach] [--json] [--after PID] [CONDITION...] ACTION WHEN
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
               armed (after the wait, when there is one)
  --dry-run    as PMK_DRY_RUN=1: go through every step, arm nothing
  --json       print status documents, one a line, instead of the countdown
  --help       show this text
  --version    show the version

Conditions: wait until the machine is quiet or the user is away, then arm
ACTION at WHEN. They combine with each other and with --after.
  --cpu-below PCT     all cores' use below PCT (10% or 10; 1 to 99)
  --net-below RATE    bytes received and sent a second, all interfaces but
                      loopback, below RATE
  --disk-below RATE   bytes read and written a second, on whole disks, below
                      RATE
  --quiet-for DURATION  how long each of those must stay below its bound
                      without a break (5 s to 24 h; 1m when left out)
  --idle DURATION     no keyboard or mouse input for DURATION (5 s to 24 h)
  --any               arm as soon as one condition holds, not all at once
RATE is a number with an optional K, M or G (powers of 1000) or KiB, MiB or
GiB (powers of 1024), optionally followed by B/s: 800000, 50K, 50KB/s,
2MiB/s. DURATION is written as WHEN is, but not as a time of day.

Keys on a terminal, while counting down:
  +            5 minutes more (up to 24 hours)
  -            5 minutes less (down to 5 seconds)
  q, Ctrl+C    cancel the action; while waiting (--after, conditions), arm
               nothing

What is pending, from any terminal:
  pmkctl status [--json]  show what pmkclock has pending
  pmkctl abort            cancel what pmkclock has pending
Both reach every helper of this user, whichever process armed it, and every
pmkctl of this user that waits before it arms. On Windows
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
could not arm it or cannot give a condition's reading (on Windows also:
abort could not end a helper), 2 bad arguments or a refused request, 130
cancelled.
)";

// read_decimal stops at the first non-digit and refuses more than INT_MAX, so the check for the
// end refuses "12x" and the cast cannot overflow. 0 is refused too.
bool parse_pid(const char *text, int *pid) {
  long long value = 0;
  if (!read_decimal(text, &value) || *text != '\0' || value == 0) return false;
  *pid = static_cast<int>(value);
  return true;
}

parsed_command refuse(const char *why) {
  parsed_command parsed;
  parsed.refused = why;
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

// The options that take a value, as "--name VALUE" or "--name=VALUE".
constexpr std::string_view valued_options[] = {"--after",     "--cpu-below", "--net-below",
                                               "--disk-below", "--quiet-for", "--idle"};

// The option of `arg` that takes a value, or empty.
std::string_view valued_option(std::string_view arg) {
  for (std::string_view name : valued_options) {
    if (arg == name) return name;
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') return name;
  }
  return {};
}

// Reads the value of a condition's option into `opt`; false with `why`.
bool read_condition(std::string_view name, const char *value, options *opt, int *quiet_for_s,
                    char *why, std::size_t size) {
  const std::string option(name);
  if (name == "--cpu-below") {
    int percent = 0;
    if (!parse_percent(value, &percent)) {
      describe_refused_percent(option.c_str(), value, why, size);
      return false;
    }
    opt->conditions[condition_kind::cpu].wanted = true;
    opt->conditions[condition_kind::cpu].below = percent;
    return true;
  }
  if (name == "--net-below" || name == "--disk-below") {
    double rate = 0;
    if (!parse_rate(value, &rate)) {
      describe_refused_rate(option.c_str(), value, why, size);
      return false;
    }
    condition_bound &bound =
        opt->conditions[name == "--net-below" ? condition_kind::net : condition_kind::disk];
    bound.wanted = true;
    bound.below = rate;
    return true;
  }
  int seconds = 0;
  if (!parse_hold(value, &seconds)) {
    describe_refused_hold(option.c_str(), value, why, size);
    return false;
  }
  if (name == "--quiet-for") {
    *quiet_for_s = seconds;
  } else {
    opt->conditions[condition_kind::idle].wanted = true;
    opt->conditions[condition_kind::idle].needed_s = seconds;
  }
  return true;
}

}  // namespace

namespace {

std::string full_help() {
  return std::string(help_text) + pmk::tools::dry_run_sentence + "\n" + help_exit_status;
}

}  // namespace

void print_help() { std::fputs(full_help().c_str(), stdout); }

int usage_error(const char *why) {
  std::fprintf(stderr, "pmkctl: %s\n%s\n", why, usage_line);
  return exit_usage;
}

parsed_command parse_arguments(int argc, const char *const *argv) {
  parsed_command parsed;
  const char *positional[2] = {nullptr, nullptr};
  int count = 0;
  command subcommand = command::arm;
  // The first option seen that only arming takes, and the first --json, so
  // that a subcommand named after them can say which does not fit it.
  const char *arming_option = nullptr;
  const char *json_option = nullptr;
  int quiet_for_s = 0;  // 0: not given
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      parsed.shows = full_help();
      parsed.exit_code = 0;
      return parsed;
    }
    if (arg == "--version") {
      parsed.shows = std::string("pmkctl ") + PMK_VERSION + "\n";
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
    const std::string_view valued = valued_option(arg);
    if (arg == "--dry-run" || arg == "--detach" || arg == "--any") {
      if (arg == "--dry-run") parsed.opt.dry_run = true;
      if (arg == "--detach") parsed.opt.detach = true;
      if (arg == "--any") parsed.opt.conditions.any = true;
      if (arming_option == nullptr) arming_option = argv[i];
    } else if (arg == "--json") {
      parsed.opt.json = true;
      if (json_option == nullptr) json_option = argv[i];
    } else if (!valued.empty()) {
      if (arming_option == nullptr) arming_option = argv[i];
      const char *value = arg == valued ? (i + 1 < argc ? argv[++i] : nullptr)
                                        : argv[i] + valued.size() + 1;
      char why[320];
      if (valued == "--after") {
        if (value == nullptr) return refuse("--after needs a process id");
        if (!parse_pid(value, &parsed.opt.after_pid)) {
          std::snprintf(why, sizeof why,
                        "--after needs a process id, a positive whole number: %s", value);
          return refuse(why);
        }
      } else if (value == nullptr) {
        std::snprintf(why, sizeof why, "%.*s needs a value", static_cast<int>(valued.size()),
                      valued.data());
        return refuse(why);
      } else if (!read_condition(valued, value, &parsed.opt, &quiet_for_s, why, sizeof why)) {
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
  wait_conditions &conditions = parsed.opt.conditions;
  bool quiet_reading = false;
  for (condition_kind kind : {condition_kind::cpu, condition_kind::net, condition_kind::disk}) {
    if (!conditions[kind].wanted) continue;
    quiet_reading = true;
    conditions[kind].needed_s = quiet_for_s != 0 ? quiet_for_s : default_quiet_for_s;
  }
  if (quiet_for_s != 0 && !quiet_reading)
    return refuse("--quiet-for needs a reading to hold: --cpu-below, --net-below or --disk-below");
  if (conditions.any && conditions.none_wanted())
    return refuse("--any needs conditions to choose from: --cpu-below, --net-below, "
                  "--disk-below or --idle");
  if (count != 2) return refuse("expected ACTION WHEN");
  parsed.opt.action = positional[0];
  parsed.opt.when_text = positional[1];
  if (!parse_when(positional[1], &parsed.opt.when)) {
    char why[320];
    describe_refused_when(positional[1], why, sizeof why);
    return refuse(why);
  }
  parsed.what = command::arm;
  return parsed;
}

parsed_command parse_command_line(int argc, char **argv) {
  parsed_command parsed = parse_arguments(argc, argv);
  if (parsed.what != command::exit_now) return parsed;
  if (parsed.exit_code == 0) {
    std::fputs(parsed.shows.c_str(), stdout);
  } else {
    parsed.exit_code = usage_error(parsed.refused.c_str());
  }
  return parsed;
}

}  // namespace pmkctl
