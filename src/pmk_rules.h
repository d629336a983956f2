// Rules that every backend and every host share: the action words, the
// delay bounds, the mechanism words, the dry-run switch and its readers,
// and the mechanism buffer contract. One place for each, so that the
// backends and the tools can never disagree. What each action becomes on a
// system is that system's row (linux/pmk_actions.h, win/pmk_win_actions.h).
#ifndef PMK_RULES_H
#define PMK_RULES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pmk {

inline constexpr std::array<std::string_view, 5> action_words = {
    "shutdown", "restart", "sleep", "hibernate", "lock"};

inline constexpr int min_delay_s = 5;
inline constexpr int max_delay_s = 86400;

// Whole, case-sensitive comparison; null is no word.
constexpr bool is_action_word(const char *text) noexcept {
  if (text == nullptr) return false;
  for (std::string_view word : action_words) {
    if (word == text) return true;
  }
  return false;
}

constexpr bool delay_in_range(int seconds) noexcept {
  return seconds >= min_delay_s && seconds <= max_delay_s;
}

// The mechanism words: how an action was armed, as the status document and
// pmkctl name it.
inline constexpr const char *shutdown_exe_mechanism = "shutdown.exe";  // Windows' countdown
inline constexpr const char *helper_mechanism = "helper";  // a process that waits, then acts
inline constexpr const char *logind_mechanism = "logind";  // logind's countdown, on Linux
inline constexpr const char *stub_mechanism = "stub";      // a dry run: nothing armed
inline constexpr const char *no_mechanism = "none";        // nothing is pending
inline constexpr const char *unknown_mechanism = "unknown";  // armed, but the backend named none

// How long a disarm waits for a helper it has killed to end, on every
// system and in pmkctl's abort alike.
inline constexpr int helper_exit_wait_ms = 2000;

// Name of the environment variable that selects dry-run mode, and the size
// of the buffer its value is read into (so at most 31 characters count).
inline constexpr const char *dry_run_variable = "PMK_DRY_RUN";
inline constexpr std::size_t dry_run_buffer_size = 32;

// Dry-run mode is on for a value of 1 to 31 characters other than "0",
// "false" and "no" (the last two in any letter case). `length` is the count
// that GetEnvironmentVariableA gives for the value: 0 when the variable is
// missing or empty, its length when it fits the buffer, more than 31 when it
// does not. Nothing is trimmed.
bool dry_run_selected(const char *value, std::size_t length) noexcept;

// Whether dry-run mode is selected now, as getenv sees the environment.
bool dry_run_from_getenv() noexcept;

// Whether dry-run mode is selected now, as GetEnvironmentVariableA (or a
// function of its shape, passed as `get_variable`) sees the environment:
// on Windows that is the process's own environment block, which the C
// runtime's copy behind getenv does not follow.
template <typename GetVariable>
bool dry_run_from(GetVariable get_variable) noexcept {
  char value[dry_run_buffer_size];
  const auto length =
      get_variable(dry_run_variable, value, static_cast<std::uint32_t>(sizeof value));
  return dry_run_selected(value, static_cast<std::size_t>(length));
}

// The mechanism buffer contract: on success a backend writes its mechanism
// word, truncated and always terminated, unless the buffer is null or has no
// room at all.
void write_mechanism(char *buffer, std::size_t size, const char *word) noexcept;

}  // namespace pmk

#endif  // PMK_RULES_H
