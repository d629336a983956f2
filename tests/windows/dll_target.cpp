// The scenarios against pmkclock.dll, loaded the way a host in another
// language loads it: LoadLibraryA and GetProcAddress, nothing linked.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "pmkclock.h"
#include "target.h"
#include "win/pmk_win32.h"

namespace {

using schedule_fn = decltype(&pmk_schedule);
using abort_fn = decltype(&pmk_abort);
using status_fn = decltype(&pmk_status);
using last_error_fn = decltype(&pmk_last_error);
using free_string_fn = decltype(&pmk_free_string);

schedule_fn g_schedule;
abort_fn g_abort;
status_fn g_status;
last_error_fn g_last_error;
free_string_fn g_free_string;

template <typename Function>
bool find_export(HMODULE library, const char *name, Function &out) noexcept {
  out = pmk::win::export_of<Function>(library, name);
  return out != nullptr;
}

// The "mechanism" member of the status document, copied into `out`.
void read_mechanism(char *out, std::size_t size) noexcept {
  if (size == 0) return;
  out[0] = '\0';
  char *status = g_status();
  if (status == nullptr) return;
  std::string_view document(status);
  constexpr std::string_view key = "\"mechanism\":\"";
  const std::size_t start = document.find(key);
  if (start != std::string_view::npos) {
    std::string_view rest = document.substr(start + key.size());
    rest = rest.substr(0, rest.find('"'));
    std::snprintf(out, size, "%.*s", static_cast<int>(rest.size()), rest.data());
  }
  g_free_string(status);
}

}  // namespace

namespace pmk::wine {

const char *target_name() noexcept { return "dll"; }

bool target_open(char *why, std::size_t why_size) noexcept {
  // By full path beside this program, so that no search can pick another.
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  char *slash = std::strrchr(path, '\\');
  if (length == 0 || length >= sizeof path || slash == nullptr ||
      static_cast<std::size_t>(slash - path) + sizeof "\\pmkclock.dll" > sizeof path) {
    std::snprintf(why, why_size, "cannot name this program's folder");
    return false;
  }
  std::strcpy(slash, "\\pmkclock.dll");
  HMODULE library = LoadLibraryA(path);
  if (library == nullptr) {
    std::snprintf(why, why_size, "LoadLibraryA(%s) failed (%lu)", path,
                  static_cast<unsigned long>(GetLastError()));
    return false;
  }
  if (!find_export(library, "pmk_schedule", g_schedule) ||
      !find_export(library, "pmk_abort", g_abort) ||
      !find_export(library, "pmk_status", g_status) ||
      !find_export(library, "pmk_last_error", g_last_error) ||
      !find_export(library, "pmk_free_string", g_free_string)) {
    std::snprintf(why, why_size, "pmkclock.dll lacks one of the five exports");
    return false;
  }
  return true;
}

bool target_schedule(const char *action, int seconds, char *mechanism, std::size_t mechanism_size,
                     char *error, std::size_t error_size) noexcept {
  const bool armed = g_schedule(action, seconds) == 1;
  std::snprintf(error, error_size, "%s", g_last_error());
  if (armed) read_mechanism(mechanism, mechanism_size);
  return armed;
}

void target_abort() noexcept { g_abort(); }

}  // namespace pmk::wine
