// WHEN and the texts that show a time to a person, as pmkctl and pmktimer
// both read and write them.
#include "common/when.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include <time.h>

#include "pmk_rules.h"

namespace pmk::tools {

namespace {

// `t` on the local calendar, in the zone that TZ or the system selects.
bool local_calendar(std::time_t t, std::tm *out) {
#if defined(_WIN32)
  // The C runtime reads TZ, when set, only in _tzset.
  static const bool zone_read = (_tzset(), true);
  return zone_read && localtime_s(out, &t) == 0;
#else
  // localtime_r need not look at TZ by itself.
  static const bool zone_read = (tzset(), true);
  return zone_read && localtime_r(&t, out) != nullptr;
#endif
}

constexpr const char *when_forms =
    "WHEN must be whole seconds (600), minutes after a plus (+10), hours, minutes and "
    "seconds in that order (90s, 10m, 1h30m, 1h5m10s) or a time of day HH:MM (23:30)";

// A number standing alone: digits only, no sign or blank, and no leading
// zero but in "0" itself. "0130" is refused rather than taken for 130
// seconds, since at(1) reads it as the time of day 01:30.
bool read_plain_number(const char *text, long long *value) {
  if (text[0] == '0' && text[1] != '\0') return false;
  return read_decimal(text, value) && *text == '\0';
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
bool parse_unit_duration(const char *text, int *seconds) {
  constexpr struct {
    char unit;
    long long seconds;
  } units[] = {{'h', 3600}, {'m', 60}, {'s', 1}};
  long long total = 0;
  std::size_t next_unit = 0;
  while (*text != '\0') {
    long long value = 0;
    if (!read_decimal(text, &value)) return false;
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
  if (!read_decimal(text, &h) || text - start > 2 || *text != ':') return false;
  start = ++text;
  if (!read_decimal(text, &m) || text - start != 2 || *text != '\0') return false;
  if (h > 23 || m > 59) return false;
  *hour = static_cast<int>(h);
  *minute = static_cast<int>(m);
  return true;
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

bool read_decimal(const char *&text, long long *value) {
  if (*text < '0' || *text > '9') return false;
  long long n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    n = n * 10 + (*text - '0');
    if (n > INT_MAX) return false;
  }
  *value = n;
  return true;
}

bool parse_duration(const char *text, int *seconds) { return parse_unit_duration(text, seconds); }

const char *when_forms_text() { return when_forms; }

void describe_refused_when(const char *text, char *why, std::size_t size) {
  if (std::strcmp(text, "now") == 0) {
    // shutdown(8)'s "now" has no counterpart: the library's shortest delay
    // is the nearest form.
    std::snprintf(why, size, "WHEN cannot be 'now': the soonest is %d (seconds)",
                  pmk::min_delay_s);
  } else {
    std::snprintf(why, size, "%s, not '%s'", when_forms, text);
  }
}

bool parse_when(const char *text, when_spec *when) {
  when_spec parsed;
  if (parse_time_of_day(text, &parsed.hour, &parsed.minute)) {
    parsed.time_of_day = true;
  } else if (!parse_whole_seconds(text, &parsed.seconds) &&
             !parse_minutes_from_now(text, &parsed.seconds) &&
             !parse_unit_duration(text, &parsed.seconds)) {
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

due_day day_of(std::time_t due, std::time_t now, std::tm *at) {
  std::tm today{};
  if (!local_calendar(due, at) || !local_calendar(now, &today)) return due_day::unknown;
  if (at->tm_year == today.tm_year && at->tm_yday == today.tm_yday) return due_day::today;
  // Noon of the next day, which every zone has, even on a day that a
  // change of clocks makes 23 or 25 hours long.
  std::tm tomorrow = today;
  tomorrow.tm_mday += 1;
  tomorrow.tm_hour = 12;
  tomorrow.tm_isdst = -1;
  std::tm tomorrow_shown{};
  const std::time_t tomorrow_noon = std::mktime(&tomorrow);
  if (tomorrow_noon != static_cast<std::time_t>(-1) && local_calendar(tomorrow_noon, &tomorrow_shown) &&
      at->tm_year == tomorrow_shown.tm_year && at->tm_yday == tomorrow_shown.tm_yday)
    return due_day::tomorrow;
  return due_day::later;
}

void format_clock_time(std::time_t due, std::time_t now, char *text, std::size_t size) {
  std::tm at{};
  const due_day day = day_of(due, now, &at);
  if (day == due_day::unknown) {
    std::snprintf(text, size, "?");
    return;
  }
  char clock[16];
  if (at.tm_sec != 0) {
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", at.tm_hour, at.tm_min, at.tm_sec);
  } else {
    std::snprintf(clock, sizeof clock, "%02d:%02d", at.tm_hour, at.tm_min);
  }
  if (day == due_day::today) {
    std::snprintf(text, size, "%s", clock);
  } else if (day == due_day::tomorrow) {
    std::snprintf(text, size, "%s tomorrow", clock);
  } else {
    std::snprintf(text, size, "%s on %04d-%02d-%02d", clock, at.tm_year + 1900, at.tm_mon + 1,
                  at.tm_mday);
  }
}

int adjusted_delay(int remaining_s, int delta_s) {
  if (delta_s >= 0) return std::min(remaining_s + delta_s, pmk::max_delay_s);
  if (remaining_s <= pmk::min_delay_s) return remaining_s;
  return std::max(remaining_s + delta_s, pmk::min_delay_s);
}

}  // namespace pmk::tools
