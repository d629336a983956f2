// The window's Repeat choice, without a toolkit: what each choice means, the
// entry that Start then makes (through tools/common/scheduler.h, as pmkctl
// every does), and every text the windows show of it. Both windows use it.
#ifndef PMKTIMER_REPEAT_MODEL_H
#define PMKTIMER_REPEAT_MODEL_H

#include <ctime>
#include <string>
#include <string_view>

#include "common/every.h"
#include "common/scheduler.h"

namespace pmktimer {

enum class repeat { never, daily, weekdays, weekends, chosen_days };

// The choices in the order the windows list them.
inline constexpr const char *repeat_labels[] = {"Never", "Daily", "Weekdays", "Weekends",
                                                "Chosen days"};
// The days' check boxes, Monday first, as pmk::tools' day bits.
inline constexpr const char *day_labels[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

struct repeat_request {
  bool ok = false;
  pmk::tools::every_entry entry;
  std::string refusal;  // one sentence, when not ok
};

// The entry that Start makes for `action` at WHEN (a time of day) with the
// repeat `choice` (`chosen_days` as day bits for chosen_days).
repeat_request read_repeat(repeat choice, unsigned chosen_days, std::string_view action,
                           const char *when, bool dry_run);

// "Made the entry shutdown-2330-daily: shutdown at 23:30 (daily), armed 5m before."
std::string entry_made_text(const pmk::tools::every_entry &entry);
// Why an entry could not be made or removed, around the scheduler's reason.
std::string entry_not_made_text(const std::string &reason);
std::string entry_not_removed_text(const std::string &reason);
std::string entries_not_listed_text(const std::string &reason);
// "Removed the entry shutdown-2330-daily."
std::string entry_removed_text(const std::string &name);
// What the list shows of one entry.
std::string entry_line(const pmk::tools::scheduled_entry &item, std::time_t now);
// The pmkctl that an entry runs is missing beside the window's program.
std::string pmkctl_missing_text(const std::string &path);
const char *choose_entry_text();

}  // namespace pmktimer

#endif  // PMKTIMER_REPEAT_MODEL_H
