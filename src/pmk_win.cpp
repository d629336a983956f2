// The Windows backend. The library keeps no countdown of its own: shutdown
// and restart become shutdown.exe's system countdown, and hibernate, sleep
// and lock a hidden cmd.exe that waits with `timeout` and then acts. This file
// remembers what it armed so that it can disarm it. What only it needs is in
// src/win/.
//
// Every function here runs with the core's lock held, which also guards the
// variables below. g_using_stub, g_helper and g_helper_job decide what the
// abort does; g_pending_action and g_using_shutdown_exe are only a record of
// what was armed, kept and cleared with the rest and read by nothing.
#include "win/pmk_win.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "pmk_platform.h"
#include "pmk_rules.h"
#include "win/pmk_win_actions.h"
#include "win/pmk_win_helper.h"

namespace pmk::win {
namespace {

constexpr const char *cancel_command = "shutdown.exe /a";
constexpr const char *comment_tag = "kelvoria-pmkclock";
constexpr DWORD default_exit_code = 1;
constexpr DWORD resume_failed = 0xFFFFFFFFu;
constexpr ULONGLONG interrupt_time_units_per_ms = 10000;  // 100 ns units
constexpr DWORD helper_flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
// How long the language-mode question may take. It is asked under the
// core's lock, so a PowerShell that a security product holds must not hold
// every call of the host; a slow machine's cold start of PowerShell takes a
// few seconds, well inside this.
constexpr DWORD language_probe_wait_ms = 20000;

char g_pending_action[32];    // the action armed for real; empty otherwise
int g_using_shutdown_exe;     // a shutdown.exe countdown is armed
int g_using_stub;             // the last schedule was a dry run
HANDLE g_helper;              // the waiting helper process, or null
HANDLE g_helper_job;          // the job holding the helper's whole tree, or null

// A failure's error number, never 0, so that a failure cannot pass for
// success.
DWORD last_error_or(DWORD fallback) noexcept {
  const DWORD error = GetLastError();
  return error != 0 ? error : fallback;
}

// Returns 0, or the Windows error number when the system directory cannot be
// had.
DWORD find_system_directory(char (&directory)[MAX_PATH]) noexcept {
  const UINT length = GetSystemDirectoryA(directory, MAX_PATH);
  if (length == 0) return last_error_or(ERROR_PATH_NOT_FOUND);
  if (length >= MAX_PATH) return ERROR_INSUFFICIENT_BUFFER;
  return 0;
}

// Formats a command line into `buffer`. A line that would be cut is never
// started, since a cut line can be a different command: the error text says
// so and the result is false.
PMK_PRINTF_LIKE(3, 4)
bool format_command_line(char *buffer, std::size_t size, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  if (written >= 0 && static_cast<std::size_t>(written) < size) return true;
  pmk_set_error("command line too long (%lu characters, at most %lu)",
                static_cast<unsigned long>(written < 0 ? 0 : written),
                static_cast<unsigned long>(size - 1));
  return false;
}

// Writes the path of `program` in the system directory into `path`.
// Returns 0, or the Windows error number when it does not fit.
DWORD path_in(const char *system_directory, std::string_view program,
              char (&path)[MAX_PATH + 64]) noexcept {
  const int written = std::snprintf(path, sizeof path, "%s\\%.*s", system_directory,
                                    static_cast<int>(program.size()), program.data());
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof path)
    return ERROR_INSUFFICIENT_BUFFER;
  return 0;
}

// Starts `program`, a full path, with `command_line`. A program named
// without a path would be searched for in the host's own directory and
// current directory before the system directory, so a planted shutdown.exe
// or cmd.exe there would run in its place. The start is hidden, with no
// window, and inherits no handles; it runs in `directory`, or in the host's
// current directory when that is null. Returns 0, or the Windows error
// number when nothing started.
DWORD start_hidden(const char *program, char *command_line, DWORD creation_flags,
                   const char *directory, PROCESS_INFORMATION &process) noexcept {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  if (CreateProcessA(program, command_line, nullptr, nullptr, FALSE, creation_flags, nullptr,
                     directory, &startup, &process) == FALSE)
    return last_error_or(ERROR_INVALID_FUNCTION);
  return 0;
}

// Sets the job's limit flags, and nothing else of it.
bool set_job_limits(HANDLE job, DWORD flags) noexcept {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = flags;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits) != FALSE;
}

// The helper's own job: an abort ends its whole tree through it, as
// terminating cmd.exe alone leaves its `timeout` (and that one's console
// host) running for the rest of the wait. While the helper is suspended the
// job kills it when its last handle closes, so that a host that dies before
// resuming it leaves no suspended cmd.exe behind for good; once it runs,
// that limit is cleared, so that it outlives its host.
struct helper_job {
  HANDLE handle = nullptr;  // null when no job could be had
  bool kills_on_close = false;
};

// Returns a job without a handle when none can be had (a job the host runs
// in that allows no nesting, say); the helper then runs alone and an abort
// ends cmd.exe only.
helper_job put_in_job_of_its_own(HANDLE process) noexcept {
  helper_job job;
  job.handle = CreateJobObjectA(nullptr, nullptr);
  if (job.handle == nullptr) return job;
  job.kills_on_close = set_job_limits(job.handle, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
  if (AssignProcessToJobObject(job.handle, process) == FALSE) {
    CloseHandle(job.handle);
    return helper_job{};
  }
  return job;
}

// Ends a helper that must not run on, and closes its handles.
void discard_helper(PROCESS_INFORMATION &process, HANDLE job) noexcept {
  if (job == nullptr || TerminateJobObject(job, terminated_exit_code) == FALSE)
    TerminateProcess(process.hProcess, terminated_exit_code);
  WaitForSingleObject(process.hProcess, helper_exit_wait_ms);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (job != nullptr) CloseHandle(job);
}

// Whether the started helper is in a job of the host's chain still: on
// Windows 8 and later breakaway climbs only as far as a job that forbids it
// (SSH, WinRM and CI runners often run in such chains), and a job that
// allows none keeps it in the host's own. False when that cannot be asked.
bool held_by_a_job(HANDLE process) noexcept {
  BOOL in_job = FALSE;
  return IsProcessInJob(process, nullptr, &in_job) != FALSE && in_job != FALSE;
}

// Ends the helper before its wait is over, so that its action never runs.
// A helper that has ended by itself only has its handles closed: ending it
// fails harmlessly.
void end_helper() noexcept {
  if (g_helper == nullptr) return;
  if (g_helper_job == nullptr || TerminateJobObject(g_helper_job, terminated_exit_code) == FALSE)
    TerminateProcess(g_helper, terminated_exit_code);
  WaitForSingleObject(g_helper, helper_exit_wait_ms);
  CloseHandle(g_helper);
  if (g_helper_job != nullptr) CloseHandle(g_helper_job);
  g_helper = nullptr;
  g_helper_job = nullptr;
}

void run_cancel_command() noexcept {
  char command[64];
  if (!format_command_line(command, sizeof command, "%s", cancel_command)) return;
  DWORD exit_code = default_exit_code;
  run_process(command, &exit_code);  // best effort: nothing of its outcome is used
}

// A library loaded for the time of one call, then freed.
class loaded_library {
 public:
  explicit loaded_library(HMODULE module) noexcept : module_(module) {}
  loaded_library(const loaded_library &) = delete;
  loaded_library &operator=(const loaded_library &) = delete;
  ~loaded_library() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  HMODULE get() const noexcept { return module_; }

 private:
  HMODULE module_;
};

// `name` in a library loaded with loaded_library, as a pointer of the type
// of Windows' own declaration; null when it is not there.
template <typename Function>
Function find_export(const loaded_library &library, const char *name) noexcept {
  return export_of<Function>(library.get(), name);
}

// powrprof, advapi32 and user32 are reached at run time, from the system
// directory alone, so that the library imports from kernel32 alone and
// loads nothing more until a helper is armed.
HMODULE load_system_library(const wchar_t *name) noexcept {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Reads the power capabilities through powrprof.dll, loaded from the system
// directory alone and only for this call. powrprof is no KnownDLL: as an
// import of ours the loader would look for it beside the host program
// first, and a copy planted there (a portable host in a Downloads folder)
// would run with the host's rights. False when they cannot be read.
bool read_power_capabilities(power_capabilities &capabilities) noexcept {
  const loaded_library powrprof(load_system_library(L"powrprof.dll"));
  const auto get_capabilities =
      find_export<get_pwr_capabilities_fn>(powrprof, "GetPwrCapabilities");
  return get_capabilities != nullptr && get_capabilities(&capabilities) != 0;
}

// The "Prevent access to the command prompt" policy, the user's or the
// machine's. At 1 (scripts too) or 2 cmd.exe prints that the administrator
// has disabled it and waits for a key instead of running its /c command, so
// a hidden helper would wait for good and never act. A policy that cannot
// be read is taken as not set.
bool command_prompt_disabled() noexcept {
  const loaded_library advapi32(load_system_library(L"advapi32.dll"));
  const auto get_value = find_export<decltype(&RegGetValueW)>(advapi32, "RegGetValueW");
  if (get_value == nullptr) return false;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (get_value(root, L"Software\\Policies\\Microsoft\\Windows\\System", L"DisableCMD",
                  RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS &&
        (value == 1 || value == 2))
      return true;
  }
  return false;
}

// Whether this process runs on a visible window station, the one of the
// signed-in user's desktop. A service, an SSH or WinRM session and a task
// run whether the user is logged on or not each get one that is not. True
// when that cannot be asked, as nothing then says the action cannot happen.
bool on_visible_window_station() noexcept {
  const loaded_library user32(load_system_library(L"user32.dll"));
  const auto station_of_process =
      find_export<decltype(&GetProcessWindowStation)>(user32, "GetProcessWindowStation");
  const auto object_information =
      find_export<decltype(&GetUserObjectInformationW)>(user32, "GetUserObjectInformationW");
  if (station_of_process == nullptr || object_information == nullptr) return true;
  const HWINSTA station = station_of_process();  // not to be closed
  if (station == nullptr) return true;
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (object_information(station, UOI_FLAGS, &flags, sizeof flags, &needed) == FALSE) return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

// Whether this process's token holds SeShutdownPrivilege, enabled or not:
// shutdown.exe and SetSuspendState enable it themselves, but only a token
// that holds it can. The helper starts with this token. True when that
// cannot be asked.
bool holds_shutdown_right() noexcept {
  const loaded_library advapi32(load_system_library(L"advapi32.dll"));
  const auto open_token = find_export<decltype(&OpenProcessToken)>(advapi32, "OpenProcessToken");
  const auto token_information =
      find_export<decltype(&GetTokenInformation)>(advapi32, "GetTokenInformation");
  const auto privilege_value =
      find_export<decltype(&LookupPrivilegeValueW)>(advapi32, "LookupPrivilegeValueW");
  if (open_token == nullptr || token_information == nullptr || privilege_value == nullptr)
    return true;
  LUID shutdown_right{};
  if (privilege_value(nullptr, L"SeShutdownPrivilege", &shutdown_right) == FALSE) return true;
  HANDLE token = nullptr;
  if (open_token(GetCurrentProcess(), TOKEN_QUERY, &token) == FALSE) return true;
  // Room for far more privileges than Windows defines.
  alignas(TOKEN_PRIVILEGES) BYTE answer[sizeof(DWORD) + 128 * sizeof(LUID_AND_ATTRIBUTES)];
  DWORD length = 0;
  const BOOL read = token_information(token, TokenPrivileges, answer, sizeof answer, &length);
  CloseHandle(token);
  if (read == FALSE || length > sizeof answer) return true;
  DWORD count = 0;
  std::memcpy(&count, answer, sizeof count);
  const std::size_t first = offsetof(TOKEN_PRIVILEGES, Privileges);
  if (length < first || count > (length - first) / sizeof(LUID_AND_ATTRIBUTES)) return true;
  for (DWORD i = 0; i < count; ++i) {
    LUID_AND_ATTRIBUTES privilege{};
    std::memcpy(&privilege, answer + first + i * sizeof privilege, sizeof privilege);
    if (privilege.Luid.LowPart == shutdown_right.LowPart &&
        privilege.Luid.HighPart == shutdown_right.HighPart)
      return true;
  }
  return false;
}

// Whether `command`'s action can happen when the helper's wait is over, from
// this process; false with the error text saying why not.
bool helper_can_act(const helper_command &command) noexcept {
  if (command.needs_user_desktop && !on_visible_window_station()) {
    pmk_set_error("%s is not available: %s needs the signed-in user's desktop, and this "
                  "process runs on a window station that is not visible (a service, an SSH or "
                  "WinRM session, or a task that runs whether the user is logged on or not)",
                  command.action,
                  command.step == helper_step::lock
                      ? "locking the workstation"
                      : "sleep on this Modern Standby machine turns the display off, which");
    return false;
  }
  if (command.needs_shutdown_right && !holds_shutdown_right()) {
    pmk_set_error("%s is not available: this process lacks the right to shut the system down "
                  "(SeShutdownPrivilege), which hibernate and sleep need; on Windows Server "
                  "only Administrators and Backup Operators hold it by default",
                  command.action);
    return false;
  }
  if (command_prompt_disabled()) {
    pmk_set_error("%s is not available: the command prompt is disabled by policy (DisableCMD), "
                  "and the delayed helper runs cmd.exe",
                  command.action);
    return false;
  }
  return true;
}

// What the helper runs for `row`'s action on this machine, by its power
// capabilities; null with the error text naming what the machine lacks.
// When the capabilities cannot be read the action is armed as asked, as
// nothing says it cannot happen.
const helper_command *plan_helper(const action_row &row) noexcept {
  const helper_command *asked = helper_command_for(row.step);
  // Only sleep and hibernate depend on the power capabilities.
  const bool sleep = row.step == helper_step::suspend;
  if (!sleep && row.step != helper_step::hibernate) return asked;
  power_capabilities capabilities{};
  if (!read_power_capabilities(capabilities)) return asked;
  if (sleep) {
    if (capabilities.SystemS1 != 0 || capabilities.SystemS2 != 0 || capabilities.SystemS3 != 0)
      return asked;
    // Modern Standby: no S1-S3, and SetSuspendState fails with
    // ERROR_NOT_SUPPORTED; turning the display off is how the session
    // enters standby, as Start > Sleep does there.
    if (capabilities.AoAc != 0) return helper_command_for(helper_step::display_off);
    pmk_set_error("sleep is not available on this machine");
    return nullptr;
  }
  const bool s4 = capabilities.SystemS4 != 0;
  const bool hibernation_file = capabilities.HiberFilePresent != 0;
  if (!s4 || !hibernation_file) {
    pmk_set_error("hibernate is not available on this machine (%s)",
                  !s4 && !hibernation_file ? "no S4 state, no hibernation file"
                  : !s4                    ? "no S4 state"
                                           : "no hibernation file");
    return nullptr;
  }
  // A reduced file serves fast startup alone; shutdown /h fails with it.
  // Older Windows reports 0 here, which says nothing either way.
  if (capabilities.HiberFileType == hiber_file_reduced) {
    pmk_set_error("hibernate is not available on this machine (the hibernation file is "
                  "reduced; powercfg /h /type full makes a full one)");
    return nullptr;
  }
  return asked;
}

// Runs `program` (a full path) hidden and waits for it to end, up to
// `wait_ms`. Returns 0 with its exit code stored, or the Windows error
// number when it did not start. One that is still running when the wait is
// over is ended, and `*ended_early` says so.
DWORD run_and_wait(const char *program, char *command_line, DWORD wait_ms, DWORD *exit_code,
                   bool *ended_early = nullptr) noexcept {
  PROCESS_INFORMATION process{};
  const DWORD error = start_hidden(program, command_line, CREATE_NO_WINDOW, nullptr, process);
  if (error != 0) return error;
  const DWORD waited = WaitForSingleObject(process.hProcess, wait_ms);
  if (waited != WAIT_OBJECT_0 && wait_ms != INFINITE) {
    TerminateProcess(process.hProcess, terminated_exit_code);
    WaitForSingleObject(process.hProcess, helper_exit_wait_ms);
    if (ended_early != nullptr) *ended_early = true;
    *exit_code = default_exit_code;
  } else {
    DWORD reported = 0;
    *exit_code = GetExitCodeProcess(process.hProcess, &reported) != FALSE ? reported
                                                                          : default_exit_code;
  }
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return 0;
}

// Whether Windows PowerShell will run the sleep script when it falls due:
// Add-Type needs full language mode, which AppLocker, WDAC and Smart App
// Control take away. Asked once, of the same PowerShell, before sleep is
// armed; false with the error text saying why not.
bool powershell_can_sleep(const char *system_directory) noexcept {
  char program[MAX_PATH + 64];
  char command[sizeof program + sizeof language_probe_arguments.text];
  DWORD error = path_in(system_directory, powershell_program, program);
  if (error == 0 && !format_command_line(command, sizeof command, "%s %s", program,
                                         language_probe_arguments.c_str()))
    return false;
  DWORD answer = default_exit_code;
  bool unanswered = false;
  if (error == 0)
    error = run_and_wait(program, command, language_probe_wait_ms, &answer, &unanswered);
  if (error != 0) {
    pmk_set_error("cannot arm sleep: Windows PowerShell, which puts the machine to sleep, "
                  "cannot be started (%lu)",
                  static_cast<unsigned long>(error));
    return false;
  }
  if (unanswered) {
    pmk_set_error("cannot arm sleep: Windows PowerShell did not answer within %lu s whether it "
                  "runs in full language mode (a security product may be holding it), and was "
                  "ended",
                  static_cast<unsigned long>(language_probe_wait_ms / 1000));
    return false;
  }
  if (answer == probe_full_language) return true;
  if (answer == probe_constrained_language) {
    pmk_set_error("cannot arm sleep: Windows PowerShell runs in constrained language mode here "
                  "(AppLocker, WDAC or Smart App Control), which refuses its sleep command");
  } else if (answer == probe_other_language) {
    pmk_set_error("cannot arm sleep: Windows PowerShell does not run in full language mode "
                  "here, which its sleep command needs");
  } else {
    pmk_set_error("cannot arm sleep: Windows PowerShell gave no answer to whether it runs in "
                  "full language mode (exit %lu)",
                  static_cast<unsigned long>(answer));
  }
  return false;
}

// Starts the helper suspended, so that it is in its job before it can start
// anything, then lets it run. Breaking away from the host's job comes first:
// a job that kills its processes when it closes (a terminal tab, a remote
// shell) would otherwise take the helper with it. A job that allows no
// breakaway refuses that start, typically with ERROR_ACCESS_DENIED; after
// any refusal the helper starts again without asking, inside the host's job.
// Returns 0, or -1 with the error text set and nothing left running.
// `*held` says whether a job of the host's chain holds the helper still.
int start_helper(const char *system_directory, const char *command_line, bool *held) noexcept {
  // CreateProcess may write into its command line: each start gets a copy.
  char command[helper_line_size];
  char shell[MAX_PATH + 64];
  PROCESS_INFORMATION process{};
  DWORD error = path_in(system_directory, helper_shell, shell);
  if (error == 0) {
    std::snprintf(command, sizeof command, "%s", command_line);
    error = start_hidden(shell, command, helper_flags | CREATE_BREAKAWAY_FROM_JOB,
                         system_directory, process);
  }
  if (error != 0 && error != ERROR_INSUFFICIENT_BUFFER) {
    std::snprintf(command, sizeof command, "%s", command_line);
    error = start_hidden(shell, command, helper_flags, system_directory, process);
  }
  if (error != 0) {
    pmk_set_error("CreateProcess helper failed (%lu)", static_cast<unsigned long>(error));
    return -1;
  }

  // Asked before our own job holds it too.
  *held = held_by_a_job(process.hProcess);
  const helper_job job = put_in_job_of_its_own(process.hProcess);
  if (ResumeThread(process.hThread) == resume_failed) {
    const DWORD resume_error = last_error_or(ERROR_INVALID_FUNCTION);
    // A helper that never ran must not stay behind, suspended, for good.
    discard_helper(process, job.handle);
    pmk_set_error("ResumeThread helper failed (%lu)", static_cast<unsigned long>(resume_error));
    return -1;
  }
  if (job.kills_on_close && !set_job_limits(job.handle, 0)) {
    // It would die with its host: better no helper than one that silently
    // never acts.
    const DWORD limit_error = last_error_or(ERROR_INVALID_FUNCTION);
    discard_helper(process, job.handle);
    pmk_set_error("SetInformationJobObject helper failed (%lu): the helper would end with its host",
                  static_cast<unsigned long>(limit_error));
    return -1;
  }
  CloseHandle(process.hThread);
  g_helper = process.hProcess;
  g_helper_job = job.handle;
  return 0;
}

}  // namespace

int run_process(char *command_line, DWORD *exit_code) noexcept {
  char system_directory[MAX_PATH];
  char program[MAX_PATH + 64];
  DWORD error = find_system_directory(system_directory);
  if (error == 0) {
    const std::string_view line(command_line);
    error = path_in(system_directory, line.substr(0, line.find(' ')), program);
  }
  if (error == 0) error = run_and_wait(program, command_line, INFINITE, exit_code);
  if (error != 0) {
    pmk_set_error("CreateProcess failed (%lu)", static_cast<unsigned long>(error));
    return -1;
  }
  return 0;
}

int schedule_shutdown_exe(const char *action, int seconds, char *mechanism,
                          std::size_t mechanism_size) noexcept {
  const action_row *row = action_row_for(action);
  const char *flag = row != nullptr && row->how == arming::shutdown_exe ? row->shutdown_flag
                                                                       : nullptr;
  if (flag == nullptr) {
    pmk_set_error("shutdown.exe cannot schedule %s", action);
    return -1;
  }

  // A countdown armed by anyone else would make shutdown.exe refuse ours.
  run_cancel_command();

  char command[256];
  if (!format_command_line(command, sizeof command, "shutdown.exe %s /t %d /c \"%s\"", flag,
                           seconds, comment_tag))
    return -1;
  DWORD exit_code = default_exit_code;
  if (run_process(command, &exit_code) != 0 || exit_code != 0) {
    pmk_set_error("shutdown.exe schedule failed (exit %lu)", static_cast<unsigned long>(exit_code));
    return -1;
  }

  g_using_stub = 0;
  g_using_shutdown_exe = 1;
  std::snprintf(g_pending_action, sizeof g_pending_action, "%s", action);
  pmk::write_mechanism(mechanism, mechanism_size, pmk::shutdown_exe_mechanism);
  return 0;
}

int schedule_helper(const char *action, int seconds, char *mechanism,
                    std::size_t mechanism_size) noexcept {
  if (seconds < pmk::min_delay_s) {
    pmk_set_error("refusing helper schedule under %d seconds", pmk::min_delay_s);
    return -1;
  }
  const action_row *row = action_row_for(action);
  if (row == nullptr || row->how != arming::helper) {
    pmk_set_error("helper cannot schedule %s", action);
    return -1;
  }
  const helper_command *helper = plan_helper(*row);
  if (helper == nullptr || !helper_can_act(*helper)) return -1;

  char system_directory[MAX_PATH];
  if (const DWORD error = find_system_directory(system_directory); error != 0) {
    pmk_set_error("CreateProcess helper failed (%lu)", static_cast<unsigned long>(error));
    return -1;
  }
  // `/d` keeps the user's AutoRun commands out. `timeout /nobreak` keeps a
  // key press from cutting the wait short, and the action runs only when the
  // wait ended with exactly 0: a `timeout` that fails at once (no console,
  // blocked by policy) or is killed must not act at once. `&&` would say
  // much the same on Windows, but Wine's cmd.exe runs its right side after a
  // failure too.
  char command[helper_line_size];
  switch (format_helper_line(command, sizeof command, system_directory, *helper, seconds)) {
    case line_status::ok:
      break;
    case line_status::unsafe_directory:
      pmk_set_error("cannot arm %s: the system directory %s holds a blank or a character that "
                    "cmd.exe reads as more than a name",
                    action, system_directory);
      return -1;
    case line_status::too_long:
      pmk_set_error("command line too long (more than %lu characters)",
                    static_cast<unsigned long>(sizeof command - 1));
      return -1;
  }
  // Sleep's commands run PowerShell, which is asked first whether it will.
  if (row->step == helper_step::suspend && !powershell_can_sleep(system_directory)) return -1;

  end_helper();
  bool held = false;
  if (start_helper(system_directory, command, &held) != 0) return -1;

  g_using_stub = 0;
  g_using_shutdown_exe = 0;
  std::snprintf(g_pending_action, sizeof g_pending_action, "%s", action);
  pmk::write_mechanism(mechanism, mechanism_size, pmk::helper_mechanism);
  if (held)
    pmk_set_error("armed, but the helper runs inside a job that it could not leave: the %s may "
                  "not happen if that job ends first (a remote or CI session closing)",
                  action);
  return 0;
}

}  // namespace pmk::win

extern "C" {

const char *pmk_plat_name() noexcept { return "windows"; }

// Unbiased interrupt time leaves out the time the machine spends asleep or
// hibernating.
std::uint64_t pmk_now_ms() noexcept {
  ULONGLONG interrupt_time = 0;
  QueryUnbiasedInterruptTime(&interrupt_time);
  return interrupt_time / pmk::win::interrupt_time_units_per_ms;
}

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
  if (pmk::dry_run_from(GetEnvironmentVariableA)) {
    g_using_stub = 1;
    g_using_shutdown_exe = 0;
    g_helper = nullptr;
    g_helper_job = nullptr;
    pmk::write_mechanism(mechanism, mechanism_size, pmk::stub_mechanism);
    return 0;
  }
  if (armed_by_shutdown_exe(action))
    return schedule_shutdown_exe(action, in_seconds, mechanism, mechanism_size);
  return schedule_helper(action, in_seconds, mechanism, mechanism_size);
}

}  // extern "C"
