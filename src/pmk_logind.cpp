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
#  include <initializer_list>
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

enum class capability {
  granted,    // logind answered, and not with a refusal
  refused,    // the error text says why
  unreached,  // no bus, no logind, no answer in time, or no such method
};

// Every call has the same limit of its own, counted from when it is made.
void start_call(logind_link &link) noexcept { link.deadline_ms = monotonic_ms() + answer_limit_ms; }

capability ask_capability(logind_link &link, const char *action, const char *method) noexcept {
  start_call(link);
  message_handle call = new_call(link, manager_path, manager_interface, method);
  if (call == nullptr) return capability::unreached;
  message_handle reply = reply_to(link, call.get());
  if (reply == nullptr || is_error(link, reply.get())) return capability::unreached;
  const char *answer = nullptr;
  if (!read_string(link, reply.get(), &answer)) return capability::unreached;
  for (const refusal &r : refusals) {
    if (std::strcmp(answer, r.answer) == 0) {
      pmk_set_error("cannot arm %s: logind answers \"%s\" to %s (%s)", action, answer, method,
                    r.reason);
      return capability::refused;
    }
  }
  // "yes", and any answer logind may learn later, arm as before.
  return capability::granted;
}

int check_capability(const char *action, const char *method) noexcept {
  logind_link link;
  if (!open_link(link)) return 0;
  return ask_capability(link, action, method) == capability::refused ? -1 : 0;
}

// The name and message of an error reply, never null.
struct error_text {
  const char *name;
  const char *message;
};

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

// Errors that say there is no logind, or none with the method, to ask.
bool means_not_there(const char *name) noexcept {
  return is_one_of(name, {"org.freedesktop.DBus.Error.ServiceUnknown",
                          "org.freedesktop.DBus.Error.NameHasNoOwner",
                          "org.freedesktop.DBus.Error.UnknownMethod",
                          "org.freedesktop.DBus.Error.UnknownObject",
                          "org.freedesktop.DBus.Error.UnknownInterface"});
}

// Errors that sd-bus makes up itself when no reply came (the call timed
// out, the connection went): logind may have acted on the call all the same.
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

// Reads ScheduledShutdown, a (st) in a variant, over `link`.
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

// CancelScheduledShutdown when the schedule is still `ours`.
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
  if (reply == nullptr) {
    std::snprintf(why, why_size, "logind did not answer CancelScheduledShutdown in time");
    return -1;
  }
  if (is_error(link, reply.get())) {
    const error_text error = error_of(link, reply.get());
    std::snprintf(why, why_size, "logind refuses CancelScheduledShutdown (%s)", error.message);
    return -1;
  }
  return 0;
}

// After a ScheduleShutdown that got no answer: it may have gone through,
// so whatever of it is there is cancelled. True when nothing of it is left.
bool undo_unanswered(const char *action, const logind_schedule &sent) noexcept {
  logind_link link;
  char why[160] = "the system bus cannot be reached";
  if (open_link(link) && cancel_if_ours(link, sent, why, sizeof why) == 0) {
    pmk_set_error("cannot arm %s: logind did not answer ScheduleShutdown in time", action);
    return true;
  }
  pmk_set_error("cannot arm %s: logind did not answer ScheduleShutdown in time, and a %s it may "
                "have scheduled is still unchecked (%s); the next abort cancels it",
                action, sent.type, why);
  return false;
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

bool same_schedule(const logind_schedule &a, const logind_schedule &b) noexcept {
  return a.type[0] != '\0' && std::strcmp(a.type, b.type) == 0 && a.due_us == b.due_us;
}

const char *logind_type_for(const char *action) noexcept {
  if (action == nullptr) return nullptr;
  if (std::strcmp(action, "shutdown") == 0) return "poweroff";
  if (std::strcmp(action, "restart") == 0) return "reboot";
  return nullptr;
}

#if defined(PMK_HAVE_SD_BUS)

logind_arming arm_through_logind(const char *action, int seconds, logind_schedule *sent) noexcept {
  empty_schedule(sent);
  const char *type = logind_type_for(action);
  const char *method = action != nullptr ? capability_method_for(action) : nullptr;
  if (type == nullptr || method == nullptr) return logind_arming::use_helper;
  logind_link link;
  if (!open_link(link)) return logind_arming::use_helper;
  switch (ask_capability(link, action, method)) {
    case capability::refused: return logind_arming::refused;
    case capability::unreached: return logind_arming::use_helper;
    case capability::granted: break;
  }

  start_call(link);
  // When, on the wall clock, as logind counts; seconds never exceed a day.
  const std::uint64_t due_us = realtime_us() + static_cast<std::uint64_t>(seconds) * 1000000u;
  message_handle call = new_call(link, manager_path, manager_interface, "ScheduleShutdown");
  if (call == nullptr || link.api->message_append_basic(call.get(), 's', type) < 0 ||
      link.api->message_append_basic(call.get(), 't', &due_us) < 0)
    return logind_arming::use_helper;  // nothing was sent
  std::snprintf(sent->type, sizeof sent->type, "%s", type);
  sent->due_us = due_us;
  message_handle reply = reply_to(link, call.get());
  if (reply != nullptr && !is_error(link, reply.get())) return logind_arming::armed;
  if (reply != nullptr) {
    const error_text error = error_of(link, reply.get());
    if (means_not_there(error.name)) {
      empty_schedule(sent);
      return logind_arming::use_helper;
    }
    if (!means_no_answer(error.name)) {
      // An answer, and a refusal: polkit's, or logind's own.
      empty_schedule(sent);
      pmk_set_error("cannot arm %s: logind refuses ScheduleShutdown (%s)", action, error.message);
      return logind_arming::refused;
    }
  }
  if (undo_unanswered(action, *sent)) empty_schedule(sent);
  return logind_arming::failed;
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

logind_arming arm_through_logind(const char *, int, logind_schedule *sent) noexcept {
  sent->type[0] = '\0';
  sent->due_us = 0;
  return logind_arming::use_helper;
}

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
