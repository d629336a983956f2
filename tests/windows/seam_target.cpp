// The scenarios against the backend's seam, with this file in the core's
// place: its own error text, and an abort before every schedule, as the core
// does.
#include <cstdarg>
#include <cstdio>

#include "pmk_platform.h"
#include "target.h"

namespace {
char g_error[512];
}

extern "C" void pmk_set_error(const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_error, sizeof g_error, format, args);
  va_end(args);
}

namespace pmk::wine {

const char *target_name() noexcept { return "seam"; }

bool target_open(char *, std::size_t) noexcept { return true; }

bool target_schedule(const char *action, int seconds, char *mechanism, std::size_t mechanism_size,
                     char *error, std::size_t error_size) noexcept {
  g_error[0] = '\0';
  pmk_plat_abort();
  if (mechanism_size > 0) mechanism[0] = '\0';
  const int result = pmk_plat_schedule(action, seconds, mechanism, mechanism_size);
  std::snprintf(error, error_size, "%s", g_error);
  return result == 0;
}

void target_abort() noexcept {
  g_error[0] = '\0';
  pmk_plat_abort();
}

}  // namespace pmk::wine
