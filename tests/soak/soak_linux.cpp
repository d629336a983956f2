// The Linux soak: threads call pmk_schedule (a random action and delay),
// pmk_abort and pmk_status against the real backend for a while, with fake
// systemctl and loginctl first on PATH. scripts/soak.sh runs it in a PID
// namespace of its own, so that every process it sees is its own or its
// helpers'.
//
//   pmk_soak_linux [SECONDS [THREADS]]     (30 s, 8 threads)
//
// While it runs: never more than one helper at a time, no zombie of ours.
// Afterwards: no helper left and no zombie in the namespace, nothing fired,
// the descriptors are those it began with, and the resident memory did not
// grow after the warm-up. It prints the figures and exits 1 on a failure.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../linux/linux_processes.h"
#include "pmkclock.h"
#include "soak_operations.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Resident memory may move by a few pages (a thread's malloc arena taking
// one more page, the kernel's accounting); a leak of a status text or a
// document per call would be megabytes within seconds.
constexpr long rss_growth_limit_kib = 512;

// A helper is a zombie for a moment between its kill and its reaping, both
// within the one call that ends it; one a zombie for this long has been
// left (a busy machine may hold the call between the two for a while).
constexpr auto zombie_limit = 5s;
// How long the namespace's first process may take to reap the killed
// helpers' children after the run.
constexpr auto reap_limit = 30s;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string describe(const std::vector<std::pair<int, std::string>> &descriptors) {
  std::string text;
  for (const auto &[fd, target] : descriptors)
    text += (text.empty() ? "" : ", ") + std::to_string(fd) + " " + target;
  return text;
}

void hammer(unsigned seed, clock_type::time_point until, soak::counts &n) {
  soak::operations ops(seed);
  while (clock_type::now() < until) ops.any(n);
}

// Processes of this namespace other than its first (which reaps orphans)
// and this one.
std::vector<linux_processes::ProcessInfo> others() {
  std::vector<linux_processes::ProcessInfo> found;
  for (const linux_processes::ProcessInfo &p : linux_processes::all_processes())
    if (p.pid != 1 && p.pid != getpid()) found.push_back(p);
  return found;
}

}  // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  if (seconds < 2 || threads < 1) {
    std::fprintf(stderr, "usage: pmk_soak_linux [SECONDS >= 2 [THREADS >= 1]]\n");
    return 2;
  }
  if (getpid() != 2) {
    // Outside a namespace of its own it would count other runs' processes.
    std::fprintf(stderr, "pmk_soak_linux: run me with tests/linux/run-in-pid-namespace.sh\n");
    return 2;
  }
  unsetenv("PMK_DRY_RUN");
  unsetenv("XDG_SESSION_ID");
  linux_processes::FakePowerCommands power;
  // logind is never asked: the bus address names a socket where nothing
  // listens.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + power.folder() + "/no-bus").c_str(), 1);

  const auto descriptors_before = linux_processes::open_descriptors(getpid());
  const auto start = clock_type::now();
  const auto until = start + std::chrono::seconds(seconds);
  const auto warm = start + std::chrono::milliseconds(seconds * 1000 / 6);

  soak::counts n;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back(hammer, 1234u + static_cast<unsigned>(i), until, std::ref(n));

  // Watches while the threads run.
  long rss_at_warm = -1;
  long rss_max_after_warm = -1;
  std::size_t descriptors_max = 0;
  std::size_t helpers_max = 0;
  std::map<pid_t, clock_type::time_point> zombies;  // first seen
  std::vector<pid_t> zombies_left;
  std::size_t samples = 0;
  while (clock_type::now() < until) {
    std::this_thread::sleep_for(200ms);
    const std::vector<pid_t> children = linux_processes::children_of(getpid());
    helpers_max = std::max(helpers_max, children.size());
    const auto sampled = clock_type::now();
    std::map<pid_t, clock_type::time_point> zombies_now;
    for (const linux_processes::ProcessInfo &p : linux_processes::all_processes()) {
      if (p.ppid != getpid() || p.state != 'Z') continue;
      const auto seen = zombies.find(p.pid);
      const auto first_seen = seen != zombies.end() ? seen->second : sampled;
      if (sampled - first_seen >= zombie_limit &&
          std::find(zombies_left.begin(), zombies_left.end(), p.pid) == zombies_left.end())
        zombies_left.push_back(p.pid);
      zombies_now.emplace(p.pid, first_seen);
    }
    zombies = zombies_now;
    descriptors_max = std::max(descriptors_max, linux_processes::open_descriptors(getpid()).size());
    if (clock_type::now() >= warm) {
      const long rss = rss_kib();
      if (rss_at_warm < 0) rss_at_warm = rss;
      rss_max_after_warm = std::max(rss_max_after_warm, rss);
    }
    ++samples;
  }
  for (std::thread &t : workers) t.join();
  const double ran_s = std::chrono::duration<double>(clock_type::now() - start).count();
  pmk_abort();
  const long rss_end = rss_kib();

  // The killed helpers' children are the namespace's first process's to
  // reap.
  std::vector<linux_processes::ProcessInfo> left = others();
  for (const auto give_up = clock_type::now() + reap_limit;
       !left.empty() && clock_type::now() < give_up; left = others())
    std::this_thread::sleep_for(20ms);
  const auto descriptors_after = linux_processes::open_descriptors(getpid());

  const long operations = n.operations();
  std::printf("soak: %d threads for %.1f s: %ld operations, %.0f ops/s (%ld schedules, %ld aborts, "
              "%ld statuses)\n",
              threads, ran_s, operations, static_cast<double>(operations) / ran_s,
              n.schedules.load(), n.aborts.load(), n.statuses.load());
  std::printf("soak: descriptors %zu at the start, at most %zu while running, %zu at the end\n",
              descriptors_before.size(), descriptors_max, descriptors_after.size());
  std::printf("soak: resident memory %ld KiB after the warm-up, at most %ld KiB after it, %ld KiB "
              "at the end\n",
              rss_at_warm, rss_max_after_warm, rss_end);
  std::printf("soak: %zu samples, at most %zu helper(s) at once\n", samples, helpers_max);

  std::string left_text;
  for (const linux_processes::ProcessInfo &p : left)
    left_text += (left_text.empty() ? "" : ", ") + std::to_string(p.pid) + " " + p.state;
  if (!left.empty())
    left_text += " (still there " + std::to_string(reap_limit.count()) +
                 " s after the run; the machine may be overloaded)";
  std::string zombies_left_text;
  for (pid_t pid : zombies_left)
    zombies_left_text += (zombies_left_text.empty() ? "" : ", ") + std::to_string(pid);
  using soak::check;
  check(n.schedules > 0 && n.aborts > 0 && n.statuses > 0, "every kind of call ran");
  check(n.refused == 0, "no valid schedule failed", n.first_refusal());
  check(n.bad_status == 0, "every status is a status document", std::to_string(n.bad_status.load()));
  check(helpers_max <= 1, "never more than one helper at a time", std::to_string(helpers_max));
  check(zombies_left.empty(), "no zombie of ours left while running",
        zombies_left_text + " a zombie for " + std::to_string(zombie_limit.count()) + " s or more");
  check(left.empty(), "no helper and no zombie left in the namespace", left_text);
  check(power.log().empty(), "nothing fired",
        power.log().empty() ? std::string() : power.log().front());
  check(descriptors_after == descriptors_before, "the descriptors are those it began with",
        describe(descriptors_after));
  check(rss_at_warm > 0 && rss_max_after_warm - rss_at_warm <= rss_growth_limit_kib &&
            rss_end - rss_at_warm <= rss_growth_limit_kib,
        "the resident memory does not grow after the warm-up (at most " +
            std::to_string(rss_growth_limit_kib) + " KiB)",
        std::to_string(rss_max_after_warm - rss_at_warm) + " KiB");
  std::printf("soak: %s\n", soak::failed_checks == 0 ? "passed" : "FAILED");
  return soak::failed_checks == 0 ? 0 : 1;
}
