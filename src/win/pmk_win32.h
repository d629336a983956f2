// The few Win32 services the Windows backend uses. On Windows this is
// <windows.h>; elsewhere it declares the same names with the same parameter
// lists and the types at their Windows sizes, so that pmk_win.cpp is one
// source text on both systems and links with any implementation of these
// functions (the tests link a fake kernel32). The power capabilities are
// declared here on both sides, as MinGW's header lacks fields we read.
#ifndef PMK_WIN32_H
#define PMK_WIN32_H

#if defined(_WIN32)

#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>

#else

#  include <cstddef>
#  include <cstdint>

#  define WINAPI

using BOOL = int;
using LONG = std::int32_t;
using BOOLEAN = std::uint8_t;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using ULONGLONG = std::uint64_t;
using PULONGLONG = ULONGLONG *;
using HANDLE = void *;
using LPVOID = void *;
using PVOID = void *;
using PHANDLE = HANDLE *;
using LPBYTE = BYTE *;
using LPDWORD = DWORD *;
using PDWORD = DWORD *;
using LPSTR = char *;
using LPCSTR = const char *;
using LPCWSTR = const wchar_t *;
using PBOOL = BOOL *;
using HMODULE = void *;
using INT_PTR = std::intptr_t;
using FARPROC = INT_PTR(WINAPI *)();
// Handles of kinds that Windows keeps apart, as its STRICT types do.
using HKEY = struct HKEY__ *;
using HWINSTA = struct HWINSTA__ *;

// The predefined registry roots: the 32-bit values, sign-extended to a
// pointer as Windows' own definitions make them.
#  define PMK_PREDEFINED_KEY(value) \
    reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(value)))
#  define HKEY_CURRENT_USER PMK_PREDEFINED_KEY(0x80000001u)
#  define HKEY_LOCAL_MACHINE PMK_PREDEFINED_KEY(0x80000002u)

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr UINT MAX_PATH = 260;
inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001u;
inline constexpr WORD SW_HIDE = 0;
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004u;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200u;
inline constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000u;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000u;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010u;
inline constexpr DWORD TOKEN_QUERY = 0x0008u;
inline constexpr int UOI_FLAGS = 1;
inline constexpr DWORD WSF_VISIBLE = 0x0001u;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800u;
inline constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x00002000u;

enum JOBOBJECTINFOCLASS { JobObjectExtendedLimitInformation = 9 };

struct LARGE_INTEGER {
  std::int64_t QuadPart;
};

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
  LARGE_INTEGER PerProcessUserTimeLimit;
  LARGE_INTEGER PerJobUserTimeLimit;
  DWORD LimitFlags;
  std::size_t MinimumWorkingSetSize;
  std::size_t MaximumWorkingSetSize;
  DWORD ActiveProcessLimit;
  std::uintptr_t Affinity;
  DWORD PriorityClass;
  DWORD SchedulingClass;
};

struct IO_COUNTERS {
  ULONGLONG ReadOperationCount;
  ULONGLONG WriteOperationCount;
  ULONGLONG OtherOperationCount;
  ULONGLONG ReadTransferCount;
  ULONGLONG WriteTransferCount;
  ULONGLONG OtherTransferCount;
};

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
  JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
  IO_COUNTERS IoInfo;
  std::size_t ProcessMemoryLimit;
  std::size_t JobMemoryLimit;
  std::size_t PeakProcessMemoryUsed;
  std::size_t PeakJobMemoryUsed;
};

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
using PLUID = LUID *;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

// PrivilegeCount entries follow in place of the one declared.
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

enum TOKEN_INFORMATION_CLASS { TokenPrivileges = 3 };

struct USEROBJECTFLAGS {
  BOOL fInherit;
  BOOL fReserved;
  DWORD dwFlags;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES *;

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA *;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION *;

extern "C" {

BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
BOOL WINAPI CloseHandle(HANDLE hObject);
DWORD WINAPI GetLastError(void);
DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
DWORD WINAPI ResumeThread(HANDLE hThread);
HANDLE WINAPI CreateJobObjectA(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCSTR lpName);
BOOL WINAPI AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess);
BOOL WINAPI TerminateJobObject(HANDLE hJob, UINT uExitCode);
BOOL WINAPI QueryUnbiasedInterruptTime(PULONGLONG UnbiasedTime);
BOOL WINAPI IsProcessInJob(HANDLE ProcessHandle, HANDLE JobHandle, PBOOL Result);
BOOL WINAPI SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass,
                                    LPVOID lpJobObjectInformation,
                                    DWORD cbJobObjectInformationLength);
HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
HANDLE WINAPI GetCurrentProcess(void);

// advapi32 and user32: the backend reaches these through GetProcAddress
// only (see pmk_win.cpp), so that the library imports from kernel32 alone.
LONG WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags,
                         LPDWORD pdwType, PVOID pvData, LPDWORD pcbData);
BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength,
                                PDWORD ReturnLength);
BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
HWINSTA WINAPI GetProcessWindowStation(void);
BOOL WINAPI GetUserObjectInformationW(HANDLE hObj, int nIndex, PVOID pvInfo, DWORD nLength,
                                      LPDWORD lpnLengthNeeded);

}  // extern "C"

#endif  // _WIN32

#include <cstddef>
#include <cstdint>

namespace pmk::win {

// What powrprof's GetPwrCapabilities fills in (SYSTEM_POWER_CAPABILITIES),
// at Windows' offsets: byte flags first, then the battery scales and the
// wake states, 76 bytes in all. Declared here rather than taken from
// MinGW's header, which has spare bytes where AoAc and HiberFileType lie.
struct power_capabilities {
  std::uint8_t PowerButtonPresent;
  std::uint8_t SleepButtonPresent;
  std::uint8_t LidPresent;
  std::uint8_t SystemS1;
  std::uint8_t SystemS2;
  std::uint8_t SystemS3;
  std::uint8_t SystemS4;
  std::uint8_t SystemS5;
  std::uint8_t HiberFilePresent;
  std::uint8_t FullWake;
  std::uint8_t VideoDimPresent;
  std::uint8_t ApmPresent;
  std::uint8_t UpsPresent;
  std::uint8_t ThermalControl;
  std::uint8_t ProcessorThrottle;
  std::uint8_t ProcessorMinThrottle;
  std::uint8_t ProcessorMaxThrottle;
  std::uint8_t FastSystemS4;
  std::uint8_t Hiberboot;
  std::uint8_t WakeAlarmPresent;
  std::uint8_t AoAc;  // Modern Standby (S0 low-power idle)
  std::uint8_t DiskSpinDown;
  std::uint8_t HiberFileType;  // 0 unknown (older Windows), 1 reduced, 2 full
  std::uint8_t AoAcConnectivitySupported;
  std::uint8_t spare3[6];
  std::uint8_t SystemBatteriesPresent;
  std::uint8_t BatteriesAreShortTerm;
  std::uint32_t BatteryScale[3][2];  // granularity, capacity
  std::int32_t AcOnLineWake;
  std::int32_t SoftLidWake;
  std::int32_t RtcWake;
  std::int32_t MinDeviceWakeState;
  std::int32_t DefaultLowLatencyWake;
};

inline constexpr std::uint8_t hiber_file_reduced = 1;

static_assert(sizeof(power_capabilities) == 76);
static_assert(offsetof(power_capabilities, SystemS1) == 3);
static_assert(offsetof(power_capabilities, HiberFilePresent) == 8);
static_assert(offsetof(power_capabilities, AoAc) == 20);
static_assert(offsetof(power_capabilities, HiberFileType) == 22);
static_assert(offsetof(power_capabilities, SystemBatteriesPresent) == 30);
static_assert(offsetof(power_capabilities, BatteryScale) == 32);
static_assert(offsetof(power_capabilities, AcOnLineWake) == 56);

#if defined(__MINGW32__)
// Where MinGW's header has the same fields, they lie where ours do.
static_assert(sizeof(SYSTEM_POWER_CAPABILITIES) == sizeof(power_capabilities));
static_assert(offsetof(SYSTEM_POWER_CAPABILITIES, SystemS1) ==
              offsetof(power_capabilities, SystemS1));
static_assert(offsetof(SYSTEM_POWER_CAPABILITIES, SystemS4) ==
              offsetof(power_capabilities, SystemS4));
static_assert(offsetof(SYSTEM_POWER_CAPABILITIES, HiberFilePresent) ==
              offsetof(power_capabilities, HiberFilePresent));
static_assert(offsetof(SYSTEM_POWER_CAPABILITIES, FastSystemS4) ==
              offsetof(power_capabilities, FastSystemS4));
static_assert(offsetof(SYSTEM_POWER_CAPABILITIES, DiskSpinDown) ==
              offsetof(power_capabilities, DiskSpinDown));
static_assert(offsetof(SYSTEM_POWER_CAPABILITIES, SystemBatteriesPresent) ==
              offsetof(power_capabilities, SystemBatteriesPresent));
static_assert(offsetof(SYSTEM_POWER_CAPABILITIES, BatteryScale) ==
              offsetof(power_capabilities, BatteryScale));
static_assert(offsetof(SYSTEM_POWER_CAPABILITIES, AcOnLineWake) ==
              offsetof(power_capabilities, AcOnLineWake));
static_assert(offsetof(SYSTEM_POWER_CAPABILITIES, DefaultLowLatencyWake) ==
              offsetof(power_capabilities, DefaultLowLatencyWake));
#endif

// GetPwrCapabilities, as powrprof.dll exports it.
using get_pwr_capabilities_fn = std::uint8_t(WINAPI *)(power_capabilities *);

// `name` among `module`'s exports, as a pointer of `Function`, the type of
// its declaration; null when it is not there or `module` is null.
template <typename Function>
Function export_of(HMODULE module, const char *name) noexcept {
  if (module == nullptr) return nullptr;
  // GetProcAddress hands back every export as the same generic pointer.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace pmk::win

#endif  // PMK_WIN32_H
