// What pmktimer decides, apart from what it draws: the presets, reading
// WHEN, +/- 5 min, the countdown line, when each warning is due, and what
// another process armed, as pmkctl's status reads it. No toolkit and no
// call of the library: each window reads the library and the pending list
// itself and hands what it read in here, so that both windows, and a test
// without a display, decide alike.
#ifndef PMKTIMER_TIMER_MODEL_H
#define PMKTIMER_TIMER_MODEL_H

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/pending.h"
#include "common/when.h"

namespace pmktimer {

using pmk::tools::step_s;                   // +5 min and -5 min
inline constexpr int last_minute_s = 60;    // the second warning
inline constexpr int default_warn_s = 300;  // the first warning, unless --warn says otherwise

// The usage line of --warn, in both windows' usage text.
inline constexpr const char *warn_option_text =
    "--warn DURATION   the first warning this long before the action (5m unless given; the "
    "second is 1 minute before)";

// The preset buttons fill WHEN in pmkctl's forms.
struct preset {
  const char *label;  // what the button says
  const char *when;   // what it puts into WHEN
};
inline constexpr preset presets[] = {
    {"15 min", "15m"}, {"30 min", "30m"}, {"1 h", "1h"}, {"2 h", "2h"}};

// WHEN as typed, read against `now`: the delay, or why it was refused in
// pmkctl's words. The library's own range check comes when it is armed.
struct when_reading {
  bool ok = false;
  int seconds = 0;
  std::string refusal;
};
when_reading read_when(const char *text, std::time_t now);

// The delay that +5 min or -5 min asks for: pmkctl's + and - rule.
using pmk::tools::adjusted_delay;

// "Restart", for the start of a sentence.
std::string action_title(std::string_view word);

// Where what the window shows comes from.
enum class source {
  none,   // nothing pending
  own,    // armed by this process: the library's status
  other,  // armed by another process: a helper of this user, or logind's schedule
};

struct pending_shown {
  source from = source::none;
  std::string action;  // the action word, or logind's own type ("halt")
  int total_s = 0;     // the delay when armed or first seen: the progress bar's range
  int remaining_s = 0;
  std::time_t due = 0;  // on the wall clock, taken when armed or first seen
  // For source::other: the helper's process, or logind's schedule and whose it is.
  long pid = 0;
  bool at_logind = false;
  long owner_uid = -1;  // -1: logind's file does not name it
  bool yours = false;
};

// The first warning (`warn_s` before) and the last (1 minute before).
struct warnings {
  int warn_s = default_warn_s;
  bool first_given = false;
  bool last_given = false;
};
enum class warning { none, first, last };

// Everything the window shows and acts on.
struct timer_state {
  pending_shown pending;
  std::string was_due;  // what the countdown line says once the action was due
  warnings warn;
  bool dry_run = false;
};

inline bool is_pending(const timer_state &state) { return state.pending.from != source::none; }

// This process armed `action` in `seconds` at `now`. The warnings whose
// moment has passed already count as given, so that arming 30 seconds
// ahead does not warn of 5 minutes.
void armed(timer_state &state, std::string_view action, int seconds, std::time_t now);

// What another process armed, shown until it ends; the first of `entries`
// (pmkctl's status order: logind's schedule, then the helpers, soonest first).
// False when there is none.
bool adopt_other(timer_state &state, const std::vector<pmk::tools::pending_entry> &entries,
                 std::time_t now);

// A reading of what is pending: `still_pending` and its `remaining_s`. At
// 0 it was due: the line says so, and nothing is pending any more.
void read_remaining(timer_state &state, bool still_pending, int remaining_s);

// For source::other: what the pending list says of it now.
void read_other(timer_state &state, const std::vector<pmk::tools::pending_entry> &entries);

// Cancelled, or gone.
void forget(timer_state &state);

// "Restart in 0:29:59 (at 23:15)", "Restart was due at 23:15",
// "Nothing pending", and what another process armed with whose it is.
std::string countdown_line(const timer_state &state, std::time_t now);

// How far the countdown has come, 0 to 1.
double progress(const timer_state &state);

// The warning that is due now, marked as given; none when none is.
warning warning_due(timer_state &state);

// What a warning says: "Restart in 0:05:00".
std::string warning_text(const timer_state &state);

// Why Cancel must leave what is pending alone, in pmkctl's words: a
// schedule at logind that is not this user's (`is_root` may cancel any);
// empty when Cancel may end it.
std::string cancel_refusal(const timer_state &state, bool is_root);

// What went wrong in an abort (`pmkctl abort`'s steps), for the message
// line: the first thing that could not be ended, or why nothing could be
// looked for, else what the library's own abort left in its error text;
// empty when all went well.
std::string abort_trouble(const pmk::tools::abort_report &report);

}  // namespace pmktimer

#endif  // PMKTIMER_TIMER_MODEL_H
