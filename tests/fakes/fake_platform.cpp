#include "fake_platform.h"

#include <cstdio>

#include "pmk_platform.h"

FakePlatform &fake_platform() {
  static FakePlatform instance;
  return instance;
}

namespace {

void record(const char *call) {
  if (fake_platform().record_calls) fake_platform().calls.push_back(call);
}

}  // namespace

extern "C" {

const char *pmk_plat_name() noexcept { return fake_platform().platform_name; }

std::uint64_t pmk_now_ms() noexcept {
  record("now");
  return fake_platform().now_ms;
}

int pmk_action_ok(const char *action) noexcept {
  FakePlatform &fake = fake_platform();
  record("action_ok");
  return action != nullptr && fake.accepted_words.count(action) != 0 ? 1 : 0;
}

int pmk_plat_schedule(const char *action, int in_seconds, char *mechanism,
                      std::size_t mechanism_size) noexcept {
  FakePlatform &fake = fake_platform();
  record("schedule");
  fake.scheduled_action = action;
  fake.scheduled_seconds = in_seconds;
  fake.mechanism_size = mechanism_size;
  fake.now_ms += fake.schedule_advances_clock_ms;
  if (fake.schedule_result != 0) {
    pmk_set_error("%s", fake.schedule_error.c_str());
    return fake.schedule_result;
  }
  if (fake.mechanism_word && mechanism != nullptr && mechanism_size != 0) {
    std::snprintf(mechanism, mechanism_size, "%s", fake.mechanism_word->c_str());
  }
  return 0;
}

int pmk_plat_abort() noexcept {
  FakePlatform &fake = fake_platform();
  record("abort");
  if (fake.abort_error) pmk_set_error("%s", fake.abort_error->c_str());
  return 0;
}

}  // extern "C"
