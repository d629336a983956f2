// The Repeat choice's entries and texts. Each text a person reads is one
// whole sentence in one literal, numbers through printf directives, so that
// it can be translated as a whole.
#include "repeat_model.h"

#include <cstdio>

#include "common/when.h"

namespace pmktimer {

using namespace pmk::tools;

repeat_request read_repeat(repeat choice, unsigned chosen_days, std::string_view action,
                           const char *when, bool dry_run) {
  repeat_request request;
  char text[320];
  when_spec at;
  if (!parse_when(when, &at) || !at.time_of_day) {
    std::snprintf(text, sizeof text,
                  "With a repeat, WHEN must be a time of day such as 23:30, not '%s'.", when);
    request.refusal = text;
    return request;
  }
  unsigned days = days_daily;
  switch (choice) {
    case repeat::never:
    case repeat::daily: days = days_daily; break;
    case repeat::weekdays: days = days_weekdays; break;
    case repeat::weekends: days = days_weekends; break;
    case repeat::chosen_days: days = chosen_days & days_daily; break;
  }
  if (days == 0) {
    request.refusal = "Choose at least one day to repeat on.";
    return request;
  }
  const std::string action_word(action);
  const std::string days_word = days_text(days);
  char why[320];
  if (!read_every_words(days_word.c_str(), when, action_word.c_str(), nullptr, nullptr,
                        &request.entry, why, sizeof why)) {
    request.refusal = entry_not_made_text(why);
    return request;
  }
  request.entry.dry_run = dry_run;
  request.ok = true;
  return request;
}

std::string entry_made_text(const every_entry &entry) {
  char text[320];
  if (entry.dry_run) {
    std::snprintf(text, sizeof text,
                  "Made the entry %s: %s at %02d:%02d (%s), armed %s before, as a dry run.",
                  entry.name.c_str(), entry.action.c_str(), entry.hour, entry.minute,
                  days_text(entry.days).c_str(), notice_text(entry.notice_s).c_str());
  } else {
    std::snprintf(text, sizeof text, "Made the entry %s: %s at %02d:%02d (%s), armed %s before.",
                  entry.name.c_str(), entry.action.c_str(), entry.hour, entry.minute,
                  days_text(entry.days).c_str(), notice_text(entry.notice_s).c_str());
  }
  return text;
}

std::string entry_not_made_text(const std::string &reason) {
  char text[512];
  std::snprintf(text, sizeof text, "The entry could not be made: %s.", reason.c_str());
  return text;
}

std::string entry_not_removed_text(const std::string &reason) {
  char text[512];
  std::snprintf(text, sizeof text, "The entry could not be removed: %s.", reason.c_str());
  return text;
}

std::string entries_not_listed_text(const std::string &reason) {
  char text[512];
  std::snprintf(text, sizeof text, "The entries could not be listed: %s.", reason.c_str());
  return text;
}

std::string entry_removed_text(const std::string &name) {
  char text[160];
  std::snprintf(text, sizeof text, "Removed the entry %s.", name.c_str());
  return text;
}

std::string entry_line(const scheduled_entry &item, std::time_t now) {
  const every_entry &e = item.entry;
  char next[64] = "";
  if (item.next_due != 0) format_clock_time(item.next_due, now, next, sizeof next);
  char text[320];
  if (item.next_due == 0 && e.dry_run) {
    std::snprintf(text, sizeof text, "%s: %s at %02d:%02d (%s), armed %s before, dry run",
                  e.name.c_str(), e.action.c_str(), e.hour, e.minute, days_text(e.days).c_str(),
                  notice_text(e.notice_s).c_str());
  } else if (item.next_due == 0) {
    std::snprintf(text, sizeof text, "%s: %s at %02d:%02d (%s), armed %s before", e.name.c_str(),
                  e.action.c_str(), e.hour, e.minute, days_text(e.days).c_str(),
                  notice_text(e.notice_s).c_str());
  } else if (e.dry_run) {
    std::snprintf(text, sizeof text, "%s: %s at %02d:%02d (%s), armed %s before, next %s, dry run",
                  e.name.c_str(), e.action.c_str(), e.hour, e.minute, days_text(e.days).c_str(),
                  notice_text(e.notice_s).c_str(), next);
  } else {
    std::snprintf(text, sizeof text, "%s: %s at %02d:%02d (%s), armed %s before, next %s",
                  e.name.c_str(), e.action.c_str(), e.hour, e.minute, days_text(e.days).c_str(),
                  notice_text(e.notice_s).c_str(), next);
  }
  return text;
}

std::string pmkctl_missing_text(const std::string &path) {
  char text[512];
  std::snprintf(text, sizeof text,
                "The entry could not be made: it runs pmkctl, and there is none at %s.",
                path.c_str());
  return text;
}

const char *choose_entry_text() { return "Choose an entry to remove."; }

}  // namespace pmktimer
