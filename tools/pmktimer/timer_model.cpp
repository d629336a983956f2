#include "timer_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "pmk_rules.h"
#include "common/when.h"

namespace pmktimer {

namespace {

std::string duration_text(int seconds) {
  char text[32];
  pmk::tools::format_duration(seconds, text, sizeof text);
  return text;
}

bool local_calendar(std::time_t when, std::tm *out) {
#ifdef _WIN32
  return localtime_s(out, &when) == 0;
#else
  return localtime_r(&when, out) != nullptr;
#endif
}

// pmkctl's "23:15", "00:15 tomorrow", "09:00 on 2027-01-05", with the time
// of day in the user's format.
std::string clock_text(std::time_t due, std::time_t now) {
  std::tm at{};
  std::tm today{};
  if (!local_calendar(due, &at) || !local_calendar(now, &today)) return "?";
  const std::string clock = pmktimer::time_of_day(at);
  std::tm tomorrow = today;
  tomorrow.tm_mday += 1;
  tomorrow.tm_hour = 12;
  tomorrow.tm_isdst = -1;
  std::tm tomorrow_shown{};
  const std::time_t tomorrow_noon = std::mktime(&tomorrow);
  if (at.tm_year == today.tm_year && at.tm_yday == today.tm_yday) return clock;
  if (tomorrow_noon != static_cast<std::time_t>(-1) && local_calendar(tomorrow_noon, &tomorrow_shown) &&
      at.tm_year == tomorrow_shown.tm_year && at.tm_yday == tomorrow_shown.tm_yday)
    return fill(tr("%s tomorrow"), {clock});
  char date[40];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday);
  return fill(tr("%s on %s"), {clock, date});
}

// Whose the pending action is, when another process armed it.
std::string armed_by(const pending_shown &p) {
  if (!p.at_logind) return fill(tr(", armed by process %s"), {std::to_string(p.pid)});
  if (p.owner_uid < 0) return tr(", at logind, whose is not known");
  if (p.yours) return tr(", at logind, yours");
  return fill(tr(", at logind, scheduled by uid %s"), {std::to_string(p.owner_uid)});
}

// Each action's word and its title; logind's own types too, as another
// process may have scheduled them there.
struct action_name {
  std::string_view word;
  const char *title;
};
constexpr action_name action_names[] = {
    {"shutdown", mark("Shutdown")}, {"restart", mark("Restart")},
    {"sleep", mark("Sleep")},       {"hibernate", mark("Hibernate")},
    {"lock", mark("Lock")},         {"halt", mark("Halt")},
};

void reset_warnings(timer_state &state) {
  const int left = state.pending.remaining_s;
  state.warn.first_given = left <= state.warn.warn_s;
  state.warn.last_given = left <= last_minute_s;
}

bool same_entry(const pending_shown &p, const pmk::tools::pending_entry &e) {
  if (p.at_logind) return e.mechanism != nullptr && e.pid == 0;
  return e.mechanism == nullptr && e.pid == p.pid;
}

}  // namespace

when_reading read_when(const char *text, std::time_t now) {
  when_reading reading;
  pmk::tools::when_spec when;
  if (!pmk::tools::parse_when(text, &when)) {
    char why[320];
    pmk::tools::describe_refused_when(text, why, sizeof why);
    // pmkctl's words, which stay English, after what happened.
    reading.refusal = in_own_words("This time is not understood: %s", why);
    return reading;
  }
  if (!pmk::tools::seconds_until(when, now, &reading.seconds)) {
    reading.refusal = tr("the local time cannot be read");
    return reading;
  }
  reading.ok = true;
  return reading;
}

std::string preset_label(const preset &p) {
  const std::string count = std::to_string(p.count);
  if (p.hours) return fill(tr_n("%d h", "%d h", static_cast<unsigned long>(p.count)), {count});
  return fill(tr_n("%d min", "%d min", static_cast<unsigned long>(p.count)), {count});
}

std::string action_title(std::string_view word) {
  for (const action_name &name : action_names)
    if (name.word == word) return tr(name.title);
  std::string title(word);
  if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  return title;
}

void armed(timer_state &state, std::string_view action, int seconds, std::time_t now) {
  // `action` may be the pending action's own word, which the reset empties.
  std::string word(action);
  pending_shown &p = state.pending;
  p = pending_shown{};
  p.from = source::own;
  p.action = std::move(word);
  p.total_s = seconds;
  p.remaining_s = seconds;
  p.due = now + seconds;
  state.was_due.clear();
  reset_warnings(state);
}

bool adopt_other(timer_state &state, const std::vector<pmk::tools::pending_entry> &entries,
                 std::time_t now) {
  if (entries.empty()) return false;
  const pmk::tools::pending_entry &first = entries.front();
  pending_shown &p = state.pending;
  p = pending_shown{};
  p.from = source::other;
  p.action = first.action;
  p.total_s = first.remaining_s;
  p.remaining_s = first.remaining_s;
  p.due = now + first.remaining_s;
  p.pid = first.pid;
  p.at_logind = first.mechanism != nullptr;
  p.owner_uid = first.uid;
  p.yours = first.yours;
  state.was_due.clear();
  reset_warnings(state);
  return true;
}

void read_remaining(timer_state &state, bool still_pending, int remaining_s) {
  if (!is_pending(state)) return;
  if (!still_pending) {
    forget(state);
    return;
  }
  state.pending.remaining_s = std::max(remaining_s, 0);
  if (state.pending.remaining_s == 0) {
    // Due: the action has been handed to the system, and there is nothing
    // left to count down or cancel.
    const std::string said = countdown_line(state, state.pending.due);
    forget(state);
    state.was_due = said;
  }
}

void read_other(timer_state &state, const std::vector<pmk::tools::pending_entry> &entries) {
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto &e) {
    return same_entry(state.pending, e);
  });
  if (found == entries.end()) {
    forget(state);
  } else {
    read_remaining(state, true, found->remaining_s);
  }
}

void forget(timer_state &state) {
  state.pending = pending_shown{};
  state.was_due.clear();
}

std::string countdown_line(const timer_state &state, std::time_t now) {
  const pending_shown &p = state.pending;
  if (p.from == source::none) return state.was_due.empty() ? tr("Nothing pending") : state.was_due;
  const std::string action = action_title(p.action);
  const std::string at = clock_text(p.due, now);
  // TRANSLATORS: "Restart in 0:29:59 (at 23:15)": the action, the time left, the time of day.
  std::string text = p.remaining_s > 0
                         ? fill(tr("%s in %s (at %s)"), {action, duration_text(p.remaining_s), at})
                         : fill(tr("%s was due at %s"), {action, at});
  if (p.from == source::other) text += armed_by(p);
  if (state.dry_run && p.from == source::own) text += tr(", dry run: nothing armed");
  return text;
}

double progress(const timer_state &state) {
  const pending_shown &p = state.pending;
  if (p.from == source::none || p.total_s <= 0) return 0.0;
  const int done = p.total_s - std::clamp(p.remaining_s, 0, p.total_s);
  return static_cast<double>(done) / p.total_s;
}

warning warning_due(timer_state &state) {
  const int left = state.pending.remaining_s;
  warnings &w = state.warn;
  if (!is_pending(state) || left <= 0) return warning::none;
  if (!w.last_given && left <= last_minute_s) {
    w.last_given = true;
    if (w.warn_s >= last_minute_s) w.first_given = true;
    return warning::last;
  }
  if (!w.first_given && left <= w.warn_s) {
    w.first_given = true;
    return warning::first;
  }
  return warning::none;
}

std::string warning_text(const timer_state &state) {
  // TRANSLATORS: a warning: "Restart in 0:05:00".
  return fill(tr("%s in %s"),
              {action_title(state.pending.action), duration_text(state.pending.remaining_s)});
}

std::string cancel_refusal(const timer_state &state, bool is_root) {
  const pending_shown &p = state.pending;
  if (p.from != source::other || !p.at_logind || p.yours || is_root) return {};
  const std::string action = p.action;
  if (p.owner_uid < 0)
    return fill(tr("logind has a %s scheduled, and whose it is cannot be told; left alone"),
                {action});
  return fill(tr("logind's %s is scheduled by uid %s, not by you; left alone"),
              {action, std::to_string(p.owner_uid)});
}

std::string abort_trouble(const pmk::tools::abort_report &report) {
  using kind = pmk::tools::abort_step::kind;
  std::string library;
  // The reasons are pmkctl's and the library's, in English.
  for (const pmk::tools::abort_step &step : report.steps) {
    const std::string &action = step.entry.action;
    switch (step.what) {
      case kind::cannot_look:
        return in_own_words("Nothing could be looked for: %s", step.why);
      case kind::not_ended:
      case kind::still_pending:
      case kind::not_cancelled:
        return step.entry.pid != 0
                   ? fill(tr("cannot end %s, pid %s: %s"),
                          {action, std::to_string(step.entry.pid), step.why})
                   : fill(tr("cannot end %s at logind: %s"), {action, step.why});
      case kind::left_alone:
        return fill(tr("logind's %s is not yours; left alone"), {action});
      case kind::library:
        if (!step.why.empty()) library = in_own_words("Cancelled, with a warning: %s", step.why);
        break;
      default:
        break;
    }
  }
  return library;
}

}  // namespace pmktimer
