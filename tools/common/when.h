// The forms of WHEN and the texts that show a time to a person: one place,
// which pmkctl's command line and pmktimer's window both use, so that the
// two programs read and show times alike.
#ifndef PMK_TOOLS_WHEN_H
#define PMK_TOOLS_WHEN_H

#include <cstddef>
#include <ctime>

namespace pmk::tools {

// WHEN as written: a number of seconds (whole seconds or a duration), or a
// time of day that becomes seconds only when the action is armed.
struct when_spec {
  bool time_of_day = false;
  int seconds = 0;  // when not a time of day
  int hour = 0;     // when a time of day: 0..23
  int minute = 0;   // 0..59
};

// True when `text` is one of the forms of WHEN.
bool parse_when(const char *text, when_spec *when);

// True when `text` is a duration alone: hours, minutes and seconds in that
// order, each at most once ("90s", "10m", "1h30m").
bool parse_duration(const char *text, int *seconds);

// The forms of WHEN, as one sentence for a person ("WHEN must be ...").
const char *when_forms_text();

// Why `text` is not a WHEN, as one line for a person.
void describe_refused_when(const char *text, char *why, std::size_t size);

// Reads the decimal digits at `text` into `value` and moves `text` past
// them; false when there are none or they exceed INT_MAX.
bool read_decimal(const char *&text, long long *value);

// The delay in seconds from `now` that `when` asks for. A time of day is
// the next moment the local clock shows it at least the library's minimum
// delay from now. False only when the local calendar cannot be had.
bool seconds_until(const when_spec &when, std::time_t now, int *seconds);

// What + and - (or the windows' +5 min and -5 min) change a countdown by.
inline constexpr int step_s = 5 * 60;

// The delay that a step of `delta_s` (+step_s or -step_s) asks for with
// `remaining_s` left: within the library's bounds, and never more time for
// a minus. Equal to `remaining_s` when there is nothing to change.
int adjusted_delay(int remaining_s, int delta_s);

// The wall clock: the system's, or for tests a fixed start taken from
// PMKCTL_TEST_NOW (seconds since the epoch) that runs on from there.
std::time_t wall_clock_now();

// h:mm:ss, for a number of seconds from 0 to the library's maximum.
void format_duration(int seconds, char *text, std::size_t size);

// The day that `due` falls on, seen from `now` on the local calendar; `at`
// gets its local time (unknown: the local calendar cannot be had).
enum class due_day { unknown, today, tomorrow, later };
due_day day_of(std::time_t due, std::time_t now, std::tm *at);

// When `due` is on the local clock, as seen at `now`: "23:30", "23:30:17"
// when the seconds are not zero, with " tomorrow" (or the date, further off)
// when it is not today.
void format_clock_time(std::time_t due, std::time_t now, char *text, std::size_t size);

}  // namespace pmk::tools

#endif  // PMK_TOOLS_WHEN_H
