// The Windows soak, under Wine: threads call pmk_schedule (a random action
// and delay), pmk_abort and pmk_status against the linked pmkclock.dll for
// a while. Every program the backend starts is a logging stand-in
// (tests/wine/standin.c), and scripts/soak-wine.sh runs this in a Wine
// prefix of its own.
//
//   pmk_soak_wine.exe LOG [SECONDS [THREADS]]     (10 s, 2 threads)
//
// Afterwards: no helper tree is left, GetProcessHandleCount is back where
// it began (and, as Wine answers it with 0, so is the count of handles in
// use that the handle table shows), and nothing fired (no helper's action
// ran). It prints the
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
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
// steps of 4), so the highest of many new handles tells how many slots
// below it were in use: a handle left open anywhere among them counts.
long probed_handle_count() {
  constexpr long probes = 256;
  HANDLE handles[probes];
  std::uintptr_t highest = 0;
  for (HANDLE &h : handles) {
    h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (h == nullptr) return -1;
    highest = std::max(highest, reinterpret_cast<std::uintptr_t>(h));
  }
  for (HANDLE h : handles) CloseHandle(h);
  return static_cast<long>(highest / 4) - probes;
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

// The stand-ins' log lines that contain any of `programs`.
std::vector<std::string> logged(const char *log_path, std::initializer_list<const char *> programs) {
  std::vector<std::string> lines;
  std::FILE *file = std::fopen(log_path, "rb");
  if (file == nullptr) return lines;
  char line[4096];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    const std::string text = line;
    for (const char *program : programs)
      if (text.find(program) != std::string::npos) {
        lines.push_back(text);
        break;
      }
  }
  std::fclose(file);
  return lines;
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
        if (pmk_schedule(actions[helper_actions[helper_action(random)]], delay(random)) == 1) {
          ++n.schedules;
        } else {
          ++n.failed;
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
      if (pmk_schedule(actions[action(random)], delay(random)) == 1) {
        ++n.schedules;
      } else {
        ++n.failed;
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
  const long probed_before = probed_handle_count();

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
  const long probed_after = probed_handle_count();
  // What acts: a helper's action, not a cancel, an arming or a wait.
  const std::vector<std::string> acted =
      logged(log_path, {"rundll32.exe", "powershell.exe", "shutdown.exe /h"});
  const std::vector<std::string> cancels = logged(log_path, {"shutdown.exe /a"});
  const std::vector<std::string> waits = logged(log_path, {"timeout.exe"});

  const long operations = n.schedules + n.failed + n.aborts + n.statuses;
  std::printf("soak-wine: %d threads for %.1f s: %ld operations, %.1f ops/s (%ld schedules, %ld "
              "aborts, %ld statuses)\n",
              threads, ran_s, operations, static_cast<double>(operations) / ran_s,
              n.schedules.load(), n.aborts.load(), n.statuses.load());
  std::printf("soak-wine: GetProcessHandleCount %ld before, %ld after; handles in use by the "
              "handle table, %ld before, %ld after\n",
              handles_before, handles_after, probed_before, probed_after);
  check(n.schedules > 0 && n.aborts > 0 && n.statuses > 0, "every kind of call ran");
  check(n.failed == 0, "no valid schedule failed", std::to_string(n.failed.load()));
  check(n.bad_status == 0, "every status is a status document");
  check(left.empty(), "no helper tree left", joined(left));
  check(handles_before >= 0 && handles_after == handles_before,
        "GetProcessHandleCount is back where it began");
  check(probed_before > 0 && probed_after == probed_before,
        "the handles in use are back where they began");
  std::printf("soak-wine: the stand-ins logged %zu cancels and %zu helper waits\n", cancels.size(),
              waits.size());
  check(!cancels.empty() && !waits.empty(),
        "the stand-ins logged what was started, helpers' waits among it");
  check(acted.empty(), "nothing fired", acted.empty() ? std::string() : acted.front());
  std::printf("soak-wine: %s\n", g_failed == 0 ? "passed" : "FAILED");
  return g_failed == 0 ? 0 : 1;
}
