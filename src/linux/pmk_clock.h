// The POSIX clocks in milliseconds, for the Linux backend, its logind
// exchange and pmkctl: one conversion, so that all of them count alike.
#ifndef PMK_CLOCK_H
#define PMK_CLOCK_H

#include <time.h>

#include <cstdint>

namespace pmk {

// `clock` read now, in whole milliseconds.
inline std::uint64_t clock_ms(clockid_t clock) noexcept {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

// The clock of every deadline: it never goes backwards and, like `sleep`,
// counts only time that the machine is awake.
inline std::uint64_t monotonic_ms() noexcept { return clock_ms(CLOCK_MONOTONIC); }

// Microseconds of CLOCK_REALTIME since the epoch: logind's unit for when a
// scheduled shutdown falls due.
inline std::uint64_t realtime_us() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace pmk

#endif  // PMK_CLOCK_H
