// What the Linux backend asks logind before it arms an action: whether the
// system will carry the action out, and which session a lock is for. The
// helper acts long after the host asked, where nobody sees a failure, so
// logind's answer now is the only warning a caller can get.
#ifndef PMK_LOGIND_H
#define PMK_LOGIND_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pmk_helper.h"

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

// logind's own countdown for shutdown and restart: one schedule for the
// whole machine, which anyone may replace (ScheduleShutdown) or cancel
// (CancelScheduledShutdown, `shutdown -c`), and which everyone sees
// (`shutdown --show`). logind warns the terminals as it counts down.
inline constexpr const char *logind_mechanism = "logind";

// A schedule as logind's ScheduledShutdown property shows it: its type
// ("poweroff", "reboot", ...; empty when nothing is scheduled) and when it
// falls due, in microseconds of CLOCK_REALTIME since the epoch.
struct logind_schedule {
  char type[16];
  std::uint64_t due_us;
};

bool same_schedule(const logind_schedule &a, const logind_schedule &b) noexcept;

// logind's type for `action`: "poweroff" or "reboot"; null for an action
// that logind cannot schedule.
const char *logind_type_for(const char *action) noexcept;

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

// Reads logind's ScheduledShutdown into `now`. False, with `now` emptied,
// when logind cannot be reached or does not answer in time.
bool read_logind_schedule(logind_schedule *now) noexcept;

// Cancels `ours` when logind's schedule is still exactly that one, and
// leaves anyone else's alone. 0 when it is not pending any more, -1 when it
// may be, with the reason in `why`.
int cancel_logind_schedule(const logind_schedule &ours, char *why, std::size_t why_size) noexcept;

// True when DBUS_SYSTEM_BUS_ADDRESS may be used as it stands: one unix:
// address, with a path or an abstract name. Any other address is bypassed
// for the default system socket: unixexec: starts a program that sd-bus
// later waits for without a limit, tcp: resolves a host name synchronously,
// and a list goes on to the next address when the first fails, so none of
// them could be held to the exchange's second. Nor may sd-bus fork under
// the core's lock (unixexec:, x-machine-unix:), where fork() waits for it.
bool usable_bus_address(std::string_view address) noexcept;

// Where the system bus listens unless DBUS_SYSTEM_BUS_ADDRESS says so.
inline constexpr const char *default_system_bus_address = "unix:path=/run/dbus/system_bus_socket";

}  // namespace pmk

#endif  // PMK_LOGIND_H
