#include "fake_kernel32.h"

#include <cstdlib>
#include <cstring>

namespace fake_kernel32 {

// A local static is built on first use, so code running during static initialisation can reach it
// too. Callers get a reference to the one instance, and what one call changes the next one sees.
State &state() {
  static State instance;
  return instance;
}

namespace {

// A handle is the address of a byte in the pool: non-null, unique and never read through. The
// addresses repeat after 1024 handles, when a new handle takes over the entries of the first. Each
// one is entered as open, and closing it only clears that mark.
HANDLE new_handle(const std::string &name) {
  static char pool[1024];
  static std::size_t next = 0;
  HANDLE handle = &pool[next++ % sizeof pool];
  state().handles[handle] = true;
  state().handle_names[handle] = name;
  return handle;
}

// Names outlive closing, so an event about a closed handle still says which one it was. Handles
// that new_handle did not make, null among them, read as "unknown".
std::string name_of(HANDLE handle) {
  auto found = state().handle_names.find(handle);
  return found != state().handle_names.end() ? found->second : "unknown";
}

// Covers the fields other than cb, dwFlags and wShowWindow, which CreateProcessA records one by
// one for the tests to compare.
bool startup_rest_zero(const STARTUPINFOA &s) {
  return s.lpReserved == nullptr && s.lpDesktop == nullptr && s.lpTitle == nullptr &&
         s.dwX == 0 && s.dwY == 0 && s.dwXSize == 0 && s.dwYSize == 0 && s.dwXCountChars == 0 &&
         s.dwYCountChars == 0 && s.dwFillAttribute == 0 && s.cbReserved2 == 0 &&
         s.lpReserved2 == nullptr && s.hStdInput == nullptr && s.hStdOutput == nullptr &&
         s.hStdError == nullptr;
}

}  // namespace

// The number counts attempts to start, not successes. If the first start is refused and the second
// works, the process is P2 and asking for 1 gives null.
HANDLE process_handle(std::size_t n) {
  const std::string name = "P" + std::to_string(n);
  for (const auto &[handle, handle_name] : state().handle_names)
    if (handle_name == name) return handle;
  return nullptr;
}

// Lets a test end a process as if it had finished by itself: terminated_with stays untouched,
// unlike after a termination. A handle without a process record makes at() throw.
void end_process(HANDLE process, DWORD exit_code) {
  Process &p = state().processes.at(process);
  p.running = false;
  p.exit_code = exit_code;
}

// Closed handles stay in the map marked false, so just the ones still open are listed. Jobs,
// tokens and loaded libraries are included, as they get their handles from new_handle too.
std::vector<std::string> open_handles() {
  std::vector<std::string> names;
  for (const auto &[handle, open] : state().handles)
    if (open) names.push_back(name_of(handle));
  return names;
}

// Refused starts are listed as well, so a retry shows up as a second line.
std::vector<std::string> command_lines() {
  std::vector<std::string> lines;
  for (const Start &s : state().starts) lines.push_back(s.command_line);
  return lines;
}

}  // namespace fake_kernel32

using namespace fake_kernel32;

extern "C" {

BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
  State &s = state();
  Start start;
  if (lpApplicationName != nullptr) start.application_name = lpApplicationName;
  start.command_line = lpCommandLine != nullptr ? lpCommandLine : "";
  start.security_attributes = lpProcessAttributes != nullptr || lpThreadAttributes != nullptr;
  start.inherit_handles = bInheritHandles;
  start.creation_flags = dwCreationFlags;
  start.environment = lpEnvironment != nullptr;
  if (lpCurrentDirectory != nullptr) start.current_directory = lpCurrentDirectory;
  start.startup_size = lpStartupInfo->cb;
  start.startup_flags = lpStartupInfo->dwFlags;
  start.show_window = lpStartupInfo->wShowWindow;
  start.startup_rest_zero = startup_rest_zero(*lpStartupInfo);

  Outcome outcome;
  if (!s.outcomes.empty()) {
    outcome = s.outcomes.front();
    s.outcomes.pop_front();
  }
  s.events.push_back("start " + start.command_line);
  if (outcome.start_error != 0) {
    s.starts.push_back(start);
    s.last_error = outcome.start_error;
    return FALSE;
  }
  start.started = true;
  s.starts.push_back(start);
  const std::string number = std::to_string(s.starts.size());
  HANDLE process = new_handle("P" + number);
  HANDLE thread = new_handle("T" + number);
  s.processes[process] =
      Process{outcome.exit_code, outcome.exit_code_readable, outcome.survives_termination, true, {}};
  lpProcessInformation->hProcess = process;
  lpProcessInformation->hThread = thread;
  lpProcessInformation->dwProcessId = static_cast<DWORD>(1000 + s.starts.size());
  lpProcessInformation->dwThreadId = static_cast<DWORD>(2000 + s.starts.size());
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  State &s = state();
  s.events.push_back("wait " + name_of(hHandle) + " " +
                     (dwMilliseconds == INFINITE ? std::string("INFINITE")
                                                 : std::to_string(dwMilliseconds)));
  auto found = s.processes.find(hHandle);
  if (found == s.processes.end() || !s.handles[hHandle]) {
    s.last_error = 6;  // ERROR_INVALID_HANDLE
    return WAIT_FAILED;
  }
  Process &p = found->second;
  if (p.running && dwMilliseconds != INFINITE) return WAIT_TIMEOUT;
  p.running = false;  // waited for without limit: it runs to its end
  return WAIT_OBJECT_0;
}

// The scripted exit code stays hidden behind STILL_ACTIVE until the process has ended, so a caller
// that asks before waiting does not see the final code.
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto found = state().processes.find(hProcess);
  if (found == state().processes.end() || !found->second.exit_code_readable) {
    state().last_error = 6;
    return FALSE;
  }
  *lpExitCode = found->second.running ? STILL_ACTIVE : found->second.exit_code;
  return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  State &s = state();
  s.events.push_back("terminate " + name_of(hProcess) + " " + std::to_string(uExitCode));
  auto found = s.processes.find(hProcess);
  if (found == s.processes.end() || !found->second.running) {
    s.last_error = ERROR_ACCESS_DENIED;  // what Windows says for a process that has ended
    return FALSE;
  }
  found->second.terminated_with = uExitCode;
  if (found->second.survives_termination) return TRUE;
  found->second.running = false;
  found->second.exit_code = uExitCode;
  return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  State &s = state();
  s.events.push_back("close " + name_of(hObject));
  auto found = s.handles.find(hObject);
  if (found == s.handles.end() || !found->second) {
    ++s.bad_closes;
    s.last_error = 6;
    return FALSE;
  }
  found->second = false;
  return TRUE;
}

DWORD WINAPI GetLastError(void) { return state().last_error; }

// As Windows does: the length without the terminator when the value fits,
// the size needed with the terminator when it does not, 0 when the variable
// is missing (or empty).
DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  // Reads the real environment of the test process, so a test has to set the variable there and
  // not in State.
  const char *value = std::getenv(lpName);
  if (value == nullptr) {
    state().last_error = ERROR_ENVVAR_NOT_FOUND;
    return 0;
  }
  const std::size_t length = std::strlen(value);
  // A value of three characters fits a buffer of 4 and returns 3; with a buffer of 3 it returns 4
  // and nothing is copied. A result not below the buffer size therefore means that it was too
  // small.
  if (length + 1 > nSize) return static_cast<DWORD>(length + 1);
  std::memcpy(lpBuffer, value, length + 1);
  return static_cast<DWORD>(length);
}

ULONGLONG WINAPI GetTickCount64(void) { return state().tick_count; }

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  State &s = state();
  if (s.system_directory_error != 0) {
    s.last_error = s.system_directory_error;
    return 0;
  }
  const std::size_t length = s.system_directory.size();
  // Follows the same length convention as GetEnvironmentVariableA: the terminator is counted only
  // when the buffer is too small.
  if (length + 1 > uSize) return static_cast<UINT>(length + 1);
  std::memcpy(lpBuffer, s.system_directory.c_str(), length + 1);
  return static_cast<UINT>(length);
}

}  // extern "C"
