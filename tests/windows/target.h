// What the Wine scenarios drive: either the backend's seam directly, with
// the driver playing the core's part, or pmkclock.dll through its exports.
// Each program links exactly one implementation of these functions.
#ifndef PMK_WINE_TARGET_H
#define PMK_WINE_TARGET_H

#include <cstddef>

namespace pmk::wine {

// Short name, used in the output and to keep the logs of the two programs
// apart.
const char *target_name() noexcept;

// Makes the target usable; false with a reason when it cannot be had.
bool target_open(char *why, std::size_t why_size) noexcept;

// Arms `action` after `seconds`, replacing whatever is pending, as
// pmk_schedule does. True when armed; `mechanism` then holds the mechanism
// word. False with `error` set otherwise.
bool target_schedule(const char *action, int seconds, char *mechanism, std::size_t mechanism_size,
                     char *error, std::size_t error_size) noexcept;

// Disarms, as pmk_abort does.
void target_abort() noexcept;

}  // namespace pmk::wine

#endif  // PMK_WINE_TARGET_H
