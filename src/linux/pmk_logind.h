// What the Linux backend asks logind before it arms an action: whether the
// system will carry the action out, and which session a lock is for; and
// shutdown and restart armed on logind's countdown. The helper acts long
// after the host asked, where nobody sees a failure, so logind's answer now
// is the only warning a caller can get. The library's alone
// (pmk_logind.cpp); what pmkctl shares is in pmk_logind_schedule.h.
#ifndef PMK_LOGIND_H
#define PMK_LOGIND_H

#include <cstddef>

#include "linux/pmk_helper.h"
#include "linux/pmk_logind_schedule.h"

namespace pmk {

// Room for a session id and its terminator; a longer id is not taken.
inline constexpr std::size_t session_id_size = max_session_id_length + 1;

// Asks logind about `action` (an action word). Returns 0 when arming may go
// ahead, -1 with the error text set when logind refuses. For "lock" it
// writes the id of the session to lock into `session_id`, or leaves it empty
// when none could be learnt, so that loginctl picks the session itself.
// Only logind's own answer refuses: a bus or logind that cannot be reached,
// or that does not answer within about a second, lets arming go ahead.
int ask_logind(const char *action, char *session_id, std::size_t session_id_capacity) noexcept;

enum class logind_arming {
  armed,      // logind holds the schedule written to `sent`
  refused,    // logind's answer refuses; the error text says why
  use_helper, // no libsystemd, no bus, no logind, or no ScheduleShutdown
  failed,     // no answer in time; the error text says what is left
};

// Asks logind as ask_logind does, then arms `action` ("shutdown" or
// "restart") after `seconds` with ScheduleShutdown. `sent` receives the
// schedule that was sent whenever one was; after `failed` it is emptied
// once the schedule is known to be gone, and otherwise still names what
// may be pending.
logind_arming arm_through_logind(const char *action, int seconds, logind_schedule *sent) noexcept;

}  // namespace pmk

#endif  // PMK_LOGIND_H
