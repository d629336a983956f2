#include "countdown.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/when.h"
#include "pmk_rules.h"
#include "pmkclock.h"
#include "terminal.h"

namespace pmkctl {

namespace {

constexpr int plain_line_every_s = 10;
constexpr int redraw_every_ms = 200;
constexpr int bar_width = 24;
// logind warns every terminal of each cancel and each schedule, so +/- re-arm
// a logind schedule at most once in this time; keys pressed meanwhile add up
// and take effect together.
constexpr auto logind_rearm_gap = std::chrono::seconds(1);


std::string countdown_line(const status &s, int total_s, std::time_t due) {
  const int done = total_s > 0 ? (total_s - s.remaining_s) * bar_width / total_s : bar_width;
  std::string bar(static_cast<std::size_t>(std::clamp(done, 0, bar_width)), '#');
  bar.append(static_cast<std::size_t>(bar_width) - bar.size(), '-');
  char left[32];
  char at[48];
  format_duration(s.remaining_s, left, sizeof left);
  format_clock_time(due, wall_clock_now(), at, sizeof at);
  return s.action + " at " + at + "  [" + bar + "]  " + left + " left  (" + s.mechanism + ")";
}

}  // namespace

std::FILE *words_stream(const options &opt) { return opt.json || opt.detach ? stderr : stdout; }

bool acceptable_before_waiting(const options &opt) {
  if (!pmk::is_action_word(opt.action)) {
    std::string words;
    for (std::string_view word : pmk::action_words) {
      if (!words.empty()) words += ", ";
      words += word;
    }
    std::fprintf(stderr, "pmkctl: ACTION must be one of %s, not '%s'\n", words.c_str(), opt.action);
    return false;
  }
  if (!opt.when.time_of_day && !pmk::delay_in_range(opt.when.seconds)) {
    std::fprintf(stderr, "pmkctl: WHEN must come to %d to %d seconds, not %d\n", pmk::min_delay_s,
                 pmk::max_delay_s, opt.when.seconds);
    return false;
  }
  return true;
}

void describe_plan(const options &opt, char *text, std::size_t size) {
  if (opt.when.time_of_day) {
    std::snprintf(text, size, "%s at %02d:%02d", opt.action, opt.when.hour, opt.when.minute);
  } else {
    char in[32];
    format_duration(opt.when.seconds, in, sizeof in);
    std::snprintf(text, size, "%s in %s", opt.action, in);
  }
}

bool process_opened(const watched_process &process, int *exit_code) {
  *exit_code = exit_usage;
  switch (process.result()) {
    case watched_process::opening::opened:
      return true;
    case watched_process::opening::no_such_process:
      std::fprintf(stderr, "pmkctl: --after: there is no process %d\n", process.pid());
      return false;
    case watched_process::opening::not_permitted:
      std::fprintf(stderr, "pmkctl: --after %d: not allowed to wait for it: %s\n", process.pid(),
                   process.failure());
      return false;
    case watched_process::opening::failed:
      std::fprintf(stderr, "pmkctl: --after %d: cannot wait for it: %s\n", process.pid(),
                   process.failure());
      *exit_code = exit_backend_failed;
      return false;
  }
  return false;
}

void describe_process(const watched_process &process, char *text, std::size_t size) {
  if (process.name()[0] != '\0') {
    std::snprintf(text, size, "process %d (%s)", process.pid(), process.name());
  } else {
    std::snprintf(text, size, "process %d", process.pid());
  }
}

bool wait_for_process(const options &opt, int *exit_code) {
  *exit_code = exit_usage;
  if (!acceptable_before_waiting(opt)) return false;
  const watched_process process(opt.after_pid);
  if (!process_opened(process, exit_code)) return false;

  std::FILE *words = words_stream(opt);
  char plan[96];
  describe_plan(opt, plan, sizeof plan);
  char who[96];
  describe_process(process, who, sizeof who);
  std::fprintf(words, "waiting for %s to end, then %s; q or Ctrl+C arms nothing\n", who, plan);
  std::fflush(words);

  single_key_mode keys;
  const waiting_mark mark(pmk::dry_run_from_getenv());
  for (;;) {
    const wake woke = wait_for_event(keys, &process, redraw_every_ms);
    if (woke.process_ended) break;
    if (woke.key == 'q' || woke.key == 'Q' || interrupted()) {
      std::fprintf(words, "cancelled while waiting for %s; nothing armed\n", who);
      *exit_code = exit_cancelled;
      return false;
    }
  }
  std::fprintf(words, "%s has ended\n", who);
  std::fflush(words);
  return true;
}

bool arm(const options &opt, armed *result, int *exit_code) {
  const std::time_t now = wall_clock_now();
  int seconds = 0;
  if (!seconds_until(opt.when, now, &seconds)) {
    std::fprintf(stderr, "pmkctl: cannot read the local clock\n");
    *exit_code = exit_backend_failed;
    return false;
  }
  if (pmk_schedule(opt.action, seconds) != 1) {
    std::fprintf(stderr, "pmkctl: %s\n", pmk_last_error());
    // The library refuses a request before it reaches the system, or the
    // system fails to arm it; only the first is the caller's to fix.
    const bool refused = !pmk::is_action_word(opt.action) || !pmk::delay_in_range(seconds);
    *exit_code = refused ? exit_usage : exit_backend_failed;
    return false;
  }
  // Armed, with something to know (on Windows: a job that holds the
  // helper and may end it).
  if (pmk_last_error()[0] != '\0') std::fprintf(stderr, "pmkctl: warning: %s\n", pmk_last_error());
  result->seconds = seconds;
  result->due = now + seconds;
  return true;
}

int count_down(const options &opt, armed schedule) {
  using clock = std::chrono::steady_clock;
  const bool live = output_is_terminal() && !opt.json;
  single_key_mode keys;
  int total_s = schedule.seconds;
  int last_printed = -1;
  clock::time_point last_armed = clock::now();
  // A re-arm held back by logind_rearm_gap: the delay wanted, as of when.
  bool held_back = false;
  int held_delay_s = 0;
  clock::time_point held_at{};
  // Arms again with `delay` in place of `remaining_s`; false when the
  // library fails.
  auto rearm = [&](int delay, int remaining_s) {
    // The library keeps one schedule, so arming again replaces it.
    if (pmk_schedule(opt.action, delay) != 1) {
      std::fprintf(stderr, "%spmkctl: %s\n", live ? "\n" : "", pmk_last_error());
      return false;
    }
    total_s += delay - remaining_s;
    schedule.due = wall_clock_now() + delay;
    last_printed = -1;
    last_armed = clock::now();
    held_back = false;
    return true;
  };
  // What a held-back delay has come to by now.
  auto held_delay_now = [&] {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - held_at);
    return std::max(held_delay_s - static_cast<int>(waited.count()), pmk::min_delay_s);
  };
  for (;;) {
    const status s = read_status();
    if (!s.valid) {
      std::fprintf(stderr, "\npmkctl: %s\n", pmk_last_error());
      return exit_backend_failed;
    }
    const bool due = s.remaining_s == 0;
    const bool print_plain =
        last_printed < 0 || due || last_printed - s.remaining_s >= plain_line_every_s;
    if (opt.json) {
      if (print_plain) std::printf("%s\n", s.text.c_str());
    } else if (live) {
      redraw_line(countdown_line(s, total_s, schedule.due).c_str());
    } else if (print_plain) {
      std::printf("%s\n", countdown_line(s, total_s, schedule.due).c_str());
    }
    if (print_plain) last_printed = s.remaining_s;
    std::fflush(stdout);

    if (due) {
      if (!opt.json) std::printf("%s%s is due now\n", live ? "\n" : "", s.action.c_str());
      return exit_due;
    }
    // An interrupt cuts the wait short, so the flag is read after it.
    const wake woke = wait_for_event(keys, nullptr, redraw_every_ms);
    if (woke.key == 'q' || woke.key == 'Q' || interrupted()) {
      pmk_abort();
      std::printf("%s%s cancelled\n", live ? "\n" : "", s.action.c_str());
      return exit_cancelled;
    }
    const bool gap_passed = clock::now() - last_armed >= logind_rearm_gap;
    if (woke.key != '+' && woke.key != '-') {
      if (held_back && gap_passed) {
        const status now = read_status();
        if (now.valid && !rearm(held_delay_now(), now.remaining_s)) return exit_backend_failed;
      }
      continue;
    }

    const status now = read_status();
    if (!now.valid) continue;
    const int from_s = held_back ? held_delay_now() : now.remaining_s;
    const int delay = pmk::tools::adjusted_delay(
        from_s, woke.key == '+' ? pmk::tools::step_s : -pmk::tools::step_s);
    if (delay == from_s) continue;
    if (now.mechanism == pmk::logind_mechanism && !gap_passed) {
      held_back = true;
      held_delay_s = delay;
      held_at = clock::now();
      continue;
    }
    if (!rearm(delay, now.remaining_s)) return exit_backend_failed;
  }
}

}  // namespace pmkctl
