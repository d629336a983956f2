// The platform seam: the five operations through which the core reaches the
// system, and the error setter through which a backend reports a failure.
// Internal to the library; nothing here is exported.
//
// The core calls pmk_action_ok, pmk_plat_abort, pmk_plat_schedule and
// pmk_now_ms only while it holds its lock, so a backend needs no lock of its
// own and must never call back into an exported function.
#ifndef PMK_PLATFORM_H
#define PMK_PLATFORM_H

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#  define PMK_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define PMK_PRINTF_LIKE(fmt, args)
#endif

extern "C" {

// Constant name of the platform for the status document, or null for none.
const char *pmk_plat_name() noexcept;

// Milliseconds from a clock that never goes backwards.
std::uint64_t pmk_now_ms() noexcept;

// 1 when `action` is a supported action word, 0 otherwise (null included).
int pmk_action_ok(const char *action) noexcept;

// Disarms whatever is armed, then arms `action` after `in_seconds` seconds.
// Returns 0 when armed, -1 on failure with the error text set. On success
// only, and only when `mechanism` is not null and `mechanism_size` is not 0,
// writes the mechanism word there, truncated and always terminated.
int pmk_plat_schedule(const char *action, int in_seconds, char *mechanism,
                      std::size_t mechanism_size) noexcept;

// Disarms whatever the backend armed; harmless when nothing is. Always 0.
int pmk_plat_abort() noexcept;

// Replaces the process-wide error text with a printf-style message, cut to
// 511 characters. Takes no lock of its own.
void pmk_set_error(const char *format, ...) noexcept PMK_PRINTF_LIKE(1, 2);

}  // extern "C"

#endif  // PMK_PLATFORM_H
