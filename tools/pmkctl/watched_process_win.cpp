#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "watched_process.h"

namespace pmkctl {

watched_process::watched_process(int pid) : pid_(pid) {
  const DWORD id = static_cast<DWORD>(pid);
  // Waiting needs SYNCHRONIZE alone; the name is a nicety that a process
  // of another user may refuse.
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr && GetLastError() == ERROR_ACCESS_DENIED)
    process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) {
    const DWORD error = GetLastError();
    // Windows answers an id that names no process with "invalid parameter".
    if (error == ERROR_INVALID_PARAMETER) {
      result_ = opening::no_such_process;
    } else if (error == ERROR_ACCESS_DENIED) {
      result_ = opening::not_permitted;
    } else {
      result_ = opening::failed;
    }
    std::snprintf(failure_, sizeof failure_, "OpenProcess failed (%lu)",
                  static_cast<unsigned long>(error));
    return;
  }
  // OpenProcess ignores the two low bits of an id, so --after 4243 would
  // open process 4240: only the process with exactly this id will do. A
  // handle with SYNCHRONIZE alone cannot say its id (GetProcessId gives 0);
  // it is the right one when the id has no low bits to ignore.
  const DWORD actual = GetProcessId(process);
  if (actual != id && (actual != 0 || (id & 3u) != 0)) {
    CloseHandle(process);
    result_ = opening::no_such_process;
    std::snprintf(failure_, sizeof failure_, "no process %lu", static_cast<unsigned long>(id));
    return;
  }
  native_ = reinterpret_cast<std::intptr_t>(process);
  result_ = opening::opened;
  char path[MAX_PATH];
  DWORD length = sizeof path;
  if (QueryFullProcessImageNameA(process, 0, path, &length)) {
    const char *slash = std::strrchr(path, '\\');
    std::snprintf(name_, sizeof name_, "%s", slash != nullptr ? slash + 1 : path);
  }
}

watched_process::~watched_process() {
  if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

}  // namespace pmkctl
