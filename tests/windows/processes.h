// The Wine programs' view of the running processes, through a Toolhelp
// snapshot: which processes descend from one, by their parent ids.
#ifndef PMK_WINE_PROCESSES_H
#define PMK_WINE_PROCESSES_H

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>

#include <cstddef>
#include <string>
#include <vector>

struct process {
  DWORD id;
  std::string name;
};

inline std::vector<PROCESSENTRY32> all_processes() {
  std::vector<PROCESSENTRY32> all;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return all;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
    all.push_back(entry);
  CloseHandle(snapshot);
  return all;
}

// When `id` was created, as a FILETIME count; 0 when that cannot be read.
inline ULONGLONG creation_time_of(DWORD id) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (h == nullptr) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL read = GetProcessTimes(h, &created, &exited, &kernel, &user);
  CloseHandle(h);
  if (read == FALSE) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Every process descended from `root`, by the snapshot's parent ids. A
// parent id is only a number that Windows (and Wine, sooner) hands out
// again, so a process created before its supposed parent is not its child:
// Wine's services, started by a program long gone whose id is now ours.
inline std::vector<process> descendants_of(DWORD root) {
  const std::vector<PROCESSENTRY32> all = all_processes();
  std::vector<process> found;
  std::vector<DWORD> parents = {root};
  for (std::size_t next = 0; next < parents.size(); ++next) {
    const ULONGLONG parent_created = creation_time_of(parents[next]);
    for (const PROCESSENTRY32 &e : all) {
      if (e.th32ParentProcessID != parents[next] || e.th32ProcessID == parents[next]) continue;
      const ULONGLONG created = creation_time_of(e.th32ProcessID);
      if (parent_created != 0 && created != 0 && created < parent_created) continue;
      found.push_back({e.th32ProcessID, e.szExeFile});
      parents.push_back(e.th32ProcessID);
    }
  }
  return found;
}

#endif  // PMK_WINE_PROCESSES_H
