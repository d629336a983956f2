#include "arguments.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "pmk_rules.h"
#include "terminal.h"

namespace pmkctl {

namespace {

constexpr const char *usage_line =
    "usage: pmkctl [--detach] [--json] [--after PID] ACTION WHEN | pmkctl status [--json] | "
    "pmkctl abort | pmkctl --help";

constexpr const char *when_forms =
    "WHEN must be whole seconds (600), minutes after a plus (+10), hours, minutes and "
    "seconds in that order (90s, 10m, 1h30m, 1h5m10s) or a time of day HH:MM (23:30)";

constexpr const char *help_text = R"(usage: pmkctl [--detach] [--json] [--after PID] ACTION WHEN
       pmkctl status [--json]
       pmkctl abort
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

PMK_DRY_RUN=1 goes through every step without arming anything.

Exit status: 0 the action is due (or armed, with --detach), 1 the system
could not arm it (on Windows also: abort could not end a helper), 2 bad
arguments or a refused request, 130 cancelled.
)";

// Reads the decimal digits at `text` into `value` and moves `text` past
// them; false when there are none or they exceed INT_MAX.
bool read_digits(const char *&text, long long *value) {
  if (*text < '0' || *text > '9') return false;
  long long n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    n = n * 10 + (*text - '0');
    if (n > INT_MAX) return false;
  }
  *value = n;
  return true;
}

// A number standing alone: digits only, no sign or blank, and no leading
// zero but in "0" itself. "0130" is refused rather than taken for 130
// seconds, since at(1) reads it as the time of day 01:30.
bool read_plain_number(const char *text, long long *value) {
  if (text[0] == '0' && text[1] != '\0') return false;
  return read_digits(text, value) && *text == '\0';
}

// Digits: what the library's range then decides on.
bool parse_whole_seconds(const char *text, int *seconds) {
  long long value = 0;
  if (!read_plain_number(text, &value)) return false;
  *seconds = static_cast<int>(value);
  return true;
}

// +N is N minutes, as shutdown(8) reads it; taking it for seconds would
// bring the action sixty times sooner than meant. +0 comes to 0 seconds,
// which the library's range refuses.
bool parse_minutes_from_now(const char *text, int *seconds) {
  if (*text != '+') return false;
  long long minutes = 0;
  if (!read_plain_number(text + 1, &minutes) || minutes > INT_MAX / 60) return false;
  *seconds = static_cast<int>(minutes * 60);
  return true;
}

// Hours, minutes and seconds, in that order, each at most once.
bool parse_duration(const char *text, int *seconds) {
  constexpr struct {
    char unit;
    long long seconds;
  } units[] = {{'h', 3600}, {'m', 60}, {'s', 1}};
  long long total = 0;
  std::size_t next_unit = 0;
  while (*text != '\0') {
    long long value = 0;
    if (!read_digits(text, &value)) return false;
    while (next_unit < std::size(units) && units[next_unit].unit != *text) ++next_unit;
    if (next_unit == std::size(units)) return false;
    total += value * units[next_unit].seconds;
    if (total > INT_MAX) return false;
    ++text;
    ++next_unit;
  }
  *seconds = static_cast<int>(total);
  return next_unit > 0;
}

// H:MM or HH:MM on a 24-hour clock.
bool parse_time_of_day(const char *text, int *hour, int *minute) {
  long long h = 0;
  long long m = 0;
  const char *start = text;
  if (!read_digits(text, &h) || text - start > 2 || *text != ':') return false;
  start = ++text;
  if (!read_digits(text, &m) || text - start != 2 || *text != '\0') return false;
  if (h > 23 || m > 59) return false;
  *hour = static_cast<int>(h);
  *minute = static_cast<int>(m);
  return true;
}

bool parse_pid(const char *text, int *pid) {
  long long value = 0;
  if (!read_digits(text, &value) || *text != '\0' || value == 0) return false;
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

// Candidates for H:MM on the calendar day `day_offset` days after `today`:
// one when the clock shows it once, two when the clocks go back over it,
// none when they jump over it. Each is checked by turning it back into local
// time, since mktime quietly moves a time that does not exist.
int times_on_day(const std::tm &today, int day_offset, int hour, int minute, std::time_t out[2]) {
  int found = 0;
  for (const int daylight_saving : {1, 0}) {
    std::tm wanted = today;
    wanted.tm_mday += day_offset;
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    wanted.tm_sec = 0;
    wanted.tm_isdst = daylight_saving;
    std::tm normalised_day = today;
    normalised_day.tm_mday += day_offset;
    normalised_day.tm_hour = 12;
    normalised_day.tm_isdst = -1;
    const std::time_t noon = std::mktime(&normalised_day);
    const std::time_t t = std::mktime(&wanted);
    std::tm shown{};
    std::tm noon_shown{};
    if (t == static_cast<std::time_t>(-1) || noon == static_cast<std::time_t>(-1) ||
        !local_calendar(t, &shown) || !local_calendar(noon, &noon_shown))
      continue;
    if (shown.tm_hour != hour || shown.tm_min != minute || shown.tm_mday != noon_shown.tm_mday ||
        shown.tm_mon != noon_shown.tm_mon)
      continue;
    if (found == 1 && out[0] == t) continue;
    out[found++] = t;
  }
  return found;
}

}  // namespace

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
      std::fputs(help_text, stdout);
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
    if (arg == "--detach") {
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
    if (std::strcmp(positional[1], "now") == 0) {
      // shutdown(8)'s "now" has no counterpart: the library's shortest delay
      // is the nearest form.
      std::snprintf(why, sizeof why, "WHEN cannot be 'now': the soonest is %d (seconds)",
                    pmk::min_delay_s);
    } else {
      std::snprintf(why, sizeof why, "%s, not '%s'", when_forms, positional[1]);
    }
    return refuse(why);
  }
  parsed.what = command::arm;
  return parsed;
}

bool parse_when(const char *text, when_spec *when) {
  when_spec parsed;
  if (parse_time_of_day(text, &parsed.hour, &parsed.minute)) {
    parsed.time_of_day = true;
  } else if (!parse_whole_seconds(text, &parsed.seconds) &&
             !parse_minutes_from_now(text, &parsed.seconds) &&
             !parse_duration(text, &parsed.seconds)) {
    return false;
  }
  *when = parsed;
  return true;
}

bool seconds_until(const when_spec &when, std::time_t now, int *seconds) {
  if (!when.time_of_day) {
    *seconds = when.seconds;
    return true;
  }
  std::tm today{};
  if (!local_calendar(now, &today)) return false;
  // A day on which the clock jumps over the time has none; the day after
  // then has it.
  for (int day_offset = 0; day_offset <= 2; ++day_offset) {
    std::time_t candidates[2];
    const int found = times_on_day(today, day_offset, when.hour, when.minute, candidates);
    std::time_t best = 0;
    bool have = false;
    for (int k = 0; k < found; ++k) {
      if (candidates[k] - now >= pmk::min_delay_s && (!have || candidates[k] < best)) {
        best = candidates[k];
        have = true;
      }
    }
    if (have) {
      *seconds = static_cast<int>(best - now);
      return true;
    }
  }
  return false;
}

std::time_t wall_clock_now() {
  // Read once: the test clock starts where the variable says and runs on
  // with the monotonic clock, as the real one would.
  static const auto started = std::chrono::steady_clock::now();
  static const long long test_now = [] {
    const char *value = std::getenv("PMKCTL_TEST_NOW");
    if (value == nullptr || *value < '0' || *value > '9') return -1LL;
    char *end = nullptr;
    const long long parsed = std::strtoll(value, &end, 10);
    return *end == '\0' && parsed != LLONG_MAX ? parsed : -1LL;
  }();
  if (test_now < 0) return std::time(nullptr);
  const auto ran = std::chrono::steady_clock::now() - started;
  return static_cast<std::time_t>(test_now +
                                  std::chrono::duration_cast<std::chrono::seconds>(ran).count());
}

void format_duration(int seconds, char *text, std::size_t size) {
  std::snprintf(text, size, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

void format_clock_time(std::time_t due, std::time_t now, char *text, std::size_t size) {
  std::tm at{};
  std::tm today{};
  if (!local_calendar(due, &at) || !local_calendar(now, &today)) {
    std::snprintf(text, size, "?");
    return;
  }
  char clock[16];
  if (at.tm_sec != 0) {
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", at.tm_hour, at.tm_min, at.tm_sec);
  } else {
    std::snprintf(clock, sizeof clock, "%02d:%02d", at.tm_hour, at.tm_min);
  }
  std::tm tomorrow = today;
  tomorrow.tm_mday += 1;
  tomorrow.tm_hour = 12;
  tomorrow.tm_isdst = -1;
  std::tm tomorrow_shown{};
  const std::time_t tomorrow_noon = std::mktime(&tomorrow);
  const bool is_today = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  const bool is_tomorrow = tomorrow_noon != static_cast<std::time_t>(-1) &&
                           local_calendar(tomorrow_noon, &tomorrow_shown) &&
                           at.tm_year == tomorrow_shown.tm_year &&
                           at.tm_yday == tomorrow_shown.tm_yday;
  if (is_today) {
    std::snprintf(text, size, "%s", clock);
  } else if (is_tomorrow) {
    std::snprintf(text, size, "%s tomorrow", clock);
  } else {
    std::snprintf(text, size, "%s on %04d-%02d-%02d", clock, at.tm_year + 1900, at.tm_mon + 1,
                  at.tm_mday);
  }
}

}  // namespace pmkctl
