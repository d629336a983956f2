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

// pmkctl's "23:15", "00:15 tomorrow", "09:00 on 2027-01-05", with the time
// of day in the user's format.
std::string clock_text(std::time_t due, std::time_t now) {
  std::tm at{};
  const pmk::tools::due_day day = pmk::tools::day_of(due, now, &at);
  if (day == pmk::tools::due_day::unknown) return "?";
  const std::string clock = pmktimer::time_of_day(at);
  if (day == pmk::tools::due_day::today) return clock;
  if (day == pmk::tools::due_day::tomorrow) return fill(tr("%s tomorrow"), {clock});
  char date[40];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday);
  return fill(tr("%s on %s"), {clock, date});
}

// Each action's word and its title; logind's own halt too, as another
// process may have scheduled it there.
struct action_name {
  std::string_view word;
  const char *title;
};
constexpr action_name action_names[] = {
    {"shutdown", mark("Shutdown")}, {"restart", mark("Restart")},
    {"sleep", mark("Sleep")},       {"hibernate", mark("Hibernate")},
    {"lock", mark("Lock")},         {"halt", mark("Halt")},
};

// Must run after pending.remaining_s is set. With warn_s at 300, arming 200 s ahead marks the
// first warning as given and leaves the last one open; arming 45 s ahead marks both. A delay of
// exactly 300 s also counts as given.
void reset_warnings(timer_state &state) {
  const int left = state.pending.remaining_s;
  state.warn.first_given = left <= state.warn.warn_s;
  state.warn.last_given = left <= last_minute_s;
}

// A logind schedule is recognised by a non-null mechanism with pid 0, a helper by its pid with no
// mechanism, so the two kinds cannot be mistaken for each other.
bool same_entry(const pending_shown &p, const pmk::tools::pending_entry &e) {
  if (p.at_logind) return e.mechanism != nullptr && e.pid == 0;
  return e.mechanism == nullptr && e.pid == p.pid;
}

}  // namespace

// Their names are translated where they are shown.
const wait_preset wait_presets[3] = {
    {mark("When downloads finish"),
     {wait_for::quiet, false, true, false, "10%", "50KB/s", "1MB/s", "3m", "30m", ""}},
    {mark("When the CPU rests"),
     {wait_for::quiet, true, false, false, "10%", "50KB/s", "1MB/s", "5m", "30m", ""}},
    {mark("When I'm away"),
     {wait_for::away, false, false, false, "10%", "50KB/s", "1MB/s", "5m", "30m", ""}},
};

std::string preset_label(const preset &p) {
  const std::string count = std::to_string(p.count);
  if (p.hours) return fill(tr_n("%d h", "%d h", static_cast<unsigned long>(p.count)), {count});
  return fill(tr_n("%d min", "%d min", static_cast<unsigned long>(p.count)), {count});
}

when_reading read_when(const char *text, std::time_t now) {
  when_reading reading;
  pmk::tools::when_spec when;
  if (!pmk::tools::parse_when(text, &when)) {
    reading.refusal = tr_printf(
        "Type a delay such as 30m or 1h30m, or a time such as 23:30, not '%s'.", text);
    return reading;
  }
  if (!pmk::tools::seconds_until(when, now, &reading.seconds)) {
    reading.refusal = tr("The local time cannot be read here; type a delay such as 30m instead.");
    return reading;
  }
  // The library checks the range too, in its own words; a person is told
  // in the window's.
  if (reading.seconds < pmk::min_delay_s) {
    reading.refusal = tr_printf("Type a delay of at least %d seconds, not '%s'.",
                                pmk::min_delay_s, text);
    return reading;
  }
  if (reading.seconds > pmk::max_delay_s) {
    reading.refusal = tr_printf("Type a delay of at most %d hours, not '%s'.",
                                pmk::max_delay_s / 3600, text);
    return reading;
  }
  reading.ok = true;
  return reading;
}

wait_reading read_wait_form(const wait_form &form) {
  using pmk::tools::condition_kind;
  wait_reading reading;
  pmk::tools::wait_conditions &c = reading.conditions;
  if (form.choice == wait_for::away) {
    int idle_s = 0;
    if (!pmk::tools::parse_hold(form.away_for.c_str(), &idle_s)) {
      reading.refusal = tr_printf(
          "Type the away time as 5 seconds up to 24 hours, such as 30m or 1h, not '%s'.",
          form.away_for.c_str());
      return reading;
    }
    c[condition_kind::idle] = {true, 0, idle_s};
    reading.ok = true;
    return reading;
  }
  if (!form.cpu && !form.net && !form.disk) {
    reading.refusal = tr("Tick at least one of CPU, network and disk to wait for.");
    return reading;
  }
  int quiet_s = 0;
  if (!pmk::tools::parse_hold(form.quiet_for.c_str(), &quiet_s)) {
    reading.refusal = tr_printf(
        "Type the quiet time as 5 seconds up to 24 hours, such as 3m or 1h, not '%s'.",
        form.quiet_for.c_str());
    return reading;
  }
  if (form.cpu) {
    int percent = 0;
    if (!pmk::tools::parse_percent(form.cpu_below.c_str(), &percent)) {
      reading.refusal = tr_printf(
          "Type the CPU bound as a percent from 1 to 99, such as 10%%, not '%s'.",
          form.cpu_below.c_str());
      return reading;
    }
    c[condition_kind::cpu] = {true, static_cast<double>(percent), quiet_s};
  }
  if (form.net) {
    double rate = 0;
    if (!pmk::tools::parse_rate(form.net_below.c_str(), &rate)) {
      reading.refusal = tr_printf(
          "Type the network bound as a rate such as 50KB/s or 2MiB/s, not '%s'.",
          form.net_below.c_str());
      return reading;
    }
    c[condition_kind::net] = {true, rate, quiet_s};
  }
  if (form.disk) {
    double rate = 0;
    if (!pmk::tools::parse_rate(form.disk_below.c_str(), &rate)) {
      reading.refusal = tr_printf(
          "Type the disk bound as a rate such as 1MB/s or 20MiB/s, not '%s'.",
          form.disk_below.c_str());
      return reading;
    }
    c[condition_kind::disk] = {true, rate, quiet_s};
  }
  reading.ok = true;
  return reading;
}

std::string unreadable_text(pmk::tools::condition_kind kind, const std::string &why) {
  using pmk::tools::condition_kind;
  switch (kind) {
    case condition_kind::cpu:
      return tr_printf("This computer cannot tell its CPU use (%s), so it cannot wait for it.",
                       why.c_str());
    case condition_kind::net:
      return tr_printf(
          "This computer cannot tell its network traffic (%s), so it cannot wait for it.",
          why.c_str());
    case condition_kind::disk:
      return tr_printf(
          "This computer cannot tell its disks' traffic (%s), so it cannot wait for it.",
          why.c_str());
    case condition_kind::idle:
      break;
  }
  return tr_printf(
      "This computer cannot tell how long you have been away (%s), so it cannot wait for that.",
      why.c_str());
}

std::string program_item(const running_program &program) {
  return tr_printf("%s (%ld)", program.name.c_str(), program.pid);
}

program_reading read_program(std::string_view typed, const std::vector<running_program> &running,
                             long own_pid) {
  program_reading reading;
  while (!typed.empty() && typed.front() == ' ') typed.remove_prefix(1);
  while (!typed.empty() && typed.back() == ' ') typed.remove_suffix(1);
  const std::string text(typed);
  if (text.empty()) {
    reading.refusal = tr("Type a program's name or process id, or choose one from the list.");
    return reading;
  }
  // A process id alone, or the list's "name (pid)".
  long pid = 0;
  const std::size_t open = text.rfind(" (");
  const std::string digits =
      open != std::string::npos && text.back() == ')' ? text.substr(open + 2, text.size() - open - 3)
                                                      : text;
  const bool numeric =
      !digits.empty() && digits.size() <= 9 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) pid = std::stol(digits);
  const auto is = [&](const running_program &p) {
    return numeric ? p.pid == pid : p.name == text;
  };
  const std::size_t matches = static_cast<std::size_t>(std::count_if(running.begin(), running.end(), is));
  if (numeric && pid == own_pid) {
    reading.refusal = tr("That is pmktimer itself; choose another program.");
  } else if (matches == 0 && numeric) {
    reading.refusal = tr_printf("No program with process id %ld is running.", pid);
  } else if (matches == 0) {
    reading.refusal = tr_printf("No running program is called '%s'.", text.c_str());
  } else if (matches > 1) {
    reading.refusal = tr_printf(
        "Several running programs are called '%s'; choose one from the list.", text.c_str());
  } else {
    reading.ok = true;
    reading.program = *std::find_if(running.begin(), running.end(), is);
  }
  return reading;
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
  // The original delay is not in the entry, so the progress bar starts at 0 from the moment the
  // entry is first seen.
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
    // The order matters: the line is built while pending still holds the action, and was_due is
    // set after forget, which would otherwise clear it.
    forget(state);
    state.was_due = said;
  }
}

// An entry that has vanished is simply forgotten, and the line goes back to "Nothing pending".
// Only one still listed with no time left gets the "was due" line.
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

// The warning flags stay as they are: warning_due ignores them while nothing is pending, and the
// next armed or adopt_other resets them.
void forget(timer_state &state) {
  state.pending = pending_shown{};
  state.was_due.clear();
}

void begin_wait(timer_state &state, wait_for choice, std::string_view action,
                const pmk::tools::when_spec &when, const running_program &program) {
  wait_shown &w = state.wait;
  w = wait_shown{};
  w.active = true;
  w.choice = choice;
  w.action = std::string(action);
  w.when = when;
  w.program = program;
  if (choice == wait_for::program)
    w.lines = {tr_printf("%s (process %ld) is still running.", program.name.c_str(), program.pid)};
}

std::string condition_line(const pmk::tools::condition_state &c) {
  using pmk::tools::condition_kind;
  char reading[32] = "?";
  char bound[32] = "";
  char held[16];
  char needed[16];
  if (c.has_reading) pmk::tools::format_reading(c.kind, c.reading, reading, sizeof reading);
  if (c.kind == condition_kind::cpu) pmk::tools::format_reading(c.kind, c.bound, bound, sizeof bound);
  if (c.kind == condition_kind::net || c.kind == condition_kind::disk)
    pmk::tools::format_rate(c.bound, bound, sizeof bound);
  pmk::tools::format_held(c.held_s, held, sizeof held);
  pmk::tools::format_held(c.needed_s, needed, sizeof needed);
  switch (c.kind) {
    case condition_kind::cpu:
      return c.has_reading ? tr_printf("CPU use %s; below %s for %s of %s", reading, bound, held, needed)
                           : tr_printf("CPU use being measured; below %s for %s of %s", bound, held,
                                       needed);
    case condition_kind::net:
      return c.has_reading
                 ? tr_printf("Network %s; below %s for %s of %s", reading, bound, held, needed)
                 : tr_printf("Network being measured; below %s for %s of %s", bound, held, needed);
    case condition_kind::disk:
      return c.has_reading
                 ? tr_printf("Disks %s; below %s for %s of %s", reading, bound, held, needed)
                 : tr_printf("Disks being measured; below %s for %s of %s", bound, held, needed);
    case condition_kind::idle:
      break;
  }
  return tr_printf("No input for %s of %s", held, needed);
}

void read_watch(timer_state &state, const pmk::tools::condition_watch &watch) {
  if (!is_waiting(state)) return;
  state.wait.lines.clear();
  for (const pmk::tools::condition_kind kind : pmk::tools::condition_kinds) {
    const pmk::tools::condition_state &c = watch.state(kind);
    if (c.wanted) state.wait.lines.push_back(condition_line(c));
  }
}

void end_wait(timer_state &state) { state.wait = wait_shown{}; }

std::string readings_text(const timer_state &state) {
  std::string text;
  for (const std::string &line : state.wait.lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

namespace {

// What the wait's countdown line says, before the action is armed.
std::string waiting_line(const wait_shown &w) {
  const char *action = w.action.c_str();
  char left[32];
  pmk::tools::format_duration(w.when.seconds, left, sizeof left);
  char at[8];
  std::snprintf(at, sizeof at, "%02d:%02d", w.when.hour, w.when.minute);
  const bool clock = w.when.time_of_day;
  switch (w.choice) {
    case wait_for::quiet:
      return clock ? tr_printf("Waiting for the computer to be quiet, then %s at %s", action, at)
                   : tr_printf("Waiting for the computer to be quiet, then %s in %s", action, left);
    case wait_for::away:
      return clock ? tr_printf("Waiting for you to be away, then %s at %s", action, at)
                   : tr_printf("Waiting for you to be away, then %s in %s", action, left);
    case wait_for::program:
      return clock ? tr_printf("Waiting for %s to end, then %s at %s", w.program.name.c_str(),
                               action, at)
                   : tr_printf("Waiting for %s to end, then %s in %s", w.program.name.c_str(),
                               action, left);
    case wait_for::clock:
      break;
  }
  return {};
}

}  // namespace

std::string countdown_line(const timer_state &state, std::time_t now) {
  if (is_waiting(state)) return waiting_line(state.wait);
  const pending_shown &p = state.pending;
  if (p.from == source::none) return state.was_due.empty() ? tr("Nothing pending") : state.was_due;
  const std::string title = action_title(p.action);
  const std::string at = clock_text(p.due, now);
  const std::string left = duration_text(p.remaining_s);
  const char *what = title.c_str();
  const bool due = p.remaining_s <= 0;
  if (p.from == source::own) {
    if (state.dry_run)
      return due ? tr_printf("%s was due at %s, dry run: nothing armed", what, at.c_str())
                 : tr_printf("%s in %s (at %s), dry run: nothing armed", what, left.c_str(),
                             at.c_str());
    return due ? tr_printf("%s was due at %s", what, at.c_str())
               : tr_printf("%s in %s (at %s)", what, left.c_str(), at.c_str());
  }
  if (!p.at_logind)
    return due ? tr_printf("%s was due at %s, set by another program (process %ld)", what,
                           at.c_str(), p.pid)
               : tr_printf("%s in %s (at %s), set by another program (process %ld)", what,
                           left.c_str(), at.c_str(), p.pid);
  if (p.owner_uid < 0)
    return due ? tr_printf("%s was due at %s, set by a user the system does not name", what,
                           at.c_str())
               : tr_printf("%s in %s (at %s), set by a user the system does not name", what,
                           left.c_str(), at.c_str());
  if (p.yours)
    return due ? tr_printf("%s was due at %s, set by you", what, at.c_str())
               : tr_printf("%s in %s (at %s), set by you", what, left.c_str(), at.c_str());
  return due ? tr_printf("%s was due at %s, another user's %s (uid %ld)", what, at.c_str(),
                         p.action.c_str(), p.owner_uid)
             : tr_printf("%s in %s (at %s), another user's %s (uid %ld)", what, left.c_str(),
                         at.c_str(), p.action.c_str(), p.owner_uid);
}

double progress(const timer_state &state) {
  const pending_shown &p = state.pending;
  // Also keeps std::clamp valid, as its upper bound must not be below 0, and avoids a division by
  // zero.
  if (p.from == source::none || p.total_s <= 0) return 0.0;
  // With 600 s in total and 150 left, 450 are done, which gives 0.75. A remaining time above the
  // total counts as no progress.
  const int done = p.total_s - std::clamp(p.remaining_s, 0, p.total_s);
  return static_cast<double>(done) / p.total_s;
}

// Gives at most one warning a call and changes the flags, so a result that is dropped is not
// offered again.
warning warning_due(timer_state &state) {
  const int left = state.pending.remaining_s;
  warnings &w = state.warn;
  if (!is_pending(state) || left <= 0) return warning::none;
  // The last warning is tested first: if readings jump from 400 s to 50, only it is given, and the
  // first is marked so that it does not follow late. With warn_s at 30 the first stays open and
  // comes at 30 s.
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
  return tr_printf("%s in %s", action_title(state.pending.action).c_str(),
                   duration_text(state.pending.remaining_s).c_str());
}

std::string cancel_refusal(const timer_state &state, bool is_root) {
  const pending_shown &p = state.pending;
  if (p.from != source::other || !p.at_logind || p.yours || is_root) return {};
  if (p.owner_uid < 0)
    return tr_printf(
        "Whose this %s is cannot be told, so it was left alone; an administrator can cancel it.",
        p.action.c_str());
  return tr_printf(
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
        return tr_printf("The %s of process %ld could not be cancelled: %s", action,
                         step.entry.pid, step.why.c_str());
      case kind::not_cancelled:
        return tr_printf("The system's %s could not be cancelled: %s", action, step.why.c_str());
      case kind::left_alone:
        return tr_printf("This %s is another user's, so it was left alone.", action);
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
