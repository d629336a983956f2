// The plumbing of every exchange with logind over the system bus, shared by
// the library's backend (pmk_logind.cpp) and pmkctl, which reads and
// cancels logind's schedule for whoever runs it (pmk_logind_link.cpp).
// Internal; only with PMK_HAVE_SD_BUS.
#ifndef PMK_LOGIND_LINK_H
#define PMK_LOGIND_LINK_H

#if defined(PMK_HAVE_SD_BUS)

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "linux/pmk_logind_schedule.h"
#include "linux/pmk_sd_bus.h"

namespace pmk {

inline constexpr std::uint64_t answer_limit_ms = 1000;

inline constexpr const char *logind_service = "org.freedesktop.login1";
inline constexpr const char *manager_path = "/org/freedesktop/login1";
inline constexpr const char *manager_interface = "org.freedesktop.login1.Manager";

// Handles are only made once sd_bus_functions() has answered, so the table
// is there when they go.
struct bus_closer {
  void operator()(sd_bus *bus) const noexcept { sd_bus_functions()->bus_close_unref(bus); }
};
struct message_releaser {
  void operator()(sd_bus_message *message) const noexcept {
    sd_bus_functions()->message_unref(message);
  }
};
struct slot_releaser {
  void operator()(sd_bus_slot *slot) const noexcept { sd_bus_functions()->slot_unref(slot); }
};
using bus_handle = std::unique_ptr<sd_bus, bus_closer>;
using message_handle = std::unique_ptr<sd_bus_message, message_releaser>;
using slot_handle = std::unique_ptr<sd_bus_slot, slot_releaser>;

// One connection to the system bus and the deadline of the call in hand.
struct logind_link {
  const sd_bus_api *api = nullptr;
  bus_handle bus;
  std::uint64_t deadline_ms = 0;
};

struct error_text {
  const char *name;
  const char *message;
};

// Connects as sd_bus_open_system does, but only to an address that
// usable_bus_address accepts. False without libsystemd.
bool open_link(logind_link &link) noexcept;
// Every call has the same limit of its own, counted from when it is made.
void start_call(logind_link &link) noexcept;
message_handle new_call(logind_link &link, const char *path, const char *interface,
                        const char *member) noexcept;
// Sends `call` and drives the bus until its reply (a return or an error)
// arrives. Null when the bus fails or the deadline passes first.
message_handle reply_to(logind_link &link, sd_bus_message *call) noexcept;
bool is_error(const logind_link &link, sd_bus_message *reply) noexcept;
bool read_string(const logind_link &link, sd_bus_message *message, const char **text) noexcept;
// The name and message of an error reply, never null.
error_text error_of(const logind_link &link, sd_bus_message *reply) noexcept;

// True when `name` is one of `names`.
bool is_one_of(const char *name, std::initializer_list<const char *> names) noexcept;
// Errors that sd-bus makes up itself when no reply came (the call timed
// out, the connection went): logind may have acted on the call all the same.
bool means_no_answer(const char *name) noexcept;

void empty_schedule(logind_schedule *schedule) noexcept;
// Reads ScheduledShutdown, a (st) in a variant, over `link`.
bool read_schedule(logind_link &link, logind_schedule *now) noexcept;
// CancelScheduledShutdown when the schedule is still `ours`; as
// cancel_logind_schedule.
int cancel_if_ours(logind_link &link, const logind_schedule &ours, char *why,
                   std::size_t why_size) noexcept;

}  // namespace pmk

#endif  // PMK_HAVE_SD_BUS

#endif  // PMK_LOGIND_LINK_H
