// The shape of a Linux helper's arguments, in one place: the backend builds
// a helper's argv from it, and pmkctl recognises a running helper by it in
// /proc, so the two can never drift apart. Header-only, so that pmkctl can
// use it without the library exporting anything more.
//
// A helper is
//   /bin/sh -p -c SCRIPT pmkclock-helper DELAY DEADLINE PROGRAM ARGUMENT [SESSION]
// where the script sleeps DELAY seconds and then runs PROGRAM ARGUMENT
// (and SESSION, which only "loginctl lock-session" takes). DEADLINE is when
// the action falls due, in milliseconds on CLOCK_MONOTONIC (awake time, as
// `sleep` counts it), so that another process can tell the time left.
#ifndef PMK_HELPER_H
#define PMK_HELPER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "linux/pmk_actions.h"
#include "pmk_rules.h"

namespace pmk {

inline constexpr const char *helper_shell = "/bin/sh";
// Where /bin/sh is bash, -p makes it ignore the functions, SHELLOPTS and
// BASHOPTS it would import from the host's environment (an exported `sleep`
// function would act at once, SHELLOPTS=noexec never); dash takes -p and
// ignores them anyway. The environment itself (PATH, locale) goes through.
inline constexpr const char *helper_shell_option = "-p";
// Only these constant words, the delay's digits and a checked session id
// reach the shell: the caller's text never does.
inline constexpr const char *helper_script = "sleep \"$1\" || exit; shift 2; exec \"$@\"";
// $0 of the script, and what `ps` shows after the shell's own name.
inline constexpr const char *helper_name = "pmkclock-helper";

// logind's ids are short ("3", "c2"); a longer word is no session id.
inline constexpr std::size_t max_session_id_length = 63;

// Letters, digits, '_' and '-' only, so that the word can never be taken for
// an option or carry anything the shell or loginctl would read as more.
constexpr bool is_session_id(std::string_view word) noexcept {
  if (word.empty() || word.size() > max_session_id_length || word[0] == '-') return false;
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

inline constexpr std::size_t helper_words_without_session = 9;

// A helper's argv, ready for posix_spawn: `words` ends with a null pointer
// and points into `delay` and `deadline` and at constant texts (and at
// `session`, which must outlive it). Built in place and never copied, since
// a copy's words would point into the original.
struct helper_argv {
  // `deadline_ms` is when the action falls due on CLOCK_MONOTONIC, in
  // milliseconds. `session` is null, or a word that is_session_id accepts,
  // for a command that takes one; otherwise it is left out.
  helper_argv(const action_command &command, int seconds, std::uint64_t deadline_ms,
              const char *session = nullptr) noexcept {
    std::snprintf(delay, sizeof delay, "%d", seconds);
    std::snprintf(deadline, sizeof deadline, "%llu", static_cast<unsigned long long>(deadline_ms));
    const char *fixed[] = {helper_shell, helper_shell_option, "-c",           helper_script,
                           helper_name,  delay,               deadline,       command.program,
                           command.argument};
    std::size_t n = 0;
    for (const char *w : fixed) words[n++] = w;
    if (session != nullptr && command.takes_session && is_session_id(session))
      words[n++] = session;
    words[n] = nullptr;
  }
  helper_argv(const helper_argv &) = delete;
  helper_argv &operator=(const helper_argv &) = delete;

  char delay[16]{};
  char deadline[24]{};
  const char *words[helper_words_without_session + 2]{};
};

// What a helper's arguments say.
struct helper_match {
  const action_command *command;
  int delay_s;
  std::uint64_t deadline_ms;  // on CLOCK_MONOTONIC
};

namespace helper_detail {

// The delay as helper_argv writes it: plain decimal digits, no sign, no
// leading zero, within the library's bounds.
constexpr bool parse_delay(std::string_view word, int *seconds) noexcept {
  if (word.empty() || word.size() > 5 || word[0] == '0') return false;
  int value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (!delay_in_range(value)) return false;
  *seconds = value;
  return true;
}

// The deadline as helper_argv writes it: plain decimal digits, no sign, no
// leading zero, and no more than a signed 64-bit count can hold.
constexpr bool parse_deadline(std::string_view word, std::uint64_t *deadline_ms) noexcept {
  constexpr std::uint64_t limit = 9223372036854775807u;
  if (word.empty() || word.size() > 19 || word[0] == '0') return false;
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *deadline_ms = value;
  return true;
}

}  // namespace helper_detail

// True when `cmdline`, the raw text of /proc/PID/cmdline (every word ends
// with a NUL), is exactly a helper's arguments; `match` then says which
// action and delay. Anything else, however close, is no helper.
constexpr bool match_helper_cmdline(std::string_view cmdline, helper_match *match) noexcept {
  std::string_view words[helper_words_without_session + 2];
  std::size_t count = 0;
  while (!cmdline.empty()) {
    const std::size_t end = cmdline.find('\0');
    if (end == std::string_view::npos || count == std::size(words)) return false;
    words[count++] = cmdline.substr(0, end);
    cmdline.remove_prefix(end + 1);
  }
  if (count != helper_words_without_session && count != helper_words_without_session + 1)
    return false;
  if (words[0] != helper_shell || words[1] != helper_shell_option || words[2] != "-c" ||
      words[3] != helper_script || words[4] != helper_name)
    return false;
  int delay = 0;
  std::uint64_t deadline = 0;
  if (!helper_detail::parse_delay(words[5], &delay) ||
      !helper_detail::parse_deadline(words[6], &deadline))
    return false;
  for (const action_command &c : action_commands) {
    if (words[7] != c.program || words[8] != c.argument) continue;
    if (count == helper_words_without_session + 1 &&
        !(c.takes_session && is_session_id(words[9])))
      return false;
    if (match != nullptr) *match = {&c, delay, deadline};
    return true;
  }
  return false;
}

}  // namespace pmk

#endif  // PMK_HELPER_H
