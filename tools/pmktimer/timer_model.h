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

#include "common/conditions.h"
#include "common/pending.h"
#include "common/when.h"

namespace pmktimer {

using pmk::tools::step_s;                   // +5 min and -5 min
inline constexpr int last_minute_s = 60;    // the second warning
inline constexpr int default_warn_s = 300;  // the first warning, unless --warn says otherwise

// A text for a person from one whole sentence with printf directives, so
// that each message stays one piece for a translator.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string formatted(const char *format, ...);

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

// What the window waits for before it arms the action at WHEN: nothing
// (WHEN is a delay or a time), the machine going quiet, the user walking
// away, or a program ending. In the order of the "Wait for" list.
enum class wait_for { clock, quiet, away, program };
inline constexpr const char *wait_for_titles[] = {"A delay or a time", "The computer to be quiet",
                                                  "Me to be away", "A program to end"};

// The conditions' fields as typed, with what they hold when first shown.
struct wait_form {
  wait_for choice = wait_for::clock;
  bool cpu = true;
  bool net = false;
  bool disk = false;
  std::string cpu_below = "10%";
  std::string net_below = "50KB/s";
  std::string disk_below = "1MB/s";
  std::string quiet_for = "5m";
  std::string away_for = "30m";
  std::string program;  // a process id, or a running program's name
};

// The presets for the common waits; each sets the whole form.
struct wait_preset {
  const char *label;
  wait_form form;
};
extern const wait_preset wait_presets[3];

// The quiet or away fields read and checked: the conditions to wait for,
// or why not, in plain words that quote what was typed.
struct wait_reading {
  bool ok = false;
  pmk::tools::wait_conditions conditions;
  std::string refusal;
};
wait_reading read_wait_form(const wait_form &form);

// Why the wait cannot start: this machine cannot give `kind`; `why` is the
// reader's own reason.
std::string unreadable_text(pmk::tools::condition_kind kind, const std::string &why);

// A running program, as the program list shows it.
struct running_program {
  long pid = 0;
  std::string name;
};
// "firefox (4242)".
std::string program_item(const running_program &program);

// The program field as typed, against the programs running now: a process
// id, an item of the list ("firefox (4242)"), or the name of exactly one
// running program. `own_pid` is the window's, which it cannot wait for.
struct program_reading {
  bool ok = false;
  running_program program;
  std::string refusal;
};
program_reading read_program(std::string_view typed, const std::vector<running_program> &running,
                             long own_pid);

// WHEN as typed, read against `now`: the delay, or why it was refused, in
// plain words that quote what was typed (not pmkctl's grammar).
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

// A wait before the action is armed: what for, and what follows it.
struct wait_shown {
  bool active = false;
  wait_for choice = wait_for::clock;
  std::string action;
  pmk::tools::when_spec when;  // WHEN, turned into a delay once the wait is over
  running_program program;     // for wait_for::program
  std::vector<std::string> lines;  // the readings, one a line
};

// Everything the window shows and acts on.
struct timer_state {
  wait_shown wait;
  pending_shown pending;
  std::string was_due;  // what the countdown line says once the action was due
  warnings warn;
  bool dry_run = false;
};

inline bool is_pending(const timer_state &state) { return state.pending.from != source::none; }
inline bool is_waiting(const timer_state &state) { return state.wait.active; }

// The wait starts: nothing is armed until it is over.
void begin_wait(timer_state &state, wait_for choice, std::string_view action,
                const pmk::tools::when_spec &when, const running_program &program = {});

// The latest readings of a quiet or away wait, as its lines.
void read_watch(timer_state &state, const pmk::tools::condition_watch &watch);

// Where one condition stands, for a person: "CPU use 34%; below 10% for
// 0:00 of 5:00", "No input for 0:12 of 30:00".
std::string condition_line(const pmk::tools::condition_state &condition);

// The wait is over, or cancelled: the lines go.
void end_wait(timer_state &state);

// The lines, one under the other, for the readings' label.
std::string readings_text(const timer_state &state);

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

// While waiting: "Waiting for the computer to be quiet, then restart in
// 0:02:00". Else "Restart in 0:29:59 (at 23:15)", "Restart was due at 23:15",
// "Nothing pending", and what another process armed with whose it is.
std::string countdown_line(const timer_state &state, std::time_t now);

// How far the countdown has come, 0 to 1.
double progress(const timer_state &state);

// The warning that is due now, marked as given; none when none is.
warning warning_due(timer_state &state);

// What a warning says: "Restart in 0:05:00".
std::string warning_text(const timer_state &state);

// Why Cancel must leave what is pending alone, in plain words: a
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
