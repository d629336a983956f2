// The plumbing of every exchange with logind (pmk_logind_link.h), and
// logind's schedule as anyone may read and cancel it. DBUS_SYSTEM_BUS_ADDRESS
// is followed when it names a unix socket, so a test (or a user) can point
// it elsewhere; any other address gives way to the default system socket.
//
// The library calls this under the core's lock, so every call has a
// deadline of its own. sd_bus_call cannot give that: it waits for the
// connection's authentication without a limit of the caller's, so every
// call is sent asynchronously and the bus is driven here until its reply
// comes or the deadline passes.
#include "linux/pmk_logind_schedule.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "linux/pmk_clock.h"
#include "linux/pmk_logind_link.h"

namespace pmk {

#if defined(PMK_HAVE_SD_BUS)

bool open_link(logind_link &link) noexcept {
  link.api = sd_bus_functions();
  if (link.api == nullptr) return false;
  const sd_bus_api &api = *link.api;
  link.deadline_ms = monotonic_ms() + answer_limit_ms;
  const char *configured = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const char *address = configured != nullptr && usable_bus_address(configured)
                            ? configured
                            : default_system_bus_address;
  sd_bus *bus = nullptr;
  if (api.bus_new(&bus) < 0) return false;
  link.bus.reset(bus);
  return api.bus_set_address(bus, address) >= 0 && api.bus_set_bus_client(bus, 1) >= 0 &&
         api.bus_set_trusted(bus, 0) >= 0 && api.bus_start(bus) >= 0;
}

namespace {

int keep_reply(sd_bus_message *reply, void *userdata, sd_bus_error_fields *) noexcept {
  *static_cast<sd_bus_message **>(userdata) = sd_bus_functions()->message_ref(reply);
  return 0;
}

}  // namespace

message_handle reply_to(logind_link &link, sd_bus_message *call) noexcept {
  std::uint64_t now = monotonic_ms();
  if (now >= link.deadline_ms) return nullptr;
  sd_bus_message *reply = nullptr;
  sd_bus_slot *raw_slot = nullptr;
  if (link.api->bus_call_async(link.bus.get(), &raw_slot, call, keep_reply, &reply,
                              (link.deadline_ms - now) * 1000u) < 0)
    return nullptr;
  // Released before the reply, so a late answer can no longer reach `reply`.
  slot_handle slot(raw_slot);
  while (reply == nullptr) {
    const int processed = link.api->bus_process(link.bus.get(), nullptr);
    if (processed < 0) break;
    if (processed > 0) continue;
    now = monotonic_ms();
    if (now >= link.deadline_ms) break;
    // A host's signal (a SIGCHLD, say) cuts the wait short; the deadline
    // still holds.
    const int waited = link.api->bus_wait(link.bus.get(), (link.deadline_ms - now) * 1000u);
    if (waited < 0 && waited != -EINTR) break;
  }
  slot.reset();
  return message_handle(reply);
}

message_handle new_call(logind_link &link, const char *path, const char *interface,
                        const char *member) noexcept {
  sd_bus_message *call = nullptr;
  if (link.api->message_new_method_call(link.bus.get(), &call, logind_service, path, interface,
                                        member) < 0)
    return nullptr;
  return message_handle(call);
}

bool is_error(const logind_link &link, sd_bus_message *reply) noexcept {
  return link.api->message_is_method_error(reply, nullptr) > 0;
}

bool read_string(const logind_link &link, sd_bus_message *message, const char **text) noexcept {
  *text = nullptr;
  return link.api->message_read_basic(message, 's', text) > 0 && *text != nullptr;
}

void start_call(logind_link &link) noexcept { link.deadline_ms = monotonic_ms() + answer_limit_ms; }

error_text error_of(const logind_link &link, sd_bus_message *reply) noexcept {
  const sd_bus_error_fields *error = link.api->message_get_error(reply);
  const char *name = error != nullptr && error->name != nullptr ? error->name : "";
  const char *message = error != nullptr && error->message != nullptr ? error->message : name;
  return {name, message};
}

bool is_one_of(const char *name, std::initializer_list<const char *> names) noexcept {
  for (const char *n : names)
    if (std::strcmp(name, n) == 0) return true;
  return false;
}

bool means_no_answer(const char *name) noexcept {
  return is_one_of(name, {"org.freedesktop.DBus.Error.NoReply",
                          "org.freedesktop.DBus.Error.Timeout",
                          "org.freedesktop.DBus.Error.TimedOut",
                          "org.freedesktop.DBus.Error.Disconnected"});
}

void empty_schedule(logind_schedule *schedule) noexcept {
  schedule->type[0] = '\0';
  schedule->due_us = 0;
}

bool read_schedule(logind_link &link, logind_schedule *now) noexcept {
  empty_schedule(now);
  start_call(link);
  message_handle get = new_call(link, manager_path, "org.freedesktop.DBus.Properties", "Get");
  if (get == nullptr || link.api->message_append_basic(get.get(), 's', manager_interface) < 0 ||
      link.api->message_append_basic(get.get(), 's', "ScheduledShutdown") < 0)
    return false;
  message_handle reply = reply_to(link, get.get());
  if (reply == nullptr || is_error(link, reply.get())) return false;
  const char *type = nullptr;
  std::uint64_t due_us = 0;
  if (link.api->message_enter_container(reply.get(), 'v', "(st)") <= 0 ||
      link.api->message_enter_container(reply.get(), 'r', "st") <= 0 ||
      !read_string(link, reply.get(), &type) ||
      link.api->message_read_basic(reply.get(), 't', &due_us) <= 0)
    return false;
  // A type that does not fit is no type of ours, and is kept unequal to one.
  std::snprintf(now->type, sizeof now->type, "%s", type);
  now->due_us = due_us;
  return true;
}

int cancel_if_ours(logind_link &link, const logind_schedule &ours, char *why,
                   std::size_t why_size) noexcept {
  logind_schedule now;
  if (!read_schedule(link, &now)) {
    std::snprintf(why, why_size, "logind's schedule could not be read");
    return -1;
  }
  if (!same_schedule(now, ours)) return 0;  // gone, or someone else's by now
  start_call(link);
  message_handle call = new_call(link, manager_path, manager_interface, "CancelScheduledShutdown");
  if (call == nullptr) {
    std::snprintf(why, why_size, "the cancel could not be sent");
    return -1;
  }
  message_handle reply = reply_to(link, call.get());
  const bool refused = reply != nullptr && is_error(link, reply.get());
  const error_text error = refused ? error_of(link, reply.get()) : error_text{"", ""};
  if (reply == nullptr || means_no_answer(error.name)) {
    std::snprintf(why, why_size, "logind did not answer CancelScheduledShutdown in time");
    return -1;
  }
  if (refused) {
    std::snprintf(why, why_size, "logind refuses CancelScheduledShutdown (%s)", error.message);
    return -1;
  }
  return 0;
}

bool read_logind_schedule(logind_schedule *now) noexcept {
  empty_schedule(now);
  logind_link link;
  return open_link(link) && read_schedule(link, now);
}

int cancel_logind_schedule(const logind_schedule &ours, char *why, std::size_t why_size) noexcept {
  logind_link link;
  if (!open_link(link)) {
    std::snprintf(why, why_size, "the system bus cannot be reached");
    return -1;
  }
  return cancel_if_ours(link, ours, why, why_size);
}

#else  // !PMK_HAVE_SD_BUS

bool read_logind_schedule(logind_schedule *now) noexcept {
  now->type[0] = '\0';
  now->due_us = 0;
  return false;
}

int cancel_logind_schedule(const logind_schedule &, char *why, std::size_t why_size) noexcept {
  std::snprintf(why, why_size, "this build cannot reach logind");
  return -1;
}

#endif

bool same_schedule(const logind_schedule &a, const logind_schedule &b) noexcept {
  return a.type[0] != '\0' && std::strcmp(a.type, b.type) == 0 && a.due_us == b.due_us;
}

bool usable_bus_address(std::string_view address) noexcept {
  constexpr std::string_view transport = "unix:";
  if (address.substr(0, transport.size()) != transport ||
      address.find(';') != std::string_view::npos)
    return false;
  std::string_view rest = address.substr(transport.size());
  if (rest.empty() || rest.back() == ',') return false;
  int places = 0;  // path= and abstract=, of which there must be one
  while (!rest.empty()) {
    const std::size_t end = rest.find(',');
    const std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals + 1 == pair.size()) return false;
    const std::string_view key = pair.substr(0, equals);
    if (key == "path" || key == "abstract")
      ++places;
    else if (key != "guid")
      return false;
  }
  return places == 1;
}

}  // namespace pmk
