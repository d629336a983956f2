// The five exports in dry-run mode, over the Linux backend, on any sequence
// of calls with any bytes as the action word. A model of the one schedule
// follows the calls. Besides the sanitizers' checks:
// - every status text is one JSON object of the documented shape, read back
//   with yyjson's reader, and says what the model says is pending;
// - a schedule returns 1 exactly for the five words and 5..86400, and a
//   refusal leaves the pending schedule as it was;
// - the error text is the documented message, never longer than 511
//   characters, and empty after a success;
// - nothing is started: a dry run arms nothing.
#include <spawn.h>
#include <time.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "pmk_rules.h"
#include "pmkclock.h"

namespace {

[[noreturn]] void fail(const char *what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_exports: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct model {
  bool pending = false;
  std::string action;
  int in_seconds = 0;
  std::int64_t asked_ms = 0;  // the clock just before the schedule was asked for
};

// Delays near the bounds and the ends of int, and anything else.
int delay_from(const std::uint8_t *bytes) {
  constexpr int edges[] = {INT_MIN, -1, 0, 4, 5, 6, 600, 86399, 86400, 86401, INT_MAX};
  const std::uint32_t raw = static_cast<std::uint32_t>(bytes[1]) |
                            static_cast<std::uint32_t>(bytes[2]) << 8 |
                            static_cast<std::uint32_t>(bytes[3]) << 16 |
                            static_cast<std::uint32_t>(bytes[4]) << 24;
  if (bytes[0] % 2 == 0) return edges[raw % std::size(edges)];
  return static_cast<int>(raw);
}

void check_error_text(const std::string &expected) {
  const char *text = pmk_last_error();
  if (text == nullptr) fail("pmk_last_error gave null");
  if (std::strlen(text) > 511) fail("an error text longer than 511 characters", text);
  if (expected != text) fail(("the error text is not \"" + expected + "\"").c_str(), text);
}

const char *string_member(yyjson_val *value, const char *what) {
  if (!yyjson_is_str(value)) fail("a member that is no string", what);
  return yyjson_get_str(value);
}

std::int64_t int_member(yyjson_val *value, const char *what) {
  if (!yyjson_is_int(value)) fail("a member that is no integer", what);
  return yyjson_get_sint(value);
}

void check_status(const model &m) {
  char *text = pmk_status();
  if (text == nullptr) fail("pmk_status gave null", pmk_last_error());
  const std::int64_t now = monotonic_ms();
  const std::string copy = text;
  pmk_free_string(text);

  yyjson_doc *doc = yyjson_read(copy.data(), copy.size(), YYJSON_READ_NOFLAG);
  if (doc == nullptr) fail("a status text that is no JSON", copy);
  yyjson_val *root = yyjson_doc_get_root(doc);
  constexpr const char *keys[] = {"pending", "action", "remaining_s", "platform", "mechanism"};
  if (!yyjson_is_obj(root) || yyjson_obj_size(root) != std::size(keys))
    fail("a status text that is not one object of five members", copy);
  yyjson_val *values[std::size(keys)] = {};
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    yyjson_val *key = yyjson_obj_iter_next(&it);
    if (key == nullptr || std::strcmp(yyjson_get_str(key), keys[i]) != 0)
      fail("the members are not the documented ones in their order", copy);
    values[i] = yyjson_obj_iter_get_val(key);
  }
  const std::int64_t pending = int_member(values[0], "pending");
  const std::string action = string_member(values[1], "action");
  const std::int64_t remaining = int_member(values[2], "remaining_s");
  const std::string platform = string_member(values[3], "platform");
  const std::string mechanism = string_member(values[4], "mechanism");
  yyjson_doc_free(doc);

  // Compact, as the writer gives it: the text is exactly the document.
  const std::string expected_text =
      "{\"pending\":" + std::to_string(pending) + ",\"action\":\"" + action +
      "\",\"remaining_s\":" + std::to_string(remaining) + ",\"platform\":\"" + platform +
      "\",\"mechanism\":\"" + mechanism + "\"}";
  if (copy != expected_text) fail("a status text that is not compact", copy);
  if (platform != "linux") fail("the platform", copy);
  if (!m.pending) {
    if (pending != 0 || !action.empty() || remaining != 0 || mechanism != "none")
      fail("nothing is pending, yet the status says otherwise", copy);
    return;
  }
  if (pending != 1 || action != m.action || mechanism != "stub")
    fail("the status is not what was armed", copy);
  // Rounded up from what is left: at most the delay, and at least what is
  // left after the time this input has taken.
  const std::int64_t least_ms = m.in_seconds * std::int64_t{1000} - (now - m.asked_ms);
  const std::int64_t least = least_ms <= 0 ? 0 : (least_ms + 999) / 1000;
  if (remaining > m.in_seconds || remaining < least)
    fail("remaining_s is not the time left", copy);
}

}  // namespace

// The build links every posix_spawn of the backend here (--wrap): a dry run
// arms nothing, so nothing may be started.
extern "C" int __wrap_posix_spawn(pid_t *, const char *path, const posix_spawn_file_actions_t *,
                                  const posix_spawnattr_t *, char *const[], char *const[]) {
  fail("a dry run started a program", path);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Any real arming here would start helpers that end in power commands.
  setenv("PMK_DRY_RUN", "1", 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Every input starts with nothing pending.
  pmk_abort();
  model m;
  std::string error;  // what the error text must say
  check_error_text(error);

  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t op = data[i++];
    switch (op % 5) {
      case 0: {  // pmk_schedule: five bytes of delay, a length, the word
        if (size - i < 6) return 0;
        const int delay = delay_from(data + i);
        const std::size_t length = std::min<std::size_t>(data[i + 5] * std::size_t{4}, size - i - 6);
        i += 6;
        const std::string word(reinterpret_cast<const char *>(data + i), length);
        i += length;
        const bool null_action = op & 0x80;
        const char *action = null_action ? nullptr : word.c_str();
        const std::string text = word.c_str();  // as the library sees it, up to a NUL
        const std::int64_t asked = monotonic_ms();
        const int result = pmk_schedule(action, delay);
        const bool valid = !null_action && pmk::is_action_word(action) && pmk::delay_in_range(delay);
        if (result != (valid ? 1 : 0)) fail("pmk_schedule's result", text);
        std::string expected;
        if (null_action) {
          expected = "action is NULL";
        } else if (!pmk::is_action_word(action)) {
          expected = "invalid action: " + text;
        } else if (!pmk::delay_in_range(delay)) {
          expected = "in_seconds out of range (5..86400): " + std::to_string(delay);
        }
        error = expected.substr(0, 511);
        check_error_text(error);
        if (valid) m = {true, text, delay, asked};
        break;
      }
      case 1:
        if (pmk_abort() != 1) fail("pmk_abort did not give 1");
        error.clear();
        check_error_text(error);
        m = model{};
        break;
      case 2:
        // pmk_status never touches the error text.
        check_status(m);
        check_error_text(error);
        break;
      case 3:
        check_error_text(error);
        break;
      case 4:
        pmk_free_string(nullptr);
        break;
    }
  }
  check_status(m);
  return 0;
}
