// Operations inside the Windows backend, below the seam. Declared here so
// that the backend's tests can drive each one on its own; nothing else calls
// them, and none is exported.
#ifndef PMK_WIN_H
#define PMK_WIN_H

#include <cstddef>

#include "win/pmk_win32.h"

namespace pmk::win {

// Starts the program named by the first word of `command_line` from the
// system directory, hidden, waits for it to end and stores its exit code.
// Returns 0 when it ran, -1 with the error text set when it could not start.
int run_process(char *command_line, DWORD *exit_code) noexcept;

// Arms "shutdown" or "restart" as a shutdown.exe countdown.
int schedule_shutdown_exe(const char *action, int seconds, char *mechanism,
                          std::size_t mechanism_size) noexcept;

// Arms "hibernate", "sleep" or "lock" through a hidden cmd.exe, in a job of
// its own, that waits and then acts.
int schedule_helper(const char *action, int seconds, char *mechanism,
                    std::size_t mechanism_size) noexcept;

}  // namespace pmk::win

#endif  // PMK_WIN_H
