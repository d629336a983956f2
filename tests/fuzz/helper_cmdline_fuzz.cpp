// The helper matcher on any bytes as the text of /proc/PID/cmdline, which
// any process of the user can set to anything. Besides the sanitizers'
// checks (the text is copied into a buffer of exactly its size, so a read
// past it is caught):
// - a text is matched only when the argv builder gives exactly that text
//   for what the match says;
// - for every action, and a delay, a deadline and a session id drawn from
//   the input, what the builder gives, serialised as /proc does, is matched
//   back to that action, delay and deadline;
// - that text with one byte changed is either refused or, by the first
//   rule, a helper's text for what it now says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "linux/pmk_helper.h"

namespace {

[[noreturn]] void fail(const char *what, std::string_view text) {
  std::fprintf(stderr, "fuzz_helper_cmdline: %s:", what);
  for (char c : text) std::fprintf(stderr, c == '\0' ? " |" : "%c", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// The words as /proc/PID/cmdline holds them: each one ended by a NUL.
std::string serialise(const pmk::helper_argv &argv) {
  std::string text;
  for (const char *const *w = argv.words; *w != nullptr; ++w) {
    text += *w;
    text += '\0';
  }
  return text;
}

// The n-th word of a cmdline text (0-based), or an empty view.
std::string_view word_at(std::string_view text, std::size_t n) {
  for (; n > 0; --n) {
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  return text.substr(0, text.find('\0'));
}

// Matches `text` from a buffer of exactly its size; a text that matches
// must be what the builder gives for what the match says.
bool match_exactly(std::string_view text, pmk::helper_match *match) {
  std::unique_ptr<char[]> copy(new char[text.size() == 0 ? 1 : text.size()]);
  std::memcpy(copy.get(), text.data(), text.size());
  pmk::helper_match found{nullptr, 0, 0};
  if (!pmk::match_helper_cmdline(std::string_view(copy.get(), text.size()), &found)) return false;
  if (found.command == nullptr || !pmk::delay_in_range(found.delay_s))
    fail("a match that names no command or no delay", text);
  bool known = false;
  for (const pmk::action_command &c : pmk::action_commands) known = known || &c == found.command;
  if (!known) fail("a match that names a command of no action", text);

  // The session id, if any, is the word after the command's argument.
  const std::string session(word_at(text, pmk::helper_words_without_session));
  const pmk::helper_argv rebuilt(*found.command, found.delay_s, found.deadline_ms,
                                 session.empty() ? nullptr : session.c_str());
  if (serialise(rebuilt) != text) fail("matched what the builder does not give", text);
  if (match != nullptr) *match = found;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);

  // Any text at all.
  match_exactly(input, nullptr);

  // What the builder gives, for every action, from the first bytes: the
  // delay, where a byte changes, what it becomes, the deadline, then a
  // session id.
  if (size < 14) return 0;
  const int span = pmk::max_delay_s - pmk::min_delay_s + 1;
  const std::uint32_t raw = static_cast<std::uint32_t>(data[0]) |
                            static_cast<std::uint32_t>(data[1]) << 8 |
                            static_cast<std::uint32_t>(data[2]) << 16;
  const int delay = pmk::min_delay_s + static_cast<int>(raw % static_cast<std::uint32_t>(span));
  const std::size_t change_at = static_cast<std::size_t>(data[3]) | std::size_t{data[4]} << 8;
  const char change_to = static_cast<char>(data[5]);
  // A deadline lies at least the shortest delay after the clock's start,
  // and within what a signed 64-bit count of milliseconds holds.
  std::uint64_t raw_deadline = 0;
  for (std::size_t k = 0; k < 8; ++k) raw_deadline = raw_deadline << 8 | data[6 + k];
  const std::uint64_t least = pmk::min_delay_s * std::uint64_t{1000};
  const std::uint64_t deadline = least + raw_deadline % (INT64_MAX - least + 1);
  const std::string session(input.substr(14, pmk::max_session_id_length + 8));

  for (const pmk::action_command &command : pmk::action_commands) {
    for (const char *id : {static_cast<const char *>(nullptr), session.c_str()}) {
      const pmk::helper_argv argv(command, delay, deadline, id);
      const std::string text = serialise(argv);
      pmk::helper_match match{nullptr, 0, 0};
      if (!match_exactly(text, &match) || match.command != &command || match.delay_s != delay ||
          match.deadline_ms != deadline)
        fail("what the builder gives is not matched back", text);
      const bool has_session = word_at(text, pmk::helper_words_without_session).size() > 0;
      if (has_session != (id != nullptr && command.takes_session &&
                          pmk::is_session_id(std::string_view(id))))
        fail("the session id is taken where it must not be, or left out", text);

      std::string changed = text;
      const std::size_t at = change_at % changed.size();
      if (changed[at] == change_to) continue;
      changed[at] = change_to;
      match_exactly(changed, nullptr);
    }
  }
  return 0;
}
