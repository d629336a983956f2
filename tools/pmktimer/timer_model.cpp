#include "timer_model.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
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

std::string clock_text(std::time_t due, std::time_t now) {
  char text[48];
  pmk::tools::format_clock_time(due, now, text, sizeof text);
  return text;
}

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

std::string formatted(const char *format, ...) {
  char text[512];
  std::va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return length < 0 ? std::string() : std::string(text);
}

when_reading read_when(const char *text, std::time_t now) {
  when_reading reading;
  pmk::tools::when_spec when;
  if (!pmk::tools::parse_when(text, &when)) {
    reading.refusal = formatted(
        "Type a delay such as 30m or 1h30m, or a time such as 23:30, not '%s'.", text);
    return reading;
  }
  if (!pmk::tools::seconds_until(when, now, &reading.seconds)) {
    reading.refusal = "The local time cannot be read here; type a delay such as 30m instead.";
    return reading;
  }
  // The library checks the range too, in its own words; a person is told
  // in the window's.
  if (reading.seconds < pmk::min_delay_s) {
    reading.refusal = formatted("Type a delay of at least %d seconds, not '%s'.",
                                pmk::min_delay_s, text);
    return reading;
  }
  if (reading.seconds > pmk::max_delay_s) {
    reading.refusal = formatted("Type a delay of at most %d hours, not '%s'.",
                                pmk::max_delay_s / 3600, text);
    return reading;
  }
  reading.ok = true;
  return reading;
}

std::string action_title(std::string_view word) {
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
  if (p.from == source::none) return state.was_due.empty() ? "Nothing pending" : state.was_due;
  const std::string title = action_title(p.action);
  const std::string at = clock_text(p.due, now);
  const std::string left = duration_text(p.remaining_s);
  const char *what = title.c_str();
  const bool due = p.remaining_s <= 0;
  if (p.from == source::own) {
    if (state.dry_run)
      return due ? formatted("%s was due at %s, dry run: nothing armed", what, at.c_str())
                 : formatted("%s in %s (at %s), dry run: nothing armed", what, left.c_str(),
                             at.c_str());
    return due ? formatted("%s was due at %s", what, at.c_str())
               : formatted("%s in %s (at %s)", what, left.c_str(), at.c_str());
  }
  if (!p.at_logind)
    return due ? formatted("%s was due at %s, set by another program (process %ld)", what,
                           at.c_str(), p.pid)
               : formatted("%s in %s (at %s), set by another program (process %ld)", what,
                           left.c_str(), at.c_str(), p.pid);
  if (p.owner_uid < 0)
    return due ? formatted("%s was due at %s, set by a user the system does not name", what,
                           at.c_str())
               : formatted("%s in %s (at %s), set by a user the system does not name", what,
                           left.c_str(), at.c_str());
  if (p.yours)
    return due ? formatted("%s was due at %s, set by you", what, at.c_str())
               : formatted("%s in %s (at %s), set by you", what, left.c_str(), at.c_str());
  return due ? formatted("%s was due at %s, another user's %s (uid %ld)", what, at.c_str(),
                         p.action.c_str(), p.owner_uid)
             : formatted("%s in %s (at %s), another user's %s (uid %ld)", what, left.c_str(),
                         at.c_str(), p.action.c_str(), p.owner_uid);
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
  return formatted("%s in %s", action_title(state.pending.action).c_str(),
                   duration_text(state.pending.remaining_s).c_str());
}

std::string cancel_refusal(const timer_state &state, bool is_root) {
  const pending_shown &p = state.pending;
  if (p.from != source::other || !p.at_logind || p.yours || is_root) return {};
  if (p.owner_uid < 0)
    return formatted(
        "Whose this %s is cannot be told, so it was left alone; an administrator can cancel it.",
        p.action.c_str());
  return formatted(
      "This %s is another user's (uid %ld): only they or an administrator can cancel it, so it "
      "was left alone.",
      p.action.c_str(), p.owner_uid);
}

std::string abort_trouble(const pmk::tools::abort_report &report) {
  using kind = pmk::tools::abort_step::kind;
  std::string library;
  for (const pmk::tools::abort_step &step : report.steps) {
    const char *action = step.entry.action.c_str();
    switch (step.what) {
      case kind::cannot_look:
        return step.why;
      case kind::not_ended:
      case kind::still_pending:
        return formatted("The %s of process %ld could not be cancelled: %s", action,
                         step.entry.pid, step.why.c_str());
      case kind::not_cancelled:
        return formatted("The system's %s could not be cancelled: %s", action, step.why.c_str());
      case kind::left_alone:
        return formatted("This %s is another user's, so it was left alone.", action);
      case kind::library:
        library = step.why;
        break;
      default:
        break;
    }
  }
  return library;
}

}  // namespace pmktimer
