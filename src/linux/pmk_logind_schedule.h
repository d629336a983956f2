// logind's schedule as anyone may read and cancel it, shared by the Linux
// backend and pmkctl (pmk_logind_link.cpp): logind's own countdown for
// shutdown and restart, one schedule for the whole machine, which anyone
// may replace (ScheduleShutdown) or cancel (CancelScheduledShutdown,
// `shutdown -c`), and which everyone sees (`shutdown --show`). logind warns
// the terminals as it counts down.
#ifndef PMK_LOGIND_SCHEDULE_H
#define PMK_LOGIND_SCHEDULE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pmk {

// A schedule as logind's ScheduledShutdown property shows it: its type
// ("poweroff", "reboot", ...; empty when nothing is scheduled) and when it
// falls due, in microseconds of CLOCK_REALTIME since the epoch.
struct logind_schedule {
  char type[16];
  std::uint64_t due_us;
};

bool same_schedule(const logind_schedule &a, const logind_schedule &b) noexcept;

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

#endif  // PMK_LOGIND_SCHEDULE_H
