// Recurring entries: the words, the trigger time and the schedulers' texts.
#include "common/every.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/when.h"
#include "pmk_rules.h"

namespace pmk::tools {

namespace {

constexpr const char *day_words[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// systemd's and Task Scheduler's names for the same days.
constexpr const char *systemd_day_words[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char *task_day_elements[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};

constexpr int seconds_a_day = 86400;

// Every day one back: Monday's bit goes to Sunday.
unsigned days_a_day_earlier(unsigned days) {
  return ((days >> 1) | ((days & day_mon) << 6)) & days_daily;
}

int day_index(std::string_view word) {
  for (int i = 0; i < 7; ++i)
    if (word == day_words[i]) return i;
  return -1;
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string printed(const char *format, ...) {
  char text[256];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  return text;
}

constexpr const char *days_forms =
    "DAYS must be daily, weekdays, weekends or a comma list of mon, tue, wed, thu, fri, sat and "
    "sun";
constexpr const char *task_description_prefix = "pmkclock: ";

// The value of `key=` among the blank-separated words of `line`.
std::string_view word_value(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view word = line.substr(at, end - at);
    if (word.size() > key.size() && word.starts_with(key) && word[key.size()] == '=')
      return word.substr(key.size() + 1);
    at = end + 1;
  }
  return {};
}

}  // namespace

trigger_time trigger_of(const every_entry &entry) {
  int second_of_day = entry.hour * 3600 + entry.minute * 60 - entry.notice_s;
  unsigned days = entry.days & days_daily;
  // The notice is at most a day, so the trigger is at most a day earlier.
  while (second_of_day < 0) {
    second_of_day += seconds_a_day;
    days = days_a_day_earlier(days);
  }
  return {days, second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60};
}

bool parse_days(std::string_view text, unsigned *days) {
  if (text == "daily") {
    *days = days_daily;
  } else if (text == "weekdays") {
    *days = days_weekdays;
  } else if (text == "weekends") {
    *days = days_weekends;
  } else {
    unsigned found = 0;
    std::size_t at = 0;
    while (true) {
      std::size_t end = text.find(',', at);
      if (end == std::string_view::npos) end = text.size();
      const int index = day_index(text.substr(at, end - at));
      if (index < 0 || (found & (1u << index)) != 0) return false;
      found |= 1u << index;
      if (end == text.size()) break;
      at = end + 1;
    }
    *days = found;
  }
  return true;
}

std::string days_text(unsigned days) {
  days &= days_daily;
  if (days == days_daily) return "daily";
  if (days == days_weekdays) return "weekdays";
  if (days == days_weekends) return "weekends";
  std::string text;
  for (int i = 0; i < 7; ++i) {
    if ((days & (1u << i)) == 0) continue;
    if (!text.empty()) text += ',';
    text += day_words[i];
  }
  return text;
}

bool name_is_plain_word(std::string_view name) {
  if (name.empty() || name.size() > max_entry_name || name == "all") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && (i == 0 || (c != '-' && c != '_'))) return false;
  }
  return true;
}

std::string default_entry_name(const every_entry &entry) {
  std::string days = days_text(entry.days);
  for (char &c : days)
    if (c == ',') c = '-';
  return printed("%s-%02d%02d-%s", entry.action.c_str(), entry.hour, entry.minute, days.c_str());
}

std::string notice_text(int seconds) {
  std::string text;
  if (seconds >= 3600) text += printed("%dh", seconds / 3600);
  if (seconds / 60 % 60 != 0) text += printed("%dm", seconds / 60 % 60);
  if (seconds % 60 != 0 || text.empty()) text += printed("%ds", seconds % 60);
  return text;
}

bool read_every_words(const char *days, const char *time, const char *action, const char *notice,
                      const char *name, every_entry *entry, char *why, std::size_t size) {
  every_entry read;
  if (days != nullptr && !parse_days(days, &read.days)) {
    std::snprintf(why, size, "%s, not '%s'", days_forms, days);
    return false;
  }
  when_spec at;
  if (time == nullptr || !parse_when(time, &at) || !at.time_of_day) {
    std::snprintf(why, size, "the time must be HH:MM on the local clock (23:30), not '%s'",
                  time == nullptr ? "" : time);
    return false;
  }
  read.hour = at.hour;
  read.minute = at.minute;
  if (action == nullptr || !pmk::is_action_word(action)) {
    std::snprintf(why, size, "ACTION must be shutdown, restart, sleep, hibernate or lock, not '%s'",
                  action == nullptr ? "" : action);
    return false;
  }
  read.action = action;
  if (notice != nullptr) {
    when_spec delay;
    if (!parse_when(notice, &delay) || delay.time_of_day || !pmk::delay_in_range(delay.seconds)) {
      std::snprintf(why, size,
                    "--notice must come to %d seconds up to 24 hours (90s, 10m, 1h), not '%s'",
                    pmk::min_delay_s, notice);
      return false;
    }
    read.notice_s = delay.seconds;
  }
  if (name != nullptr) {
    if (!name_is_plain_word(name)) {
      std::snprintf(why, size,
                    "--name must be a plain word of up to %d letters, digits, - and _ "
                    "(not 'all'), not '%s'",
                    static_cast<int>(max_entry_name), name);
      return false;
    }
    read.name = name;
  } else {
    read.name = default_entry_name(read);
  }
  *entry = read;
  return true;
}

std::string entry_descriptor(const every_entry &entry) {
  return printed("days=%s time=%02d:%02d action=%s notice=%d%s", days_text(entry.days).c_str(),
                 entry.hour, entry.minute, entry.action.c_str(), entry.notice_s,
                 entry.dry_run ? " dry-run=1" : "");
}

bool parse_entry_descriptor(std::string_view line, every_entry *entry) {
  every_entry read;
  const std::string days(word_value(line, "days"));
  const std::string time(word_value(line, "time"));
  const std::string action(word_value(line, "action"));
  const std::string notice(word_value(line, "notice"));
  char why[320];
  // The words go through the very checks that pmkctl every makes, so an
  // edited unit or task cannot list what could not be made. The notice is
  // written as whole seconds, which --notice reads too; the name is the
  // scheduler's, so a stand-in passes the name check.
  if (!read_every_words(days.c_str(), time.c_str(), action.c_str(), notice.c_str(), "name", &read,
                        why, sizeof why))
    return false;
  read.name = entry->name;
  read.dry_run = word_value(line, "dry-run") == "1";
  *entry = read;
  return true;
}

std::string on_calendar_value(const trigger_time &trigger) {
  std::string days;
  if ((trigger.days & days_daily) != days_daily) {
    for (int i = 0; i < 7; ++i) {
      if ((trigger.days & (1u << i)) == 0) continue;
      if (!days.empty()) days += ',';
      days += systemd_day_words[i];
    }
    days += ' ';
  }
  return days + printed("*-*-* %02d:%02d:%02d", trigger.hour, trigger.minute, trigger.second);
}

// One word in double quotes, as systemd.syntax reads it: backslash and quote
// escaped, control characters as \xNN, and % and $ doubled, since ExecStart=
// expands specifiers and variables even inside quotes.
std::string systemd_quoted_word(std::string_view word) {
  std::string quoted = "\"";
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%' || c == '$') {
      quoted += c;
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += printed("\\x%02x", byte);
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string systemd_unit_name(std::string_view entry_name, std::string_view suffix) {
  return "pmkclock-" + std::string(entry_name) + std::string(suffix);
}

std::string systemd_timer_unit(const every_entry &entry) {
  const std::string descriptor = entry_descriptor(entry);
  const std::string days = days_text(entry.days);
  return printed("[Unit]\nDescription=pmkclock: %s at %02d:%02d %s\n", entry.action.c_str(),
                 entry.hour, entry.minute, days.c_str()) +
         "X-Pmkclock-Entry=" + descriptor + "\n\n" +
         "[Timer]\n"
         "OnCalendar=" +
         on_calendar_value(trigger_of(entry)) +
         "\n"
         // A night missed while the machine was off must not act the next
         // morning; and pmkctl counts the notice from when it starts, so
         // the timer must not be late by systemd's default minute.
         "Persistent=false\n"
         "AccuracySec=1s\n"
         "Unit=" +
         systemd_unit_name(entry.name, ".service") +
         "\n\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

std::string systemd_service_unit(const every_entry &entry, std::string_view pmkctl_path) {
  return printed("[Unit]\nDescription=pmkclock: %s at %02d:%02d %s\n\n", entry.action.c_str(),
                 entry.hour, entry.minute, days_text(entry.days).c_str()) +
         "[Service]\n"
         "Type=oneshot\n" +
         (entry.dry_run ? std::string("Environment=") + pmk::dry_run_variable + "=1\n" : "") +
         "ExecStart=" + systemd_quoted_word(pmkctl_path) + " " + task_arguments(entry) + "\n";
}

bool entry_from_timer_unit(std::string_view unit_text, every_entry *entry) {
  constexpr std::string_view key = "X-Pmkclock-Entry=";
  std::size_t at = 0;
  while (at < unit_text.size()) {
    std::size_t end = unit_text.find('\n', at);
    if (end == std::string_view::npos) end = unit_text.size();
    const std::string_view line = unit_text.substr(at, end - at);
    if (line.starts_with(key)) return parse_entry_descriptor(line.substr(key.size()), entry);
    at = end + 1;
  }
  return false;
}

std::string task_arguments(const every_entry &entry) {
  return printed("--detach %s %d", entry.action.c_str(), entry.notice_s);
}

std::string xml_escaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string task_description(const every_entry &entry) {
  return task_description_prefix + entry_descriptor(entry);
}

bool entry_from_task_description(std::string_view description, every_entry *entry) {
  if (!description.starts_with(task_description_prefix)) return false;
  return parse_entry_descriptor(description.substr(std::strlen(task_description_prefix)), entry);
}

std::string task_xml(const every_entry &entry, std::string_view pmkctl_path,
                     std::string_view start_date) {
  const trigger_time trigger = trigger_of(entry);
  std::string schedule;
  if (trigger.days == days_daily) {
    schedule = "<ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>";
  } else {
    schedule = "<ScheduleByWeek><DaysOfWeek>";
    for (int i = 0; i < 7; ++i)
      if ((trigger.days & (1u << i)) != 0) schedule += printed("<%s />", task_day_elements[i]);
    schedule += "</DaysOfWeek><WeeksInterval>1</WeeksInterval></ScheduleByWeek>";
  }
  // A systemd service carries PMK_DRY_RUN; a task's action carries no
  // environment, so there pmkctl is told on its command line.
  std::string arguments = task_arguments(entry);
  if (entry.dry_run) arguments = "--dry-run " + arguments;
  return "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
         "<RegistrationInfo><Description>" +
         xml_escaped(task_description(entry)) +
         "</Description></RegistrationInfo>"
         "<Triggers><CalendarTrigger><StartBoundary>" +
         xml_escaped(start_date) +
         printed("T%02d:%02d:%02d", trigger.hour, trigger.minute, trigger.second) +
         "</StartBoundary><Enabled>true</Enabled>" + schedule +
         "</CalendarTrigger></Triggers>"
         // The user's own desktop: a lock, a sleep and the countdown's
         // warnings need it, so the task runs only while the user is logged on.
         "<Principals><Principal id=\"Author\"><LogonType>InteractiveToken</LogonType>"
         "<RunLevel>LeastPrivilege</RunLevel></Principal></Principals>"
         // A run missed while the machine was off or the user away is not
         // made up later.
         "<Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
         "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
         "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
         "<StartWhenAvailable>false</StartWhenAvailable>"
         "<ExecutionTimeLimit>PT10M</ExecutionTimeLimit><Enabled>true</Enabled></Settings>"
         "<Actions Context=\"Author\"><Exec><Command>" +
         xml_escaped(pmkctl_path) + "</Command><Arguments>" + xml_escaped(arguments) +
         "</Arguments></Exec></Actions></Task>";
}

}  // namespace pmk::tools
