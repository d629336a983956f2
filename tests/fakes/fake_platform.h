// A scripted platform backend for the core's tests: each test says what the
// five seam operations answer and reads back the order in which the core
// called them.
#ifndef PMK_TESTS_FAKE_PLATFORM_H
#define PMK_TESTS_FAKE_PLATFORM_H

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct FakePlatform {
  // Words that pmk_action_ok accepts.
  std::set<std::string> accepted_words{"shutdown", "restart", "sleep", "hibernate", "lock"};
  // pmk_plat_schedule: the result, the message set on failure, and the word
  // written into the mechanism buffer on success (none when empty).
  int schedule_result = 0;
  std::string schedule_error = "backend failed";
  std::optional<std::string> mechanism_word = std::string("fake");
  // A message that pmk_plat_abort sets while disarming, if any.
  std::optional<std::string> abort_error;
  // The clock; schedule_advances_clock_ms is added to it inside
  // pmk_plat_schedule, as if arming took that long.
  std::uint64_t now_ms = 1000;
  std::uint64_t schedule_advances_clock_ms = 0;
  const char *platform_name = "windows";

  // Every seam call made under the core's lock, by name: "action_ok",
  // "abort", "schedule", "now". pmk_plat_name is not recorded: the core calls
  // it outside its lock. Benchmarks turn the record off, as it allocates.
  std::vector<std::string> calls;
  bool record_calls = true;
  // The arguments of the last pmk_plat_schedule.
  std::string scheduled_action;
  int scheduled_seconds = 0;
  std::size_t mechanism_size = 0;
};

// The one instance the seam operations read; each test process starts fresh.
FakePlatform &fake_platform();

#endif  // PMK_TESTS_FAKE_PLATFORM_H
