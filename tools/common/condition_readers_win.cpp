// The readers on Windows: GetSystemTimes for the CPU, GetIfTable2 for the
// interfaces, IOCTL_DISK_PERFORMANCE on each physical drive for the disks
// and GetLastInputInfo for input. iphlpapi and user32 are loaded at run
// time from the system directory, as the backend loads what it needs, so
// that pmkctl.exe starts where either is missing and says so instead.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
// GetIfTable2 and its table came with Windows Vista.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#  undef _WIN32_WINNT
#  define _WIN32_WINNT 0x0600
#endif
#include <winsock2.h>
// In this order: the interface table needs the IP definitions first.
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <winioctl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "common/condition_readers.h"

namespace pmk::tools {

std::int64_t monotonic_now_ms() {
  // Counts on through sleep and hibernation, so that they show as a gap
  // between two samples, which starts every hold again.
  return static_cast<std::int64_t>(GetTickCount64());
}

namespace {

constexpr int max_physical_drives = 32;

HMODULE load_system_library(const wchar_t *name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Function>
Function function_of(HMODULE module, const char *name) {
  if (module == nullptr) return nullptr;
  // GetProcAddress hands back every export as the same generic pointer.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

std::uint64_t from_filetime(const FILETIME &time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

using get_if_table2_function = DWORD(WINAPI *)(PMIB_IF_TABLE2 *);
using free_mib_table_function = void(WINAPI *)(PVOID);
using get_last_input_info_function = BOOL(WINAPI *)(PLASTINPUTINFO);

}  // namespace

struct condition_reader::state {
  HMODULE iphlpapi = nullptr;
  HMODULE user32 = nullptr;
  get_if_table2_function get_if_table2 = nullptr;
  free_mib_table_function free_mib_table = nullptr;
  get_last_input_info_function get_last_input_info = nullptr;
  std::vector<std::pair<int, HANDLE>> drives;  // the drives that gave counters
  bool drives_looked = false;
  bool idle_known = false;

  ~state() {
    for (auto &drive : drives) CloseHandle(drive.second);
    if (iphlpapi != nullptr) FreeLibrary(iphlpapi);
    if (user32 != nullptr) FreeLibrary(user32);
  }

  static bool read_cpu(condition_sample *sample) {
    FILETIME idle{};
    FILETIME kernel{};
    FILETIME user{};
    if (GetSystemTimes(&idle, &kernel, &user) == 0) return false;
    // Kernel time includes the idle time.
    const std::uint64_t total = from_filetime(kernel) + from_filetime(user);
    const std::uint64_t idle_time = from_filetime(idle);
    sample->cpu_total = total;
    sample->cpu_busy = total >= idle_time ? total - idle_time : 0;
    return true;
  }

  bool load_net() {
    if (iphlpapi == nullptr) iphlpapi = load_system_library(L"iphlpapi.dll");
    get_if_table2 = function_of<get_if_table2_function>(iphlpapi, "GetIfTable2");
    free_mib_table = function_of<free_mib_table_function>(iphlpapi, "FreeMibTable");
    return get_if_table2 != nullptr && free_mib_table != nullptr;
  }

  bool read_net(condition_sample *sample) {
    if (get_if_table2 == nullptr) return false;
    PMIB_IF_TABLE2 table = nullptr;
    if (get_if_table2(&table) != NO_ERROR || table == nullptr) return false;
    sample->net.clear();
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IF_ROW2 &row = table->Table[i];
      // A filter interface (a QoS or WFP layer over an adapter) repeats its
      // adapter's bytes.
      if (row.Type == IF_TYPE_SOFTWARE_LOOPBACK || row.InterfaceAndOperStatusFlags.FilterInterface)
        continue;
      char name[32];
      std::snprintf(name, sizeof name, "%llu",
                    static_cast<unsigned long long>(row.InterfaceLuid.Value));
      sample->net.push_back({name, row.InOctets + row.OutOctets});
    }
    free_mib_table(table);
    return true;
  }

  static bool drive_counters(HANDLE drive, std::uint64_t *bytes) {
    DISK_PERFORMANCE performance{};
    DWORD returned = 0;
    if (DeviceIoControl(drive, IOCTL_DISK_PERFORMANCE, nullptr, 0, &performance,
                        sizeof performance, &returned, nullptr) == 0)
      return false;
    *bytes = static_cast<std::uint64_t>(performance.BytesRead.QuadPart) +
             static_cast<std::uint64_t>(performance.BytesWritten.QuadPart);
    return true;
  }

  // Every physical drive that gives counters; the ioctl asks for no access
  // right, so no administrator is needed.
  void find_drives() {
    drives_looked = true;
    for (int number = 0; number < max_physical_drives; ++number) {
      wchar_t path[40];
      std::swprintf(path, sizeof path / sizeof path[0], L"\\\\.\\PhysicalDrive%d", number);
      HANDLE drive = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
      if (drive == INVALID_HANDLE_VALUE) continue;
      std::uint64_t bytes = 0;
      if (drive_counters(drive, &bytes)) {
        drives.emplace_back(number, drive);
      } else {
        CloseHandle(drive);
      }
    }
  }

  bool read_disk(condition_sample *sample) {
    if (drives.empty()) return false;
    sample->disk.clear();
    for (const auto &[number, drive] : drives) {
      std::uint64_t bytes = 0;
      // A drive that no longer answers (removed) is left out, and starts
      // again should it come back.
      if (!drive_counters(drive, &bytes)) continue;
      sample->disk.push_back({"PhysicalDrive" + std::to_string(number), bytes});
    }
    return true;
  }

  bool load_idle() {
    if (user32 == nullptr) user32 = load_system_library(L"user32.dll");
    get_last_input_info = function_of<get_last_input_info_function>(user32, "GetLastInputInfo");
    return get_last_input_info != nullptr;
  }

  bool read_idle(condition_sample *sample) {
    if (get_last_input_info == nullptr) return false;
    LASTINPUTINFO last{};
    last.cbSize = sizeof last;
    if (get_last_input_info(&last) == 0) return false;
    // Both on the 32-bit tick count, which wraps after 49.7 days.
    sample->idle_ms = static_cast<std::int64_t>(static_cast<DWORD>(GetTickCount() - last.dwTime));
    return true;
  }
};

condition_reader::condition_reader() : state_(std::make_unique<state>()) {}

condition_reader::condition_reader(std::string) : condition_reader() {}

condition_reader::~condition_reader() = default;

bool condition_reader::can_read(condition_kind kind, std::string *why) {
  condition_sample probe;
  switch (kind) {
    case condition_kind::cpu:
      if (state::read_cpu(&probe)) return true;
      *why = "no CPU counters: GetSystemTimes fails";
      return false;
    case condition_kind::net:
      if (!state_->load_net()) {
        *why = "no network counters: iphlpapi.dll with GetIfTable2 cannot be loaded";
        return false;
      }
      if (state_->read_net(&probe)) return true;
      *why = "no network counters: GetIfTable2 fails";
      return false;
    case condition_kind::disk:
      if (!state_->drives_looked) state_->find_drives();
      if (!state_->drives.empty()) return true;
      *why =
          "no disk counters: no physical drive (\\\\.\\PhysicalDrive0 to 31) answers "
          "IOCTL_DISK_PERFORMANCE";
      return false;
    case condition_kind::idle:
      if (!state_->load_idle()) {
        *why = "no idle time to read: user32.dll with GetLastInputInfo cannot be loaded";
        return false;
      }
      if (state_->read_idle(&probe)) {
        state_->idle_known = true;
        return true;
      }
      *why = "no idle time to read: GetLastInputInfo fails";
      return false;
  }
  return false;
}

void condition_reader::read(const wait_conditions &conditions, condition_sample *sample) {
  sample->monotonic_ms = monotonic_now_ms();
  sample->cpu_read = conditions[condition_kind::cpu].wanted && state::read_cpu(sample);
  sample->net_read = conditions[condition_kind::net].wanted && state_->read_net(sample);
  sample->disk_read = conditions[condition_kind::disk].wanted && state_->read_disk(sample);
  sample->idle_read = conditions[condition_kind::idle].wanted && state_->read_idle(sample);
}

const char *condition_reader::idle_source() const {
  return state_->idle_known ? "GetLastInputInfo" : "";
}

}  // namespace pmk::tools
