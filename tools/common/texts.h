// Sentences that pmkctl's help and both windows' usage say alike, so that
// the three programs describe the same rules in the same words.
#ifndef PMK_TOOLS_TEXTS_H
#define PMK_TOOLS_TEXTS_H

#include <string>
#include <string_view>

#include "pmk_rules.h"

namespace pmk::tools {

inline constexpr const char *dry_run_sentence =
    "PMK_DRY_RUN=1 goes through every step without arming anything.";

static_assert(pmk::min_delay_s == 5 && pmk::max_delay_s == 24 * 60 * 60,
              "the delay sentence names the library's bounds");
inline constexpr const char *delay_bounds_sentence =
    "The delay must come to 5 seconds up to 24 hours";

// "ACTION is shutdown, restart, sleep, hibernate or lock", from the rules.
inline std::string action_words_sentence() {
  std::string text = "ACTION is ";
  for (std::size_t i = 0; i < pmk::action_words.size(); ++i) {
    if (i > 0) text += i + 1 == pmk::action_words.size() ? " or " : ", ";
    text += pmk::action_words[i];
  }
  return text;
}

}  // namespace pmk::tools

#endif  // PMK_TOOLS_TEXTS_H
