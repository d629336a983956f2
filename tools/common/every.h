// Recurring entries ("every weekday at 22:00, lock"): what one is, how it is
// read from the words a person types, and the texts the system's own
// scheduler takes (systemd's timer and service units, Task Scheduler's task
// XML). Pure functions only: no clock, no files, no system; scheduler.h does
// the system part, for pmkctl and pmktimer alike.
#ifndef PMK_TOOLS_EVERY_H
#define PMK_TOOLS_EVERY_H

#include <cstddef>
#include <string>
#include <string_view>

namespace pmk::tools {

// Days of the week as bits, Monday the lowest.
enum : unsigned {
  day_mon = 1u << 0,
  day_tue = 1u << 1,
  day_wed = 1u << 2,
  day_thu = 1u << 3,
  day_fri = 1u << 4,
  day_sat = 1u << 5,
  day_sun = 1u << 6,
  days_weekdays = day_mon | day_tue | day_wed | day_thu | day_fri,
  days_weekends = day_sat | day_sun,
  days_daily = days_weekdays | days_weekends,
};

inline constexpr int default_notice_s = 300;
inline constexpr std::size_t max_entry_name = 64;

// One entry: the action takes place at hour:minute on each of `days`; it is
// armed `notice_s` before.
struct every_entry {
  std::string name;
  unsigned days = days_daily;
  int hour = 0;
  int minute = 0;
  std::string action;
  int notice_s = default_notice_s;
  bool dry_run = false;
};

// When the scheduler must start pmkctl: the action's time less the notice,
// on the days that falls on (a notice that crosses midnight moves every day
// back by one).
struct trigger_time {
  unsigned days = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

trigger_time trigger_of(const every_entry &entry);

// DAYS as typed: "daily", "weekdays", "weekends" or a comma list of
// "mon".."sun". False for anything else (and for a day named twice).
bool parse_days(std::string_view text, unsigned *days);

// DAYS as the listing and the default name write it: the word for daily,
// weekdays and weekends, else the comma list ("mon,wed").
std::string days_text(unsigned days);

// A name is a plain word: 1..64 ASCII letters, digits, '-' and '_', starting
// with a letter or digit, and not "all" (which --remove reserves).
bool name_is_plain_word(std::string_view name);

// The name made from what the entry does: "shutdown-2330-daily",
// "restart-0400-sun", "lock-2200-mon-wed".
std::string default_entry_name(const every_entry &entry);

// The notice as a duration for a person: "5m", "90s", "1h30m".
std::string notice_text(int seconds);

// Reads `pmkctl every`'s words (DAYS, TIME, ACTION and the values of
// --notice and --name, each null when not given) into `entry`; on a refusal
// false, with why in `why` as one line for a person.
bool read_every_words(const char *days, const char *time, const char *action, const char *notice,
                      const char *name, every_entry *entry, char *why, std::size_t size);

// The entry as one line of words, which the scheduler's texts carry so that
// a listing can read back what was asked ("days=mon,wed time=23:30
// action=shutdown notice=300 dry-run=1"), and its reader (which takes the
// name from the scheduler, not from the line).
std::string entry_descriptor(const every_entry &entry);
bool parse_entry_descriptor(std::string_view line, every_entry *entry);

// systemd: the OnCalendar= value ("Mon,Tue *-*-* 23:57:00"), pmkctl's path
// quoted as one word of ExecStart=, and the two units' texts.
std::string on_calendar_value(const trigger_time &trigger);
std::string systemd_quoted_word(std::string_view word);
std::string systemd_timer_unit(const every_entry &entry);
std::string systemd_service_unit(const every_entry &entry, std::string_view pmkctl_path);
// The descriptor that a timer unit's text carries; false when it carries none.
bool entry_from_timer_unit(std::string_view unit_text, every_entry *entry);

// "--detach ACTION NOTICE", what an entry runs pmkctl with.
std::string task_arguments(const every_entry &entry);
// Task Scheduler 2.0: the task's XML, in UTF-8 (the caller widens it), with
// a CalendarTrigger starting on `start_date` ("2027-01-04") and an Exec
// action of pmkctl at `pmkctl_path` with those arguments (--dry-run first
// for a dry run).
std::string task_xml(const every_entry &entry, std::string_view pmkctl_path,
                     std::string_view start_date);
std::string xml_escaped(std::string_view text);
// The task's Description ("pmkclock: " and the descriptor), and its reader.
std::string task_description(const every_entry &entry);
bool entry_from_task_description(std::string_view description, every_entry *entry);

// The scheduler's names for an entry: systemd's unit names
// ("pmkclock-NAME.timer") and Task Scheduler's folder.
std::string systemd_unit_name(std::string_view entry_name, std::string_view suffix);
inline constexpr const char *task_folder = "\\pmkclock";

}  // namespace pmk::tools

#endif  // PMK_TOOLS_EVERY_H
