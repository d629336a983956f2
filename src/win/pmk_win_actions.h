// What each action is on Windows: one row per action word, which every
// part of the Windows backend reads. Adding an action means adding its row
// here (and, for one armed through a helper, its command in
// pmk_win_helper.h).
//
// Shutdown and restart become shutdown.exe's own countdown, which Windows
// shows and `shutdown /a` cancels; every other action goes to a hidden
// helper that waits and then runs the command of the row's step.
#ifndef PMK_WIN_ACTIONS_H
#define PMK_WIN_ACTIONS_H

#include <cstddef>
#include <iterator>
#include <string_view>

#include "pmk_rules.h"
#include "win/pmk_win_helper.h"

namespace pmk::win {

enum class arming { shutdown_exe, helper };

struct action_row {
  const char *action;         // the action word
  arming how;
  const char *shutdown_flag;  // shutdown.exe's, when armed through it
  helper_step step;           // what the helper does, when armed through one (else unused)
};

// Sleep's step is where the machine has S1-S3; on Modern Standby the
// helper turns the display off instead (pmk_win.cpp's plan_helper).
inline constexpr action_row action_rows[] = {
    {"shutdown", arming::shutdown_exe, "/s", {}},
    {"restart", arming::shutdown_exe, "/r", {}},
    {"sleep", arming::helper, nullptr, helper_step::suspend},
    {"hibernate", arming::helper, nullptr, helper_step::hibernate},
    {"lock", arming::helper, nullptr, helper_step::lock},
};

// The row of `action`, or null for a word that is no action.
constexpr const action_row *action_row_for(std::string_view action) noexcept {
  for (const action_row &row : action_rows)
    if (action == row.action) return &row;
  return nullptr;
}

// Whether `action` is armed as a shutdown.exe countdown.
constexpr bool armed_by_shutdown_exe(std::string_view action) noexcept {
  const action_row *row = action_row_for(action);
  return row != nullptr && row->how == arming::shutdown_exe;
}

// Whether the helper's command for `step` carries out `action`.
constexpr bool step_carries_out(helper_step step, std::string_view action) noexcept {
  for (const helper_command &c : helper_commands)
    if (c.step == step) return action == c.action;
  return false;
}

// The rows are the action words, in their order, and each helper's step
// is a command that carries out that very action.
constexpr bool rows_agree() noexcept {
  if (std::size(action_rows) != action_words.size()) return false;
  for (std::size_t i = 0; i < action_words.size(); ++i) {
    const action_row &row = action_rows[i];
    if (action_words[i] != row.action) return false;
    if ((row.how == arming::shutdown_exe) != (row.shutdown_flag != nullptr)) return false;
    if (row.how == arming::helper && !step_carries_out(row.step, row.action)) return false;
  }
  return true;
}
static_assert(rows_agree());

}  // namespace pmk::win

#endif  // PMK_WIN_ACTIONS_H
