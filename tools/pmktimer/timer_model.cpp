#include "timer_model.h"

#include <algorithm>
#include <cctype>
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

// Whose the pending action is, when another process armed it.
std::string armed_by(const pending_shown &p) {
  if (!p.at_logind) return ", armed by process " + std::to_string(p.pid);
  if (p.owner_uid < 0) return ", at logind, whose is not known";
  if (p.yours) return ", at logind, yours";
  return ", at logind, scheduled by uid " + std::to_string(p.owner_uid);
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

when_reading read_when(const char *text, std::time_t now) {
  when_reading reading;
  pmk::tools::when_spec when;
  if (!pmk::tools::parse_when(text, &when)) {
    char why[320];
    pmk::tools::describe_refused_when(text, why, sizeof why);
    reading.refusal = why;
    return reading;
  }
  if (!pmk::tools::seconds_until(when, now, &reading.seconds)) {
    reading.refusal = "the local time cannot be read";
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
  std::string text = action_title(p.action);
  const std::string at = clock_text(p.due, now);
  if (p.remaining_s > 0) {
    text += " in " + duration_text(p.remaining_s) + " (at " + at + ")";
  } else {
    text += " was due at " + at;
  }
  if (p.from == source::other) text += armed_by(p);
  if (state.dry_run && p.from == source::own) text += ", dry run: nothing armed";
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
  return action_title(state.pending.action) + " in " + duration_text(state.pending.remaining_s);
}

std::string cancel_refusal(const timer_state &state, bool is_root) {
  const pending_shown &p = state.pending;
  if (p.from != source::other || !p.at_logind || p.yours || is_root) return {};
  const std::string action = p.action;
  if (p.owner_uid < 0)
    return "logind has a " + action +
           " scheduled, and whose it is cannot be told; left alone";
  return "logind's " + action + " is scheduled by uid " + std::to_string(p.owner_uid) +
         ", not by you; left alone";
}

std::string abort_trouble(const pmk::tools::abort_report &report) {
  using kind = pmk::tools::abort_step::kind;
  std::string library;
  for (const pmk::tools::abort_step &step : report.steps) {
    const std::string what =
        step.entry.action +
        (step.entry.pid != 0 ? ", pid " + std::to_string(step.entry.pid) : std::string(" at logind"));
    switch (step.what) {
      case kind::cannot_look:
        return step.why;
      case kind::not_ended:
      case kind::still_pending:
      case kind::not_cancelled:
        return "cannot end " + what + ": " + step.why;
      case kind::left_alone:
        return "logind's " + step.entry.action + " is not yours; left alone";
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
