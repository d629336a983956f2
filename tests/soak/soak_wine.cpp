// The Windows soak, under Wine: threads call pmk_schedule (a random action
// and delay), pmk_abort and pmk_status against the linked pmkclock.dll for
// a while. Every program the backend starts is a logging stand-in
// (tests/wine/standin.c), and scripts/soak-wine.sh runs this in a Wine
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
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "win/pmk_win_helper.h"
#include "pmkclock.h"

namespace {

constexpr const char *actions[] = {"shutdown", "restart", "sleep", "hibernate", "lock"};
// How long a killed tree's console host may take to go after its last
// program has ended.
constexpr ULONGLONG tree_end_grace_ms = 5000;

int g_failed;

void check(bool ok, const std::string &what, const std::string &detail = {}) {
  std::printf("  %s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(),
              ok || detail.empty() ? "" : ": ", ok ? "" : detail.c_str());
  std::fflush(stdout);
  if (!ok) ++g_failed;
}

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

// The first failure's message, for the report.
std::mutex g_failure_lock;
std::string g_first_failure;

void note_failure(const char *action, int seconds) {
  const std::lock_guard<std::mutex> lock(g_failure_lock);
  if (g_first_failure.empty())
    g_first_failure = std::string(action) + " " + std::to_string(seconds) + ": " + pmk_last_error();
}

struct counts {
  std::atomic<long> schedules{0};
  std::atomic<long> failed{0};
  std::atomic<long> aborts{0};
  std::atomic<long> statuses{0};
  std::atomic<long> bad_status{0};
};

// Every period ends in a quiet spell: the first thread arms a helper's
// action, and until the next period both only ask for the status, so that
// the helper lives long enough to start its wait and has a whole tree for
// the next call to end. (Started by Wine, cmd.exe takes a few hundred
// milliseconds to start timeout.exe; busy calls would end every helper
// before that.)
constexpr ULONGLONG period_ms = 2500;
constexpr ULONGLONG quiet_ms = 1000;
constexpr int helper_actions[] = {2, 3, 4};  // sleep, hibernate, lock

void hammer(int thread, ULONGLONG start_ms, ULONGLONG until_ms, counts &n) {
  std::mt19937 random(4321u + static_cast<unsigned>(thread));
  std::uniform_int_distribution<int> op(0, 9);
  std::uniform_int_distribution<int> action(0, 4);
  std::uniform_int_distribution<int> helper_action(0, 2);
  std::uniform_int_distribution<int> delay(5, 86400);
  ULONGLONG quiet_period = ~0ull;  // the period whose quiet spell has begun
  for (ULONGLONG now = GetTickCount64(); now < until_ms; now = GetTickCount64()) {
    const ULONGLONG period = (now - start_ms) / period_ms;
    if ((now - start_ms) % period_ms >= period_ms - quiet_ms) {
      if (thread == 0 && quiet_period != period) {
        quiet_period = period;
        const char *armed = actions[helper_actions[helper_action(random)]];
        const int seconds = delay(random);
        if (pmk_schedule(armed, seconds) == 1) {
          ++n.schedules;
        } else {
          ++n.failed;
          note_failure(armed, seconds);
        }
      }
      char *text = pmk_status();
      if (text == nullptr || std::strncmp(text, "{\"pending\":", 11) != 0) ++n.bad_status;
      pmk_free_string(text);
      ++n.statuses;
      Sleep(10);
      continue;
    }
    const int what = op(random);
    if (what < 5) {
      const char *armed = actions[action(random)];
      const int seconds = delay(random);
      if (pmk_schedule(armed, seconds) == 1) {
        ++n.schedules;
      } else {
        ++n.failed;
        note_failure(armed, seconds);
      }
    } else if (what < 7) {
      pmk_abort();
      ++n.aborts;
    } else {
      char *text = pmk_status();
      if (text == nullptr || std::strncmp(text, "{\"pending\":", 11) != 0) ++n.bad_status;
      pmk_free_string(text);
      ++n.statuses;
    }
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
  for (const char *action : actions) {
    pmk_schedule(action, 600);
    pmk_abort();
  }
  std::thread([] { pmk_abort(); }).join();
  const long handles_before = handle_count();
  const std::vector<std::uintptr_t> in_use_before = handles_in_use();

  const ULONGLONG start = GetTickCount64();
  counts n;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back(hammer, i, start, start + static_cast<ULONGLONG>(seconds) * 1000u,
                         std::ref(n));
  for (std::thread &t : workers) t.join();
  const double ran_s = static_cast<double>(GetTickCount64() - start) / 1000.0;
  pmk_abort();

  std::vector<std::string> left = descendants();
  for (const ULONGLONG give_up = GetTickCount64() + tree_end_grace_ms;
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

  const long operations = n.schedules + n.failed + n.aborts + n.statuses;
  std::printf("soak-wine: %d threads for %.1f s: %ld operations, %.1f ops/s (%ld schedules, %ld "
              "aborts, %ld statuses)\n",
              threads, ran_s, operations, static_cast<double>(operations) / ran_s,
              n.schedules.load(), n.aborts.load(), n.statuses.load());
  std::printf("soak-wine: GetProcessHandleCount %ld before, %ld after; handles in use by the "
              "handle table %zu before, %zu after (events made by the runtime since: %zu)\n",
              handles_before, handles_after, in_use_before.size(), in_use_after.size(),
              events_made);
  check(n.schedules > 0 && n.aborts > 0 && n.statuses > 0, "every kind of call ran");
  check(n.failed == 0, "no valid schedule failed",
        std::to_string(n.failed.load()) + ", the first " + g_first_failure);
  check(n.bad_status == 0, "every status is a status document");
  check(left.empty(), "no helper tree left", joined(left));
  check(handles_before >= 0 && handles_after == handles_before,
        "GetProcessHandleCount is back where it began");
  check(!in_use_before.empty() && left_open.empty() &&
            in_use_after.size() <= in_use_before.size() + events_made,
        "no handle of a process, a thread or a job is left open", left_open);
  std::printf("soak-wine: the stand-ins logged %zu cancels and %zu helper waits\n", cancels, waits);
  check(cancels > 0 && waits > 0,
        "the stand-ins logged what was started, helpers' waits among it");
  check(acted.empty(), "nothing fired", acted.empty() ? std::string() : acted.front());
  std::printf("soak-wine: %s\n", g_failed == 0 ? "passed" : "FAILED");
  return g_failed == 0 ? 0 : 1;
}
