// What the backend asks logind, and shutdown and restart armed on logind's
// scheduler, over the plumbing of pmk_logind_link.h.
//
// libsystemd is loaded at the first call that needs the bus
// (pmk_sd_bus.h). Where it cannot be loaded, or in a build without logind,
// the backend behaves as when logind cannot be reached: it arms through the
// helper without asking, and a lock still takes the host's XDG_SESSION_ID.
#include "linux/pmk_logind.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "linux/pmk_clock.h"
#include "pmk_platform.h"

#if defined(PMK_HAVE_SD_BUS)
#  include "linux/pmk_logind_link.h"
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

#if defined(PMK_HAVE_SD_BUS)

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

enum class capability {
  granted,    // logind answered, and not with a refusal
  refused,    // the error text says why
  unreached,  // no bus, no logind, no answer in time, or no such method
};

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
  // "yes" arms; so does any answer logind may learn later, since only the
  // answers above say that the action will not happen.
  return capability::granted;
}

int check_capability(const char *action, const char *method) noexcept {
  logind_link link;
  if (!open_link(link)) return 0;
  return ask_capability(link, action, method) == capability::refused ? -1 : 0;
}

// Errors that say there is no logind, or none with the method, to ask.
bool means_not_there(const char *name) noexcept {
  return is_one_of(name, {"org.freedesktop.DBus.Error.ServiceUnknown",
                          "org.freedesktop.DBus.Error.NameHasNoOwner",
                          "org.freedesktop.DBus.Error.UnknownMethod",
                          "org.freedesktop.DBus.Error.UnknownObject",
                          "org.freedesktop.DBus.Error.UnknownInterface"});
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
  start_call(link);
  message_handle call = new_call(link, manager_path, manager_interface, "GetSessionByPID");
  const std::uint32_t caller = 0;
  if (call == nullptr || link.api->message_append_basic(call.get(), 'u', &caller) < 0) return 0;
  message_handle reply = reply_to(link, call.get());
  if (reply == nullptr) return 0;
  if (is_error(link, reply.get())) {
    const error_text error = error_of(link, reply.get());
    if (std::strcmp(error.name, no_session_error) != 0) return 0;
    pmk_set_error("cannot arm lock: logind finds no session to lock for this process (%s)",
                  error.message);
    return -1;
  }
  const char *session_path = nullptr;
  if (link.api->message_read_basic(reply.get(), 'o', &session_path) <= 0 ||
      session_path == nullptr)
    return 0;

  start_call(link);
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

#if defined(PMK_HAVE_SD_BUS)

logind_arming arm_through_logind(const char *action, int seconds, logind_schedule *sent) noexcept {
  empty_schedule(sent);
  const action_command *row = action != nullptr ? command_for(action) : nullptr;
  const char *type = row != nullptr ? row->logind_type : nullptr;
  const char *method = row != nullptr ? row->can_method : nullptr;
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

#else  // !PMK_HAVE_SD_BUS

logind_arming arm_through_logind(const char *, int, logind_schedule *sent) noexcept {
  sent->type[0] = '\0';
  sent->due_us = 0;
  return logind_arming::use_helper;
}

#endif

int ask_logind(const char *action, char *session_id, std::size_t session_id_capacity) noexcept {
  if (session_id != nullptr && session_id_capacity != 0) session_id[0] = '\0';
  const action_command *row = action != nullptr ? command_for(action) : nullptr;
  if (row == nullptr) return 0;
  // A command that takes a session (a lock) needs to know which one.
  if (row->takes_session) {
    const char *from_environment = std::getenv("XDG_SESSION_ID");
    if (usable_session_id(from_environment)) {
      take_session_id(session_id, session_id_capacity, from_environment);
      return 0;
    }
    return find_host_session(session_id, session_id_capacity);
  }
  return row->can_method != nullptr ? check_capability(action, row->can_method) : 0;
}

}  // namespace pmk
