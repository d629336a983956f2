// The session-id rule on any bytes. The ids accepted are exactly
// [A-Za-z0-9_-]{1,63} not starting with '-', however the rule is reached:
// - the rule itself, on the bytes as they are (NUL bytes included);
// - the helper's builder, which takes the id as a word of its own or
//   leaves it out;
// - the Linux backend's reading of XDG_SESSION_ID for a lock, which takes
//   the variable's text (up to its first NUL) only when the rule accepts it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "linux/pmk_helper.h"
#include "linux/pmk_logind.h"
#include "pmk_platform.h"

// The backend reports through the core's error setter; here nothing reads it.
extern "C" void pmk_set_error(const char *, ...) noexcept {}

namespace {

[[noreturn]] void fail(const char *what, std::string_view id) {
  std::fprintf(stderr, "fuzz_session_id: %s: \"", what);
  for (char c : id) {
    const unsigned value = static_cast<unsigned char>(c);
    std::fprintf(stderr, value >= 0x20 && value < 0x7f ? "%c" : "\\x%02x", value);
  }
  std::fprintf(stderr, "\"\n");
  std::abort();
}

bool expected(std::string_view id) {
  if (id.empty() || id.size() > 63 || id.front() == '-') return false;
  constexpr std::string_view allowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  for (char c : id)
    if (allowed.find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Never a real bus: without sd-bus in this build the backend asks nothing.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view id(reinterpret_cast<const char *>(data), size);
  const bool accepted = pmk::is_session_id(id);
  if (accepted != expected(id)) fail(accepted ? "accepted" : "refused", id);

  // As a C text, the way the builder and the environment give it.
  const std::string text(id.substr(0, id.find('\0')));
  const bool text_accepted = expected(text);
  const pmk::helper_argv argv(*pmk::command_for("lock"), pmk::min_delay_s, 5000, text.c_str());
  const char *last = argv.words[pmk::helper_words_without_session];
  if ((last != nullptr) != text_accepted || (last != nullptr && text != last))
    fail("the helper's session word", text);

  // setenv would keep every value it replaces for good (glibc frees none),
  // so the variable lives in one buffer of ours, rewritten for each input.
  static char variable[sizeof "XDG_SESSION_ID=" + 4096];
  if (text.size() >= sizeof variable - sizeof "XDG_SESSION_ID=") return 0;
  std::snprintf(variable, sizeof variable, "XDG_SESSION_ID=%s", text.c_str());
  putenv(variable);
  char session[pmk::session_id_size];
  std::memset(session, 'x', sizeof session);
  if (pmk::ask_logind("lock", session, sizeof session) != 0) fail("logind refused", text);
  if (text_accepted ? text != session : session[0] != '\0')
    fail("the session taken from XDG_SESSION_ID", text);
  return 0;
}
