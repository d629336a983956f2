// What each action is on Linux: one row per action word, which the backend,
// its logind exchange and pmkctl all read. Adding an action means adding
// its row here.
//
// Every action can be armed through a helper, which waits and then runs the
// row's command. An action with a logind type is armed on logind's own
// countdown (ScheduleShutdown) first, where logind has one, and through the
// helper only where it has none. An action with a Can* method is armed only
// when logind, asked by that method, does not refuse it.
#ifndef PMK_LINUX_ACTIONS_H
#define PMK_LINUX_ACTIONS_H

#include <cstddef>
#include <iterator>
#include <string_view>

#include "pmk_rules.h"

namespace pmk {

struct action_command {
  const char *action;    // the action word
  const char *program;   // the helper's command: the program,
  const char *argument;  // its argument,
  bool takes_session;    // and a session id that may follow the argument
  const char *can_method;   // logind's Can* method for it, or null
  const char *logind_type;  // logind's type for its countdown, or null for none
};

inline constexpr action_command action_commands[] = {
    {"shutdown", "systemctl", "poweroff", false, "CanPowerOff", "poweroff"},
    {"restart", "systemctl", "reboot", false, "CanReboot", "reboot"},
    {"sleep", "systemctl", "suspend", false, "CanSuspend", nullptr},
    {"hibernate", "systemctl", "hibernate", false, "CanHibernate", nullptr},
    {"lock", "loginctl", "lock-session", true, nullptr, nullptr},
};

// The row of `action`, or null for a word that is no action.
constexpr const action_command *command_for(std::string_view action) noexcept {
  for (const action_command &c : action_commands)
    if (action == c.action) return &c;
  return nullptr;
}

// The row whose logind type is `type`, or null for a type that pmkclock
// does not arm ("halt", "kexec").
constexpr const action_command *command_for_logind_type(std::string_view type) noexcept {
  for (const action_command &c : action_commands)
    if (c.logind_type != nullptr && type == c.logind_type) return &c;
  return nullptr;
}

// The rows are the action words, in their order.
constexpr bool rows_are_the_action_words() noexcept {
  if (std::size(action_commands) != action_words.size()) return false;
  for (std::size_t i = 0; i < action_words.size(); ++i)
    if (action_words[i] != action_commands[i].action) return false;
  return true;
}
static_assert(rows_are_the_action_words());

}  // namespace pmk

#endif  // PMK_LINUX_ACTIONS_H
