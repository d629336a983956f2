// The exit statuses of pmkctl and pmktimer.
#ifndef PMK_TOOLS_EXIT_STATUS_H
#define PMK_TOOLS_EXIT_STATUS_H

namespace pmk::tools {

inline constexpr int exit_due = 0;
inline constexpr int exit_backend_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_cancelled = 130;

}  // namespace pmk::tools

#endif  // PMK_TOOLS_EXIT_STATUS_H
