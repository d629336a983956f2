// The Windows backend. The library keeps no countdown of its own: shutdown
// and restart become shutdown.exe's system countdown, and hibernate, sleep
// and lock a hidden cmd.exe that waits with `timeout` and then acts. This file
// remembers what it armed so that it can disarm it.
//
// Every function here runs with the core's lock held, which also guards the
// four variables below.
#include "pmk_win.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "pmk_platform.h"
#include "pmk_rules.h"

namespace pmk::win {
namespace {

constexpr const char *cancel_command = "shutdown.exe /a";
constexpr const char *comment_tag = "kelvoria-pmkclock";
constexpr DWORD helper_exit_wait_ms = 2000;
constexpr UINT terminated_exit_code = 1;
constexpr DWORD default_exit_code = 1;

char g_pending_action[32];    // the action armed for real; empty otherwise
int g_using_shutdown_exe;     // a shutdown.exe countdown is armed
int g_using_stub;             // the last schedule was a dry run
HANDLE g_helper;              // the waiting helper process, or null

// Where a program is started from. A program named without a path would be
// searched for in the host's own directory and current directory before the
// system directory, so a planted shutdown.exe or cmd.exe there would run in
// its place; every start names the file in the system directory instead.
struct system_program {
  char directory[MAX_PATH];
  char path[MAX_PATH + 32];
};

// A failure's error number, never 0, so that a failure cannot pass for
// success.
DWORD last_error_or(DWORD fallback) noexcept {
  const DWORD error = GetLastError();
  return error != 0 ? error : fallback;
}

// Fills `out` for the program named by the first word of `command_line`.
// Returns 0, or the Windows error number when the system directory cannot be
// had.
DWORD find_system_program(const char *command_line, system_program &out) noexcept {
  const UINT length = GetSystemDirectoryA(out.directory, MAX_PATH);
  if (length == 0) return last_error_or(ERROR_PATH_NOT_FOUND);
  if (length >= MAX_PATH) return ERROR_INSUFFICIENT_BUFFER;
  std::string_view line(command_line);
  std::string_view program = line.substr(0, line.find(' '));
  const int written = std::snprintf(out.path, sizeof out.path, "%s\\%.*s", out.directory,
                                    static_cast<int>(program.size()), program.data());
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof out.path)
    return ERROR_INSUFFICIENT_BUFFER;
  return 0;
}

// Starts the program named by the first word of `command_line` from the
// system directory, with no window, inheriting no handles. The helper also
// runs in the system directory, so that cmd.exe finds timeout, shutdown.exe
// and rundll32.exe there first; other programs keep the host's current
// directory. Returns 0, or the Windows error number when nothing started.
DWORD start_hidden(char *command_line, DWORD creation_flags, bool in_system_directory,
                   PROCESS_INFORMATION &process) noexcept {
  system_program program;
  if (const DWORD error = find_system_program(command_line, program); error != 0) return error;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  const char *directory = in_system_directory ? program.directory : nullptr;
  if (CreateProcessA(program.path, command_line, nullptr, nullptr, FALSE, creation_flags, nullptr,
                     directory, &startup, &process) == FALSE)
    return last_error_or(ERROR_INVALID_FUNCTION);
  return 0;
}

// Ends the helper before its wait is over, so that its action never runs.
// A helper that has ended by itself only has its handle closed: terminating
// it fails harmlessly.
void end_helper() noexcept {
  if (g_helper == nullptr) return;
  TerminateProcess(g_helper, terminated_exit_code);
  WaitForSingleObject(g_helper, helper_exit_wait_ms);
  CloseHandle(g_helper);
  g_helper = nullptr;
}

void run_cancel_command() noexcept {
  char command[64];
  std::snprintf(command, sizeof command, "%s", cancel_command);
  DWORD exit_code = default_exit_code;
  run_process(command, &exit_code);  // best effort: nothing of its outcome is used
}

bool dry_run_mode() noexcept {
  char value[pmk::dry_run_buffer_size];
  const DWORD length = GetEnvironmentVariableA(pmk::dry_run_variable, value, sizeof value);
  return pmk::dry_run_selected(value, length);
}

// The part of the helper's command line that acts once the wait is over.
const char *helper_action_command(const char *action) noexcept {
  if (std::strcmp(action, "hibernate") == 0) return "shutdown.exe /h";
  if (std::strcmp(action, "sleep") == 0) return "rundll32.exe powrprof.dll,SetSuspendState 0,1,0";
  if (std::strcmp(action, "lock") == 0) return "rundll32.exe user32.dll,LockWorkStation";
  return nullptr;
}

}  // namespace

int run_process(char *command_line, DWORD *exit_code) noexcept {
  DWORD code = default_exit_code;
  PROCESS_INFORMATION process{};
  if (const DWORD error = start_hidden(command_line, CREATE_NO_WINDOW, false, process);
      error != 0) {
    pmk_set_error("CreateProcess failed (%lu)", static_cast<unsigned long>(error));
    return -1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD reported = 0;
  if (GetExitCodeProcess(process.hProcess, &reported) != FALSE) code = reported;
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  *exit_code = code;
  return 0;
}

int schedule_shutdown_exe(const char *action, int seconds, char *mechanism,
                          std::size_t mechanism_size) noexcept {
  const char *flag = std::strcmp(action, "shutdown") == 0  ? "/s"
                     : std::strcmp(action, "restart") == 0 ? "/r"
                                                           : nullptr;
  if (flag == nullptr) {
    pmk_set_error("shutdown.exe cannot schedule %s", action);
    return -1;
  }

  // A countdown armed by anyone else would make shutdown.exe refuse ours.
  run_cancel_command();

  char command[256];
  std::snprintf(command, sizeof command, "shutdown.exe %s /t %d /c \"%s\"", flag, seconds,
                comment_tag);
  DWORD exit_code = default_exit_code;
  if (run_process(command, &exit_code) != 0 || exit_code != 0) {
    pmk_set_error("shutdown.exe schedule failed (exit %lu)", static_cast<unsigned long>(exit_code));
    return -1;
  }

  g_using_stub = 0;
  g_using_shutdown_exe = 1;
  std::snprintf(g_pending_action, sizeof g_pending_action, "%s", action);
  pmk::write_mechanism(mechanism, mechanism_size, "shutdown.exe");
  return 0;
}

int schedule_helper(const char *action, int seconds, char *mechanism,
                    std::size_t mechanism_size) noexcept {
  if (seconds < pmk::min_delay_s) {
    pmk_set_error("refusing helper schedule under %d seconds", pmk::min_delay_s);
    return -1;
  }
  const char *action_command = helper_action_command(action);
  if (action_command == nullptr) {
    pmk_set_error("helper cannot schedule %s", action);
    return -1;
  }

  // `timeout /nobreak` keeps a key press from cutting the wait short.
  char command[512];
  std::snprintf(command, sizeof command, "cmd.exe /c timeout /t %d /nobreak >nul & %s", seconds,
                action_command);

  end_helper();

  PROCESS_INFORMATION process{};
  if (const DWORD error =
          start_hidden(command, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, true, process);
      error != 0) {
    pmk_set_error("CreateProcess helper failed (%lu)", static_cast<unsigned long>(error));
    return -1;
  }
  CloseHandle(process.hThread);

  g_using_stub = 0;
  g_helper = process.hProcess;
  g_using_shutdown_exe = 0;
  std::snprintf(g_pending_action, sizeof g_pending_action, "%s", action);
  pmk::write_mechanism(mechanism, mechanism_size, "helper");
  return 0;
}

}  // namespace pmk::win

extern "C" {

const char *pmk_plat_name() noexcept { return "windows"; }

std::uint64_t pmk_now_ms() noexcept { return GetTickCount64(); }

int pmk_action_ok(const char *action) noexcept { return pmk::is_action_word(action) ? 1 : 0; }

int pmk_plat_abort() noexcept {
  using namespace pmk::win;
  if (g_using_stub != 0) {
    // A dry run armed nothing, so there is nothing to cancel.
    g_pending_action[0] = '\0';
    g_using_stub = 0;
    return 0;
  }
  end_helper();
  // Runs whether or not a countdown was recorded: it also ends one that
  // outlived an earlier load of the library.
  run_cancel_command();
  g_using_shutdown_exe = 0;
  g_pending_action[0] = '\0';
  g_using_stub = 0;
  return 0;
}

int pmk_plat_schedule(const char *action, int in_seconds, char *mechanism,
                      std::size_t mechanism_size) noexcept {
  using namespace pmk::win;
  pmk_plat_abort();
  if (dry_run_mode()) {
    g_using_stub = 1;
    g_using_shutdown_exe = 0;
    g_helper = nullptr;
    pmk::write_mechanism(mechanism, mechanism_size, "stub");
    return 0;
  }
  if (std::strcmp(action, "shutdown") == 0 || std::strcmp(action, "restart") == 0)
    return schedule_shutdown_exe(action, in_seconds, mechanism, mechanism_size);
  return schedule_helper(action, in_seconds, mechanism, mechanism_size);
}

}  // extern "C"
