// logind over the system bus, through sd-bus. DBUS_SYSTEM_BUS_ADDRESS is
// followed when it names a unix socket, so a test (or a user) can point it
// elsewhere; any other address gives way to the default system socket.
//
// This runs under the core's lock, so the whole exchange, from connecting
// to the last reply, has one deadline of its own. sd_bus_call cannot give
// that: it waits for the connection's authentication without a limit of
// the caller's, so every call is sent asynchronously and the bus is driven
// here until its reply comes or the deadline passes.
//
// libsystemd is loaded at the first call that needs the bus
// (pmk_sd_bus.h). Where it cannot be loaded, or in a build without logind,
// the backend behaves as when logind cannot be reached: it arms as it always
// did, and a lock still takes the host's XDG_SESSION_ID.
#include "pmk_logind.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pmk_clock.h"
#include "pmk_platform.h"

#if defined(PMK_HAVE_SD_BUS)
#  include <memory>

#  include "pmk_sd_bus.h"
#endif

namespace pmk {
namespace {

// Session ids are logind's own short names ("3", "c2"). Only such a name is
// taken from the environment; anything else may have been set by anyone.
bool usable_session_id(const char *text) noexcept {
  return text != nullptr && pmk::is_session_id(std::string_view(text, strnlen(text, session_id_size)));
}

// A cut id would name another session, so one that does not fit is left out.
void take_session_id(char *buffer, std::size_t capacity, const char *id) noexcept {
  if (buffer != nullptr && std::strlen(id) < capacity) std::snprintf(buffer, capacity, "%s", id);
}

struct capability_method {
  const char *action;
  const char *method;
};

constexpr capability_method capability_methods[] = {
    {"shutdown", "CanPowerOff"},
    {"restart", "CanReboot"},
    {"sleep", "CanSuspend"},
    {"hibernate", "CanHibernate"},
};

const char *capability_method_for(const char *action) noexcept {
  for (const capability_method &m : capability_methods)
    if (std::strcmp(m.action, action) == 0) return m.method;
  return nullptr;
}

#if defined(PMK_HAVE_SD_BUS)

constexpr std::uint64_t answer_limit_ms = 1000;

constexpr const char *logind_service = "org.freedesktop.login1";
constexpr const char *manager_path = "/org/freedesktop/login1";
constexpr const char *manager_interface = "org.freedesktop.login1.Manager";
constexpr const char *session_interface = "org.freedesktop.login1.Session";
constexpr const char *no_session_error = "org.freedesktop.login1.NoSessionForPID";

// logind's answers that mean the action will not happen, and why.
struct refusal {
  const char *answer;
  const char *reason;
};

constexpr refusal refusals[] = {
    {"na", "not supported on this system"},
    {"no", "not permitted for this user"},
    {"challenge",
     "it needs authentication, and the waiting helper cannot answer an authentication prompt"},
};

// Only made once sd_bus_functions() has answered, so the table is there.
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

// One connection to the system bus and the deadline for all its calls.
struct logind_link {
  const sd_bus_api *api = nullptr;
  bus_handle bus;
  std::uint64_t deadline_ms = 0;
};

// Connects as sd_bus_open_system does, but only to an address that
// usable_bus_address accepts. False without libsystemd.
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

int keep_reply(sd_bus_message *reply, void *userdata, sd_bus_error_fields *) noexcept {
  *static_cast<sd_bus_message **>(userdata) = sd_bus_functions()->message_ref(reply);
  return 0;
}

// Sends `call` and drives the bus until its reply (a return or an error)
// arrives. Null when the bus fails or the deadline passes first.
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

int check_capability(const char *action, const char *method) noexcept {
  logind_link link;
  if (!open_link(link)) return 0;
  message_handle call = new_call(link, manager_path, manager_interface, method);
  if (call == nullptr) return 0;
  message_handle reply = reply_to(link, call.get());
  if (reply == nullptr || is_error(link, reply.get())) return 0;
  const char *answer = nullptr;
  if (!read_string(link, reply.get(), &answer)) return 0;
  for (const refusal &r : refusals) {
    if (std::strcmp(answer, r.answer) == 0) {
      pmk_set_error("cannot arm %s: logind answers \"%s\" to %s (%s)", action, answer, method,
                    r.reason);
      return -1;
    }
  }
  // "yes", and any answer logind may learn later, arm as before.
  return 0;
}

// The session the host process belongs to, by logind's GetSessionByPID and
// the session's Id. Refuses only when logind says there is no session. The
// process id asked for is 0, the caller: logind takes it from the
// connection's credentials, which stay right where the host's PID namespace
// is not the bus's (a container that shares the host's bus).
int find_host_session(char *session_id, std::size_t capacity) noexcept {
  logind_link link;
  if (!open_link(link)) return 0;
  message_handle call = new_call(link, manager_path, manager_interface, "GetSessionByPID");
  const std::uint32_t caller = 0;
  if (call == nullptr || link.api->message_append_basic(call.get(), 'u', &caller) < 0) return 0;
  message_handle reply = reply_to(link, call.get());
  if (reply == nullptr) return 0;
  if (is_error(link, reply.get())) {
    const sd_bus_error_fields *error = link.api->message_get_error(reply.get());
    if (error == nullptr || error->name == nullptr ||
        std::strcmp(error->name, no_session_error) != 0)
      return 0;
    pmk_set_error("cannot arm lock: logind finds no session to lock for this process (%s)",
                  error->message != nullptr ? error->message : error->name);
    return -1;
  }
  const char *session_path = nullptr;
  if (link.api->message_read_basic(reply.get(), 'o', &session_path) <= 0 ||
      session_path == nullptr)
    return 0;

  message_handle get = new_call(link, session_path, "org.freedesktop.DBus.Properties", "Get");
  // Strings are appended from the text itself, not from a pointer to it.
  if (get == nullptr || link.api->message_append_basic(get.get(), 's', session_interface) < 0 ||
      link.api->message_append_basic(get.get(), 's', "Id") < 0)
    return 0;
  message_handle property = reply_to(link, get.get());
  if (property == nullptr || is_error(link, property.get())) return 0;
  const char *id = nullptr;
  if (link.api->message_enter_container(property.get(), 'v', "s") <= 0 ||
      !read_string(link, property.get(), &id))
    return 0;
  if (usable_session_id(id)) take_session_id(session_id, capacity, id);
  return 0;
}

#else  // !PMK_HAVE_SD_BUS

int check_capability(const char *, const char *) noexcept { return 0; }
int find_host_session(char *, std::size_t) noexcept { return 0; }

#endif

}  // namespace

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

int ask_logind(const char *action, char *session_id, std::size_t session_id_capacity) noexcept {
  if (session_id != nullptr && session_id_capacity != 0) session_id[0] = '\0';
  if (action == nullptr) return 0;
  if (std::strcmp(action, "lock") == 0) {
    const char *from_environment = std::getenv("XDG_SESSION_ID");
    if (usable_session_id(from_environment)) {
      take_session_id(session_id, session_id_capacity, from_environment);
      return 0;
    }
    return find_host_session(session_id, session_id_capacity);
  }
  const char *method = capability_method_for(action);
  return method != nullptr ? check_capability(action, method) : 0;
}

}  // namespace pmk
