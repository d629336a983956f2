// The Windows soak, under Wine: threads call pmk_schedule (a random action
// and delay), pmk_abort and pmk_status against the linked pmkclock.dll for
// a while. Every program the backend starts is a logging stand-in
// (tests/fakes/standin.cpp), and scripts/soak-wine.sh runs this in a Wine
// prefix of its own.
//
//   pmk_soak_wine.exe LOG [SECONDS [THREADS]]     (10 s, 2 threads)
//
// Afterwards: no helper tree is left, GetProcessHandleCount is back where
// it began (and, as Wine answers it with 0, no handle of a process, thread
// or job that was not open before is open, by the handle table), and
// nothing fired (no helper's action ran). It prints the
// figures and exits 1 on a failure.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "win/pmk_win_helper.h"
#include "pmkclock.h"
#include "soak_operations.h"

namespace {

using soak::check;

// How long a killed tree's console host may take to go after its last
// program has ended.
constexpr ULONGLONG tree_end_limit_ms = 30000;

// -1 when it does not answer.
long handle_count() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) == FALSE) return -1;
  return static_cast<long>(count);
}

// Wine answers GetProcessHandleCount with 0 whatever is open. Its handle
// table gives each new handle the lowest free slot (handle values go up in
// steps of 4), so the slots below the highest of many new handles that none
// of them took are the handles in use.
std::vector<std::uintptr_t> handles_in_use() {
  constexpr std::size_t probes = 256;
  std::vector<std::uintptr_t> taken;
  std::vector<HANDLE> handles;
  for (std::size_t i = 0; i < probes; ++i) {
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (h == nullptr) break;
    handles.push_back(h);
    taken.push_back(reinterpret_cast<std::uintptr_t>(h));
  }
  for (HANDLE h : handles) CloseHandle(h);
  std::vector<std::uintptr_t> in_use;
  if (taken.size() != probes) return in_use;
  const std::uintptr_t highest = *std::max_element(taken.begin(), taken.end());
  for (std::uintptr_t value = 4; value < highest; value += 4)
    if (std::find(taken.begin(), taken.end(), value) == taken.end()) in_use.push_back(value);
  return in_use;
}

// The kind of object a handle refers to ("Process", "Thread", "Job",
// "Event", ...), from ntdll's NtQueryObject.
std::string object_type(std::uintptr_t value) {
  using query_object = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
  constexpr int object_type_information = 2;
  static const auto query = reinterpret_cast<query_object>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  // The answer starts with the type's name as a counted UTF-16 text.
  struct counted_text {
    USHORT length;
    USHORT maximum_length;
    const wchar_t *text;
  };
  alignas(8) unsigned char answer[1024] = {};
  if (query == nullptr ||
      query(reinterpret_cast<HANDLE>(value), object_type_information, answer, sizeof answer,
            nullptr) < 0)
    return "?";
  counted_text name{};
  std::memcpy(&name, answer, sizeof name);
  std::string type;
  for (USHORT i = 0; i < name.length / 2 && name.text != nullptr; ++i)
    type += static_cast<char>(name.text[i]);
  return type;
}

// Every process descended from this one, by name, from a Toolhelp snapshot.
std::vector<std::string> descendants() {
  std::vector<PROCESSENTRY32> all;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {"(no snapshot)"};
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
    all.push_back(entry);
  CloseHandle(snapshot);
  std::vector<std::string> found;
  std::vector<DWORD> parents = {GetCurrentProcessId()};
  for (std::size_t next = 0; next < parents.size(); ++next) {
    for (const PROCESSENTRY32 &e : all) {
      if (e.th32ParentProcessID == parents[next] && e.th32ProcessID != parents[next]) {
        found.push_back(std::string(e.szExeFile) + " " + std::to_string(e.th32ProcessID));
        parents.push_back(e.th32ProcessID);
      }
    }
  }
  return found;
}

std::string joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words) text += (text.empty() ? "" : ", ") + w;
  return text;
}

// The command lines that the stand-ins logged, one a start (the fourth of
// each line's tab-separated fields).
std::vector<std::string> logged_command_lines(const char *log_path) {
  std::vector<std::string> lines;
  std::FILE *file = std::fopen(log_path, "rb");
  if (file == nullptr) return lines;
  char line[8192];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::string_view fields = line;
    for (int skip = 0; skip < 3 && fields.find('\t') != std::string_view::npos; ++skip)
      fields.remove_prefix(fields.find('\t') + 1);
    lines.emplace_back(fields.substr(0, fields.find('\t')));
  }
  std::fclose(file);
  return lines;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A helper's action: its program and arguments end the line. PowerShell's
// language-mode question before sleep is armed is none.
bool is_action(std::string_view line) {
  for (const pmk::win::helper_command &c : pmk::win::helper_commands)
    if (ends_with(line, std::string(c.program) + " " + c.arguments)) return true;
  return false;
}

std::size_t logged_waits(const char *log_path) {
  std::size_t waits = 0;
  for (const std::string &line : logged_command_lines(log_path))
    if (line.find("timeout.exe /t ") != std::string::npos) ++waits;
  return waits;
}

// Every period of busy calls ends in a quiet spell: the first thread arms a
// helper's action and, while the others only ask for the status, waits
// until the stand-ins have logged the helper's wait, so that every period's
// helper is seen to start and the next busy call has a whole tree to end.
// (Started by Wine, cmd.exe takes a few hundred milliseconds to start
// timeout.exe, and seconds on a busy machine; busy calls would end every
// helper before that.)
constexpr ULONGLONG busy_ms = 1500;
// A busy period also lasts this many of the first thread's calls, so that
// every kind of call runs however slow the machine (the seed is fixed).
constexpr int busy_calls_min = 12;
constexpr ULONGLONG wait_logged_limit_ms = 30000;
constexpr int helper_actions[] = {2, 3, 4};  // sleep, hibernate, lock

struct spells {
  // A busy call counts itself in `busy_calls` before it looks at `quiet`;
  // a spell's helper is armed once `quiet` is set and no busy call is under
  // way, so that none can end it. (Atomics rather than a lock: the thread
  // library makes a lock's semaphores when it first needs them, which the
  // handle count afterwards would take for a leak.)
  std::atomic<int> busy_calls{0};
  std::atomic<bool> quiet{false};
  long count = 0;
  long unlogged = 0;  // spells whose helper logged no wait within the limit
};

// The first thread: busy calls, and the quiet spells, at least one however
// slow the machine.
void hammer_and_arm(const char *log_path, ULONGLONG until_ms, soak::counts &n, spells &q) {
  soak::operations ops(4321u);
  int busy_calls = 0;
  for (ULONGLONG busy_until = GetTickCount64() + busy_ms;
       GetTickCount64() < until_ms || q.count == 0;) {
    if (GetTickCount64() < busy_until || busy_calls < busy_calls_min) {
      ops.any(n);
      ++busy_calls;
      continue;
    }
    q.quiet = true;
    while (q.busy_calls != 0) Sleep(1);
    ++q.count;
    const std::size_t waits_before = logged_waits(log_path);
    const long refused_before = n.refused;
    soak::schedule(n, soak::actions[helper_actions[ops.choice(3)]], ops.delay());
    if (n.refused == refused_before) {
      bool logged = false;
      for (const ULONGLONG give_up = GetTickCount64() + wait_logged_limit_ms;
           !(logged = logged_waits(log_path) > waits_before) && GetTickCount64() < give_up;) {
        soak::status(n);
        Sleep(50);
      }
      if (!logged) ++q.unlogged;
    }
    q.quiet = false;
    busy_until = GetTickCount64() + busy_ms;
    busy_calls = 0;
  }
}

// The other threads: busy calls, and only statuses in a quiet spell.
void hammer(int thread, ULONGLONG until_ms, soak::counts &n, spells &q) {
  soak::operations ops(4321u + static_cast<unsigned>(thread));
  while (GetTickCount64() < until_ms) {
    ++q.busy_calls;
    if (!q.quiet) {
      ops.any(n);
      --q.busy_calls;
      continue;
    }
    --q.busy_calls;
    soak::status(n);
    Sleep(10);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pmk_soak_wine.exe LOG [SECONDS [THREADS]]\n");
    return 2;
  }
  const char *log_path = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  SetEnvironmentVariableA("PMK_STANDIN_LOG", log_path);
  SetEnvironmentVariableA("PMK_DRY_RUN", nullptr);

  // One round of every action first, and a thread started and joined, so
  // that what the system and the runtime set up once (a library loaded on
  // first use, the thread library's own state) is in the count it began
  // with.
  for (const char *action : soak::actions) {
    pmk_schedule(action, 600);
    pmk_abort();
  }
  std::thread([] { pmk_abort(); }).join();
  const long handles_before = handle_count();
  const std::vector<std::uintptr_t> in_use_before = handles_in_use();

  const ULONGLONG start = GetTickCount64();
  const ULONGLONG until = start + static_cast<ULONGLONG>(seconds) * 1000u;
  soak::counts n;
  spells quiet;
  std::vector<std::thread> workers;
  workers.emplace_back(hammer_and_arm, log_path, until, std::ref(n), std::ref(quiet));
  for (int i = 1; i < threads; ++i)
    workers.emplace_back(hammer, i, until, std::ref(n), std::ref(quiet));
  for (std::thread &t : workers) t.join();
  const double ran_s = static_cast<double>(GetTickCount64() - start) / 1000.0;
  pmk_abort();

  std::vector<std::string> left = descendants();
  for (const ULONGLONG give_up = GetTickCount64() + tree_end_limit_ms;
       !left.empty() && GetTickCount64() < give_up; left = descendants())
    Sleep(50);
  const long handles_after = handle_count();
  const std::vector<std::uintptr_t> in_use_after = handles_in_use();
  // The backend opens processes, threads and jobs, never an event; the
  // thread library makes an event for a thread's record the first time it
  // needs one, which may come late in the run.
  std::string left_open;
  std::size_t events_made = 0;
  for (std::uintptr_t value : in_use_after) {
    if (std::find(in_use_before.begin(), in_use_before.end(), value) != in_use_before.end())
      continue;
    const std::string type = object_type(value);
    if (type == "Event") {
      ++events_made;
    } else {
      left_open += (left_open.empty() ? "" : ", ") + type;
    }
  }
  // What acts: a helper's action, not a cancel, an arming or a wait.
  std::vector<std::string> acted;
  std::size_t cancels = 0;
  std::size_t waits = 0;
  for (const std::string &line : logged_command_lines(log_path)) {
    if (is_action(line)) acted.push_back(line);
    if (ends_with(line, "shutdown.exe /a")) ++cancels;
    if (line.find("timeout.exe /t ") != std::string::npos) ++waits;
  }

  const long operations = n.operations();
  std::printf("soak-wine: %d threads for %.1f s: %ld operations, %.1f ops/s (%ld schedules, %ld "
              "aborts, %ld statuses)\n",
              threads, ran_s, operations, static_cast<double>(operations) / ran_s,
              n.schedules.load(), n.aborts.load(), n.statuses.load());
  std::printf("soak-wine: GetProcessHandleCount %ld before, %ld after; handles in use by the "
              "handle table %zu before, %zu after (events made by the runtime since: %zu)\n",
              handles_before, handles_after, in_use_before.size(), in_use_after.size(),
              events_made);
  check(n.schedules > 0 && n.aborts > 0 && n.statuses > 0, "every kind of call ran");
  check(n.refused == 0, "no valid schedule failed", n.first_refusal());
  check(n.bad_status == 0, "every status is a status document");
  check(left.empty(), "no helper tree left",
        joined(left) + " (still there " + std::to_string(tree_end_limit_ms / 1000) +
            " s after the last call; the machine may be overloaded)");
  check(handles_before >= 0 && handles_after == handles_before,
        "GetProcessHandleCount is back where it began");
  check(!in_use_before.empty() && left_open.empty() &&
            in_use_after.size() <= in_use_before.size() + events_made,
        "no handle of a process, a thread or a job is left open", left_open);
  std::printf("soak-wine: the stand-ins logged %zu cancels and %zu helper waits (%ld quiet spells)\n",
              cancels, waits, quiet.count);
  check(quiet.unlogged == 0, "every quiet spell's helper logged its wait",
        std::to_string(quiet.unlogged) + " of " + std::to_string(quiet.count) +
            ": no helper wait logged within " + std::to_string(wait_logged_limit_ms / 1000) +
            " s (the machine may be overloaded)");
  check(cancels > 0 && waits >= static_cast<std::size_t>(quiet.count),
        "the stand-ins logged what was started, helpers' waits among it");
  check(acted.empty(), "nothing fired", acted.empty() ? std::string() : acted.front());
  std::printf("soak-wine: %s\n", soak::failed_checks == 0 ? "passed" : "FAILED");
  return soak::failed_checks == 0 ? 0 : 1;
}
