// pmkctl's Windows layer and its times through the Windows C runtime, run
// under Wine: the local calendar, a process held by its handle until it
// ends, an id that names no process, and a wait that runs out. A plain
// program, since no GoogleTest is built for Windows here; it prints one
// line a failed check and a closing sum, and exits 1 on any failure.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "arguments.h"
#include "terminal.h"

namespace {

int g_passed = 0;
int g_failed = 0;

void check(bool ok, const char *what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::printf("failed: %s\n", what);
  }
}

// 2026-12-18 22:18:00 UTC.
constexpr std::time_t december = 1797632280;

int delay_for(const char *when_text, std::time_t now) {
  pmkctl::when_spec when;
  int seconds = -1;
  if (!pmkctl::parse_when(when_text, &when) || !pmkctl::seconds_until(when, now, &seconds))
    return -1;
  return seconds;
}

bool clock_text_is(std::time_t due, std::time_t now, const char *expected) {
  char text[64];
  pmkctl::format_clock_time(due, now, text, sizeof text);
  if (std::strcmp(text, expected) == 0) return true;
  std::printf("clock text '%s', expected '%s'\n", text, expected);
  return false;
}

// The C runtime reads TZ once, in _tzset, which pmkctl calls before its
// first local time; so each zone is checked in a process of its own. Its
// rules for a daylight-saving name in TZ are the United States' alone,
// so only zones without daylight saving are checked here.
int check_zone(const char *zone) {
  if (std::strcmp(zone, "UTC0") == 0) {
    check(delay_for("23:30", december) == 4320, "23:30 is 72 minutes after 22:18 UTC");
    check(delay_for("22:18", december) == 86400, "the time it is now means tomorrow");
    check(delay_for("22:18", december - 5) == 5, "five seconds away is today");
    check(delay_for("0:00", december) == 6120, "midnight is tomorrow's");
    check(clock_text_is(december + 4320, december, "23:30"), "due today");
    check(clock_text_is(december + 86400, december, "22:18 tomorrow"), "due tomorrow");
    check(clock_text_is(december + 5, december, "22:18:05"), "due with seconds");
  } else {
    // 22:18 UTC is 03:48 the next day, half an hour off the hour.
    check(delay_for("04:00", december) == 720, "04:00 in a zone 5:30 ahead");
    check(clock_text_is(december + 720, december, "04:00"), "due on the zone's clock");
  }
  return g_failed;
}

// Started by the check as the process that --after would wait for.
int sleep_a_while() {
  Sleep(1500);
  return 0;
}

void check_process_waiting(const char *self) {
  {
    // Process ids are multiples of 4 on Windows; this one is far past any.
    const pmkctl::watched_process none(0x7ffffff0);
    check(none.result() == pmkctl::watched_process::opening::no_such_process,
          "an id that names no process");
  }

  char command[MAX_PATH + 32];
  std::snprintf(command, sizeof command, "\"%s\" sleep", self);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &child)) {
    check(false, "start a process to wait for");
    return;
  }
  // OpenProcess ignores an id's two low bits: each of these would open the
  // child, but names no process.
  for (DWORD low = 1; low <= 3; ++low) {
    const pmkctl::watched_process neighbour(static_cast<int>(child.dwProcessId + low));
    char what[96];
    std::snprintf(what, sizeof what, "the child's id + %lu names no process",
                  static_cast<unsigned long>(low));
    check(neighbour.result() == pmkctl::watched_process::opening::no_such_process, what);
  }
  {
    const pmkctl::watched_process sleeper(static_cast<int>(child.dwProcessId));
    check(sleeper.result() == pmkctl::watched_process::opening::opened, "open a running process");
    check(std::strcmp(sleeper.name(), "pmkctl_windows_layer_check.exe") == 0,
          "the program's name, without its folder");
    const pmkctl::single_key_mode keys;
    const ULONGLONG started = GetTickCount64();
    bool ended = false;
    while (!ended && GetTickCount64() - started < 10000)
      ended = pmkctl::wait_for_event(keys, &sleeper, 200).process_ended;
    const ULONGLONG took = GetTickCount64() - started;
    check(ended, "the wait sees the process end");
    check(took >= 1000, "and not before it has");
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(child.hProcess, &code);
    check(code == 0, "the process had ended when the wait said so");
  }
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);

  const pmkctl::single_key_mode keys;
  const ULONGLONG started = GetTickCount64();
  const pmkctl::wake woke = pmkctl::wait_for_event(keys, nullptr, 300);
  check(woke.key == 0 && !woke.process_ended, "a wait with nothing to see runs out");
  check(GetTickCount64() - started >= 250, "after its time");
}

}  // namespace

// In a console of its own: QuickEdit is off while keys are read one by one,
// and as it was afterwards. Exits 0 when both hold, 3 when the console
// keeps no QuickEdit bit to test, 1 otherwise.
int check_quick_edit() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) return 3;
  const DWORD quick_edit_on = mode | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS;
  if (!SetConsoleMode(input, quick_edit_on) || !GetConsoleMode(input, &mode) ||
      (mode & ENABLE_QUICK_EDIT_MODE) == 0)
    return 3;
  bool off_while_reading = false;
  {
    const pmkctl::single_key_mode keys;
    DWORD during = 0;
    off_while_reading = keys.active() && GetConsoleMode(input, &during) &&
                        (during & ENABLE_QUICK_EDIT_MODE) == 0;
  }
  DWORD after = 0;
  const bool restored = GetConsoleMode(input, &after) && (after & ENABLE_QUICK_EDIT_MODE) != 0;
  return off_while_reading && restored ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "sleep") == 0) return sleep_a_while();
  if (argc > 1 && std::strcmp(argv[1], "quick-edit") == 0) return check_quick_edit();
  if (argc > 2 && std::strcmp(argv[1], "zone") == 0) return check_zone(argv[2]) == 0 ? 0 : 1;

  // Each zone in a child, with TZ set for it alone.
  for (const char *zone : {"UTC0", "IST-5:30"}) {
    char command[MAX_PATH + 64];
    std::snprintf(command, sizeof command, "\"%s\" zone %s", argv[0], zone);
    char variable[64];
    std::snprintf(variable, sizeof variable, "TZ=%s", zone);
    _putenv(variable);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    DWORD code = 1;
    if (CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &child)) {
      WaitForSingleObject(child.hProcess, INFINITE);
      GetExitCodeProcess(child.hProcess, &code);
      CloseHandle(child.hThread);
      CloseHandle(child.hProcess);
    }
    char what[96];
    std::snprintf(what, sizeof what, "local times with TZ=%s", zone);
    check(code == 0, what);
  }
  check_process_waiting(argv[0]);
  {
    char command[MAX_PATH + 32];
    std::snprintf(command, sizeof command, "\"%s\" quick-edit", argv[0]);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    DWORD code = 1;
    if (CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                       nullptr, &startup, &child)) {
      WaitForSingleObject(child.hProcess, 30000);
      GetExitCodeProcess(child.hProcess, &code);
      CloseHandle(child.hThread);
      CloseHandle(child.hProcess);
    }
    if (code == 3) {
      std::printf("  info this console keeps no QuickEdit bit: its switching off is not shown\n");
    } else {
      check(code == 0, "QuickEdit is off while keys are read, and as it was afterwards");
    }
  }
  std::printf("pmkctl/windows-layer: %d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
