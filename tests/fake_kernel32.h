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

#include "pmk_win32.h"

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
};

struct Process {
  DWORD exit_code = 0;
  bool exit_code_readable = true;
  bool survives_termination = false;
  bool running = true;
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
  bool capabilities_export_missing = false;  // GetProcAddress finds nothing

  // Recorded.
  std::vector<Start> starts;
  // "start cmdline", "terminate P1 1", "wait P1 2000", "close P1",
  // "create job J1", "assign J1 P1", "resume T1", "terminate job J1 1",
  // "in job? P1", "limit J1 kill-on-close", "limit J1 none",
  // "load powrprof.dll from system32", "find GetPwrCapabilities",
  // "power capabilities", "free M1"
  std::vector<std::string> events;
  std::map<HANDLE, Process> processes;
  std::map<HANDLE, bool> handles;  // handle -> still open
  std::map<HANDLE, std::string> handle_names;
  int bad_closes = 0;              // closes of an unknown or closed handle
  int jobs_created = 0;
  int libraries_loaded = 0;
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
