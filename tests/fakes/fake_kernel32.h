// A fake kernel32 for the Windows backend's tests on Linux: the same names
// and signatures as the real services (from pmk_win32.h), with outcomes that
// each test scripts and a record of every call.
#ifndef PMK_TESTS_FAKE_KERNEL32_H
#define PMK_TESTS_FAKE_KERNEL32_H

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "win/pmk_win32.h"

namespace fake_kernel32 {

// One CreateProcessA call, whether or not it started anything.
struct Start {
  std::optional<std::string> application_name;
  std::string command_line;
  bool security_attributes = false;  // either attribute pointer was given
  BOOL inherit_handles = FALSE;
  DWORD creation_flags = 0;
  bool environment = false;          // an environment block was given
  std::optional<std::string> current_directory;
  DWORD startup_size = 0;
  DWORD startup_flags = 0;
  WORD show_window = 0;
  bool startup_rest_zero = false;    // every other STARTUPINFOA member is zero
  bool started = false;
};

// What the next start does. A process that is waited for without limit runs
// to its end with `exit_code`; otherwise it keeps running until it is
// terminated or a test ends it.
struct Outcome {
  DWORD start_error = 0;          // nonzero: the start fails with this error
  DWORD exit_code = 0;
  bool exit_code_readable = true;  // GetExitCodeProcess succeeds
  bool survives_termination = false;  // TerminateProcess leaves it running
  // It never ends by itself (a PowerShell held by a security product): a
  // wait with a limit runs out, and a wait without one would never return,
  // so the fake aborts the test there.
  bool hangs = false;
};

struct Process {
  DWORD exit_code = 0;
  bool exit_code_readable = true;
  bool survives_termination = false;
  bool running = true;
  // A program that ends by itself soon (the PowerShell question): a wait
  // with a limit sees it end. A helper, by default, runs until it is ended.
  bool ends_when_waited = false;
  bool hangs = false;
  bool suspended = false;  // started with CREATE_SUSPENDED and not yet resumed
  HANDLE thread = nullptr;
  HANDLE job = nullptr;    // the job it was assigned to, if any
  bool in_outer_job = false;  // started inside a job of the host's chain
  std::optional<UINT> terminated_with;
};

using pmk::win::power_capabilities;

// A machine that can sleep (S3) and hibernate (S4 with a full hibernation
// file).
power_capabilities capable_machine();

struct State {
  // Scripted: outcomes of the next starts, in order (default: exit 0).
  // Windows PowerShell's starts take `powershell` instead and leave these
  // for the others.
  std::deque<Outcome> outcomes;
  // PowerShell answers the language-mode question: 64, full language.
  Outcome powershell{0, 64, true, false};
  std::string system_directory = "C:\\Windows\\system32";
  DWORD system_directory_error = 0;  // nonzero: GetSystemDirectoryA fails
  ULONGLONG unbiased_interrupt_time = 0;  // in 100 ns units
  // The host runs in a job that allows no breakaway: a start that asks for
  // CREATE_BREAKAWAY_FROM_JOB fails with ERROR_ACCESS_DENIED.
  bool breakaway_refused = false;
  DWORD create_job_error = 0;  // nonzero: CreateJobObjectA fails
  DWORD assign_job_error = 0;  // nonzero: AssignProcessToJobObject fails
  DWORD terminate_job_error = 0;  // nonzero: TerminateJobObject fails
  DWORD terminate_process_error = 0;  // nonzero: TerminateProcess fails
  DWORD resume_error = 0;      // nonzero: ResumeThread fails
  // The host runs in a job; a start that breaks away leaves it, unless
  // `breakaway_stops_short`: a job further up the chain forbids breakaway,
  // so the helper stays in that one (Windows 8 and later).
  bool host_in_job = false;
  bool breakaway_stops_short = false;
  DWORD is_in_job_error = 0;   // nonzero: IsProcessInJob fails
  // Outcomes of SetInformationJobObject, in order (default: success).
  std::deque<DWORD> set_limit_errors;
  // What GetPwrCapabilities reports; none: it fails.
  std::optional<power_capabilities> capabilities = capable_machine();
  DWORD load_library_error = 0;      // nonzero: LoadLibraryExW fails
  bool capabilities_export_missing = false;  // GetProcAddress finds no GetPwrCapabilities

  // The registry values of DisableCMD under
  // Software\Policies\Microsoft\Windows\System; none: not there.
  std::optional<DWORD> disable_cmd_user;     // HKEY_CURRENT_USER
  std::optional<DWORD> disable_cmd_machine;  // HKEY_LOCAL_MACHINE
  bool disable_cmd_is_text = false;  // stored as REG_SZ, which a DWORD read refuses

  // What GetUserObjectInformationW(UOI_FLAGS) says of the process's window
  // station; none: the call fails.
  std::optional<DWORD> window_station_flags = WSF_VISIBLE;
  bool no_window_station = false;    // GetProcessWindowStation gives null

  // The privileges of the process token by name, with their attributes (0:
  // held but disabled, as for a standard user; 2: enabled).
  std::vector<std::pair<std::string, DWORD>> token_privileges = {
      {"SeShutdownPrivilege", 0}, {"SeChangeNotifyPrivilege", 3},
      {"SeUndockPrivilege", 0},   {"SeIncreaseWorkingSetPrivilege", 0},
      {"SeTimeZonePrivilege", 0}};
  DWORD open_token_error = 0;        // nonzero: OpenProcessToken fails
  DWORD token_information_error = 0;  // nonzero: GetTokenInformation fails
  // Exports that GetProcAddress does not find, by name.
  std::vector<std::string> missing_exports;

  // Recorded.
  std::vector<Start> starts;
  // "start cmdline", "terminate P1 1", "wait P1 2000", "close P1",
  // "create job J1", "assign J1 P1", "resume T1", "terminate job J1 1",
  // "in job? P1", "limit J1 kill-on-close", "limit J1 none",
  // "load powrprof.dll from system32", "find GetPwrCapabilities",
  // "power capabilities", "free M1", "registry HKCU DisableCMD",
  // "window station", "window station flags", "open token K1",
  // "token privileges K1", "privilege value SeShutdownPrivilege"
  std::vector<std::string> events;
  std::map<HANDLE, Process> processes;
  std::map<HANDLE, bool> handles;  // handle -> still open
  std::map<HANDLE, std::string> handle_names;
  int bad_closes = 0;              // closes of an unknown or closed handle
  int jobs_created = 0;
  int libraries_loaded = 0;
  std::map<HANDLE, std::string> modules;  // module handle -> the library's name
  int tokens_opened = 0;
  std::map<HANDLE, DWORD> job_limits;  // the limit flags set on each job
  DWORD last_error = 0;
};

State &state();

// The process handle of the n-th start (1-based), as "Pn" names it.
HANDLE process_handle(std::size_t n);

// Ends a running process by itself, as a helper does once it has acted.
void end_process(HANDLE process, DWORD exit_code);

// Handles still open, by name ("P1", "T1", "J1", ...).
std::vector<std::string> open_handles();

// Processes still running that were started suspended and never resumed.
std::vector<std::string> suspended_processes();

// The command lines of every start, in order.
std::vector<std::string> command_lines();

}  // namespace fake_kernel32

#endif  // PMK_TESTS_FAKE_KERNEL32_H
