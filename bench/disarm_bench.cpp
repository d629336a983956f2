// Arming and disarming a real helper through the library, beside the least
// the system needs for the same: posix_spawn of the same shell command in a
// session of its own, a kill of its group and a waitpid. The library's pair
// should stay within 1.5 times the bare one. Fake systemctl and loginctl
// lead PATH, so a helper that somehow outlives the run does no harm.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "linux_processes.h"
#include "linux/pmk_helper.h"
#include "pmkclock.h"

extern char **environ;

namespace {

constexpr int long_delay_s = 3600;

void BM_Bare_SpawnKillWait(benchmark::State &state) {
  linux_processes::FakePowerCommands power;
  const pmk::helper_argv argv(*pmk::command_for("lock"), long_delay_s,
                              std::uint64_t{long_delay_s} * 1000);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  for (auto _ : state) {
    pid_t helper = 0;
    if (posix_spawn(&helper, argv.words[0], nullptr, &attributes,
                    const_cast<char *const *>(argv.words), environ) != 0)
      std::abort();
    kill(-helper, SIGKILL);
    waitpid(helper, nullptr, 0);
  }
  posix_spawnattr_destroy(&attributes);
}
BENCHMARK(BM_Bare_SpawnKillWait)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Library_ScheduleAbort(benchmark::State &state) {
  linux_processes::FakePowerCommands power;
  unsetenv("PMK_DRY_RUN");
  for (auto _ : state) {
    if (pmk_schedule("lock", long_delay_s) != 1) std::abort();
    pmk_abort();
  }
}
BENCHMARK(BM_Library_ScheduleAbort)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
