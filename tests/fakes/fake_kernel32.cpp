#include "fake_kernel32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace fake_kernel32 {

power_capabilities capable_machine() {
  power_capabilities capabilities{};
  capabilities.SystemS3 = 1;
  capabilities.SystemS4 = 1;
  capabilities.SystemS5 = 1;
  capabilities.HiberFilePresent = 1;
  capabilities.HiberFileType = 2;
  return capabilities;
}

State &state() {
  static State instance;
  return instance;
}

namespace {

HANDLE new_handle(const std::string &name) {
  static char pool[1024];
  static std::size_t next = 0;
  HANDLE handle = &pool[next++ % sizeof pool];
  state().handles[handle] = true;
  state().handle_names[handle] = name;
  return handle;
}

std::string name_of(HANDLE handle) {
  auto found = state().handle_names.find(handle);
  return found != state().handle_names.end() ? found->second : "unknown";
}

bool startup_rest_zero(const STARTUPINFOA &s) {
  return s.lpReserved == nullptr && s.lpDesktop == nullptr && s.lpTitle == nullptr &&
         s.dwX == 0 && s.dwY == 0 && s.dwXSize == 0 && s.dwYSize == 0 && s.dwXCountChars == 0 &&
         s.dwYCountChars == 0 && s.dwFillAttribute == 0 && s.cbReserved2 == 0 &&
         s.lpReserved2 == nullptr && s.hStdInput == nullptr && s.hStdOutput == nullptr &&
         s.hStdError == nullptr;
}

}  // namespace

HANDLE process_handle(std::size_t n) {
  const std::string name = "P" + std::to_string(n);
  for (const auto &[handle, handle_name] : state().handle_names)
    if (handle_name == name) return handle;
  return nullptr;
}

void end_process(HANDLE process, DWORD exit_code) {
  Process &p = state().processes.at(process);
  p.running = false;
  p.exit_code = exit_code;
}

std::vector<std::string> open_handles() {
  std::vector<std::string> names;
  for (const auto &[handle, open] : state().handles)
    if (open) names.push_back(name_of(handle));
  return names;
}

std::vector<std::string> suspended_processes() {
  std::vector<std::string> names;
  for (const auto &[handle, process] : state().processes)
    if (process.running && process.suspended) names.push_back(name_of(handle));
  return names;
}

std::vector<std::string> command_lines() {
  std::vector<std::string> lines;
  for (const Start &s : state().starts) lines.push_back(s.command_line);
  return lines;
}

}  // namespace fake_kernel32

namespace {

std::string narrow(LPCWSTR text) {
  std::string out;
  for (const wchar_t *c = text; c != nullptr && *c != 0; ++c) out += static_cast<char>(*c);
  return out;
}

// Privileges' LUIDs: any numbers, the same for each name.
const char *const privilege_names[] = {"SeChangeNotifyPrivilege", "SeShutdownPrivilege",
                                       "SeUndockPrivilege", "SeIncreaseWorkingSetPrivilege",
                                       "SeTimeZonePrivilege", "SeBackupPrivilege"};

std::optional<LUID> luid_of(const std::string &name) {
  for (std::size_t i = 0; i < std::size(privilege_names); ++i)
    if (name == privilege_names[i]) return LUID{static_cast<DWORD>(17 + i), 0};
  return std::nullopt;
}

}  // namespace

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
  const std::string application = start.application_name.value_or("");
  const std::string powershell = "\\powershell.exe";
  const bool is_powershell = application.size() >= powershell.size() &&
                             application.compare(application.size() - powershell.size(),
                                                 powershell.size(), powershell) == 0;
  if (is_powershell) {
    outcome = s.powershell;
  } else if (!s.outcomes.empty()) {
    outcome = s.outcomes.front();
    s.outcomes.pop_front();
  }
  s.events.push_back("start " + start.command_line);
  if (s.breakaway_refused && (dwCreationFlags & CREATE_BREAKAWAY_FROM_JOB) != 0) {
    // Refused before anything else is looked at; the scripted outcome is
    // for the start that follows.
    if (!is_powershell) s.outcomes.push_front(outcome);
    s.starts.push_back(start);
    s.last_error = ERROR_ACCESS_DENIED;
    return FALSE;
  }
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
  Process &started = s.processes[process];
  started.exit_code = outcome.exit_code;
  started.exit_code_readable = outcome.exit_code_readable;
  started.survives_termination = outcome.survives_termination;
  started.ends_when_waited = is_powershell;
  started.hangs = outcome.hangs;
  started.suspended = (dwCreationFlags & CREATE_SUSPENDED) != 0;
  // A host whose job refuses breakaway is in a job, whatever else is set.
  started.in_outer_job = (s.host_in_job || s.breakaway_refused) &&
                         ((dwCreationFlags & CREATE_BREAKAWAY_FROM_JOB) == 0 ||
                          s.breakaway_stops_short);
  started.thread = thread;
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
  if (p.running && p.hangs) {
    if (dwMilliseconds != INFINITE) return WAIT_TIMEOUT;
    std::fprintf(stderr, "fake kernel32: waited without limit for %s, which never ends\n",
                 name_of(hHandle).c_str());
    std::abort();
  }
  if (p.running && dwMilliseconds != INFINITE && !p.ends_when_waited) return WAIT_TIMEOUT;
  p.running = false;  // waited for: it runs to its end
  return WAIT_OBJECT_0;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  auto found = state().processes.find(hProcess);
  if (found == state().processes.end() || !found->second.exit_code_readable) {
    state().last_error = 6;
    return FALSE;
  }
  *lpExitCode = found->second.running ? STILL_ACTIVE : found->second.exit_code;
  return TRUE;
}

namespace {

void terminate(Process &p, UINT exit_code) {
  p.terminated_with = exit_code;
  if (p.survives_termination) return;
  p.running = false;
  p.exit_code = exit_code;
}

bool is_open(HANDLE handle) {
  auto found = state().handles.find(handle);
  return found != state().handles.end() && found->second;
}

}  // namespace

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  State &s = state();
  s.events.push_back("terminate " + name_of(hProcess) + " " + std::to_string(uExitCode));
  auto found = s.processes.find(hProcess);
  if (s.terminate_process_error != 0) {
    s.last_error = s.terminate_process_error;
    return FALSE;
  }
  if (found == s.processes.end() || !found->second.running) {
    s.last_error = ERROR_ACCESS_DENIED;  // what Windows says for a process that has ended
    return FALSE;
  }
  terminate(found->second, uExitCode);
  return TRUE;
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
  State &s = state();
  s.events.push_back("resume " + name_of(hThread));
  if (s.resume_error != 0) {
    s.last_error = s.resume_error;
    return 0xFFFFFFFFu;
  }
  for (auto &[handle, p] : s.processes) {
    if (p.thread != hThread || !is_open(hThread)) continue;
    const DWORD previous_count = p.suspended ? 1 : 0;
    p.suspended = false;
    return previous_count;
  }
  s.last_error = 6;  // ERROR_INVALID_HANDLE
  return 0xFFFFFFFFu;
}

HANDLE WINAPI CreateJobObjectA(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCSTR lpName) {
  State &s = state();
  if (lpJobAttributes != nullptr || lpName != nullptr) std::abort();  // a private, unnamed job
  if (s.create_job_error != 0) {
    s.events.push_back("create job failed");
    s.last_error = s.create_job_error;
    return nullptr;
  }
  const std::string name = "J" + std::to_string(++s.jobs_created);
  s.events.push_back("create job " + name);
  return new_handle(name);
}

BOOL WINAPI AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess) {
  State &s = state();
  s.events.push_back("assign " + name_of(hJob) + " " + name_of(hProcess));
  auto found = s.processes.find(hProcess);
  if (s.assign_job_error != 0 || !is_open(hJob) || found == s.processes.end()) {
    s.last_error = s.assign_job_error != 0 ? s.assign_job_error : 6;
    return FALSE;
  }
  found->second.job = hJob;
  return TRUE;
}

// Ends every process in the job: the helper and all it has started.
BOOL WINAPI TerminateJobObject(HANDLE hJob, UINT uExitCode) {
  State &s = state();
  s.events.push_back("terminate job " + name_of(hJob) + " " + std::to_string(uExitCode));
  if (s.terminate_job_error != 0 || !is_open(hJob)) {
    s.last_error = s.terminate_job_error != 0 ? s.terminate_job_error : 6;
    return FALSE;
  }
  for (auto &[handle, p] : s.processes)
    if (p.job == hJob && p.running) terminate(p, uExitCode);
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
  // The last handle of a job that kills on close ends all it holds: what
  // happens to a suspended helper when its host dies before resuming it.
  auto limits = s.job_limits.find(hObject);
  if (limits != s.job_limits.end() && (limits->second & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0)
    for (auto &[handle, p] : s.processes)
      if (p.job == hObject && p.running) terminate(p, 0);
  return TRUE;
}

BOOL WINAPI IsProcessInJob(HANDLE ProcessHandle, HANDLE JobHandle, PBOOL Result) {
  State &s = state();
  s.events.push_back("in job? " + name_of(ProcessHandle));
  if (JobHandle != nullptr) std::abort();  // only "in any job" is asked
  auto found = s.processes.find(ProcessHandle);
  if (s.is_in_job_error != 0 || found == s.processes.end()) {
    s.last_error = s.is_in_job_error != 0 ? s.is_in_job_error : 6;
    return FALSE;
  }
  *Result = found->second.in_outer_job || found->second.job != nullptr ? TRUE : FALSE;
  return TRUE;
}

BOOL WINAPI SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                                    LPVOID lpJobObjectInformation,
                                    DWORD cbJobObjectInformationLength) {
  State &s = state();
  if (JobObjectInformationClass != JobObjectExtendedLimitInformation ||
      cbJobObjectInformationLength != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION))
    std::abort();
  const auto *limits = static_cast<const JOBOBJECT_EXTENDED_LIMIT_INFORMATION *>(lpJobObjectInformation);
  const DWORD flags = limits->BasicLimitInformation.LimitFlags;
  s.events.push_back("limit " + name_of(hJob) + " " +
                     (flags == JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE ? std::string("kill-on-close")
                      : flags == 0                                ? std::string("none")
                                                                  : std::to_string(flags)));
  DWORD error = 0;
  if (!s.set_limit_errors.empty()) {
    error = s.set_limit_errors.front();
    s.set_limit_errors.pop_front();
  }
  if (error != 0 || !is_open(hJob)) {
    s.last_error = error != 0 ? error : 6;
    return FALSE;
  }
  s.job_limits[hJob] = flags;
  return TRUE;
}

namespace {

std::uint8_t WINAPI fake_get_pwr_capabilities(power_capabilities *capabilities) {
  State &s = state();
  s.events.push_back("power capabilities");
  if (!s.capabilities) {
    s.last_error = ERROR_INVALID_FUNCTION;
    return 0;
  }
  *capabilities = *s.capabilities;
  return 1;
}

}  // namespace

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  State &s = state();
  std::string name;
  for (const wchar_t *c = lpLibFileName; *c != 0; ++c) name += static_cast<char>(*c);
  s.events.push_back("load " + name +
                     (dwFlags == LOAD_LIBRARY_SEARCH_SYSTEM32 ? std::string(" from system32")
                                                              : " flags " + std::to_string(dwFlags)));
  if (hFile != nullptr) std::abort();
  if (s.load_library_error != 0) {
    s.last_error = s.load_library_error;
    return nullptr;
  }
  HMODULE module = new_handle("M" + std::to_string(++s.libraries_loaded));
  s.modules[module] = name;
  return module;
}

namespace {

// The exports the backend looks up, by the library that has them.
struct fake_export {
  const char *library;
  const char *name;
  void (*function)();
};

const fake_export fake_exports[] = {
    {"powrprof.dll", "GetPwrCapabilities", reinterpret_cast<void (*)()>(&fake_get_pwr_capabilities)},
    {"advapi32.dll", "RegGetValueW", reinterpret_cast<void (*)()>(&RegGetValueW)},
    {"advapi32.dll", "OpenProcessToken", reinterpret_cast<void (*)()>(&OpenProcessToken)},
    {"advapi32.dll", "GetTokenInformation", reinterpret_cast<void (*)()>(&GetTokenInformation)},
    {"advapi32.dll", "LookupPrivilegeValueW", reinterpret_cast<void (*)()>(&LookupPrivilegeValueW)},
    {"user32.dll", "GetProcessWindowStation", reinterpret_cast<void (*)()>(&GetProcessWindowStation)},
    {"user32.dll", "GetUserObjectInformationW", reinterpret_cast<void (*)()>(&GetUserObjectInformationW)},
};

}  // namespace

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  State &s = state();
  s.events.push_back(std::string("find ") + lpProcName);
  const std::string wanted = lpProcName;
  const bool missing =
      (s.capabilities_export_missing && wanted == "GetPwrCapabilities") ||
      std::find(s.missing_exports.begin(), s.missing_exports.end(), wanted) !=
          s.missing_exports.end();
  if (is_open(hModule) && !missing) {
    for (const fake_export &e : fake_exports)
      if (wanted == e.name && s.modules[hModule] == e.library)
        return reinterpret_cast<FARPROC>(e.function);
  }
  s.last_error = 127;  // ERROR_PROC_NOT_FOUND
  return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  State &s = state();
  s.events.push_back("free " + name_of(hLibModule));
  auto found = s.handles.find(hLibModule);
  if (found == s.handles.end() || !found->second) {
    ++s.bad_closes;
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
  const char *value = std::getenv(lpName);
  if (value == nullptr) {
    state().last_error = ERROR_ENVVAR_NOT_FOUND;
    return 0;
  }
  const std::size_t length = std::strlen(value);
  if (length + 1 > nSize) return static_cast<DWORD>(length + 1);
  std::memcpy(lpBuffer, value, length + 1);
  return static_cast<DWORD>(length);
}

BOOL WINAPI QueryUnbiasedInterruptTime(PULONGLONG UnbiasedTime) {
  *UnbiasedTime = state().unbiased_interrupt_time;
  return TRUE;
}

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  State &s = state();
  if (s.system_directory_error != 0) {
    s.last_error = s.system_directory_error;
    return 0;
  }
  const std::size_t length = s.system_directory.size();
  if (length + 1 > uSize) return static_cast<UINT>(length + 1);
  std::memcpy(lpBuffer, s.system_directory.c_str(), length + 1);
  return static_cast<UINT>(length);
}

HANDLE WINAPI GetCurrentProcess(void) {
  // Windows' pseudo-handle for the calling process, never closed.
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

// Only the one value the backend reads is there; anything else is not.
LONG WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                         LPDWORD pdwType, PVOID pvData, LPDWORD pcbData) {
  State &s = state();
  const bool user = hkey == HKEY_CURRENT_USER;
  const bool machine = hkey == HKEY_LOCAL_MACHINE;
  const std::string value_name = narrow(lpValue);
  s.events.push_back(std::string("registry ") + (user ? "HKCU" : machine ? "HKLM" : "other") +
                     " " + value_name);
  const std::optional<DWORD> *stored = user      ? &s.disable_cmd_user
                                       : machine ? &s.disable_cmd_machine
                                                 : nullptr;
  if (narrow(lpSubKey) != "Software\\Policies\\Microsoft\\Windows\\System" ||
      value_name != "DisableCMD" || stored == nullptr || !stored->has_value())
    return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
  if (dwFlags != RRF_RT_REG_DWORD) std::abort();  // only a DWORD is ever asked for
  if (s.disable_cmd_is_text) return 1630;  // ERROR_UNSUPPORTED_TYPE
  if (pdwType != nullptr) *pdwType = 4;    // REG_DWORD
  if (pcbData == nullptr || *pcbData < sizeof(DWORD)) {
    if (pcbData != nullptr) *pcbData = sizeof(DWORD);
    return static_cast<LONG>(ERROR_MORE_DATA);
  }
  const DWORD value = **stored;
  std::memcpy(pvData, &value, sizeof value);
  *pcbData = sizeof(DWORD);
  return ERROR_SUCCESS;
}

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  State &s = state();
  if (ProcessHandle != GetCurrentProcess() || DesiredAccess != TOKEN_QUERY) std::abort();
  if (s.open_token_error != 0) {
    s.events.push_back("open token failed");
    s.last_error = s.open_token_error;
    return FALSE;
  }
  const std::string name = "K" + std::to_string(++s.tokens_opened);
  s.events.push_back("open token " + name);
  *TokenHandle = new_handle(name);
  return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength,
                                PDWORD ReturnLength) {
  State &s = state();
  s.events.push_back("token privileges " + name_of(TokenHandle));
  if (TokenInformationClass != TokenPrivileges) std::abort();
  if (!is_open(TokenHandle) || s.token_information_error != 0) {
    s.last_error = s.token_information_error != 0 ? s.token_information_error : 6;
    return FALSE;
  }
  const DWORD count = static_cast<DWORD>(s.token_privileges.size());
  const DWORD needed = static_cast<DWORD>(sizeof(DWORD) + count * sizeof(LUID_AND_ATTRIBUTES));
  *ReturnLength = needed;
  if (TokenInformationLength < needed) {
    s.last_error = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  auto *out = static_cast<unsigned char *>(TokenInformation);
  std::memcpy(out, &count, sizeof count);
  for (DWORD i = 0; i < count; ++i) {
    const auto &[name, attributes] = s.token_privileges[i];
    const LUID_AND_ATTRIBUTES entry{luid_of(name).value_or(LUID{999, 0}), attributes};
    std::memcpy(out + sizeof(DWORD) + i * sizeof entry, &entry, sizeof entry);
  }
  return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
  State &s = state();
  const std::string name = narrow(lpName);
  s.events.push_back("privilege value " + name);
  if (lpSystemName != nullptr) std::abort();  // only this machine is asked
  const std::optional<LUID> luid = luid_of(name);
  if (!luid) {
    s.last_error = ERROR_NO_SUCH_PRIVILEGE;
    return FALSE;
  }
  *lpLuid = *luid;
  return TRUE;
}

HWINSTA WINAPI GetProcessWindowStation(void) {
  State &s = state();
  s.events.push_back("window station");
  static char station;
  return s.no_window_station ? nullptr : reinterpret_cast<HWINSTA>(&station);
}

BOOL WINAPI GetUserObjectInformationW(HANDLE hObj, int nIndex, PVOID pvInfo, DWORD nLength,
                                      LPDWORD lpnLengthNeeded) {
  State &s = state();
  s.events.push_back("window station flags");
  if (nIndex != UOI_FLAGS || hObj == nullptr) std::abort();
  if (lpnLengthNeeded != nullptr) *lpnLengthNeeded = sizeof(USEROBJECTFLAGS);
  if (!s.window_station_flags) {
    s.last_error = ERROR_INVALID_FUNCTION;
    return FALSE;
  }
  if (nLength < sizeof(USEROBJECTFLAGS)) {
    s.last_error = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  const USEROBJECTFLAGS flags{FALSE, FALSE, *s.window_station_flags};
  std::memcpy(pvInfo, &flags, sizeof flags);
  return TRUE;
}

}  // extern "C"
