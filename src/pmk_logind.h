// What the Linux backend asks logind before it arms an action: whether the
// system will carry the action out, and which session a lock is for. The
// helper acts long after the host asked, where nobody sees a failure, so
// logind's answer now is the only warning a caller can get.
#ifndef PMK_LOGIND_H
#define PMK_LOGIND_H

#include <cstddef>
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
