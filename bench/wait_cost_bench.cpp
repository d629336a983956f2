// What a wait for conditions costs: the CPU time and the peak resident
// memory of a pmkctl that waits SECONDS (60 unless given) for all four
// readings (cpu, net, disk and idle, none of which can hold), in dry run,
// next to a bare `sleep` for as long. The goal on Linux: at most 2 s of CPU
// time an hour and at most 8 MiB resident.
//
//   wait_cost_bench [SECONDS]
//
// The idle reading needs an X display: without DISPLAY, an Xvfb of its own
// is started for the run.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct cost {
  double cpu_s = 0;
  double max_rss_mib = 0;
  int status = 0;
};

pid_t start(const std::vector<std::string> &argv) {
  std::fflush(stdout);  // or the child writes what is buffered once more
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Runs `argv` for `seconds`, then ends it (SIGTERM) and takes its usage.
cost measure(const std::vector<std::string> &argv, int seconds) {
  const pid_t pid = start(argv);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  kill(pid, SIGTERM);
  cost result;
  rusage usage{};
  wait4(pid, &result.status, 0, &usage);
  result.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.max_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
  return result;
}

void report(const char *what, const cost &c, int seconds) {
  std::printf("%-52s %8.3f s CPU (%6.2f s an hour)  %6.2f MiB max resident\n", what, c.cpu_s,
              c.cpu_s * 3600.0 / seconds, c.max_rss_mib);
}

}  // namespace

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds < 5) {
    std::fprintf(stderr, "usage: wait_cost_bench [SECONDS, at least 5]\n");
    return 2;
  }
  setenv("PMK_DRY_RUN", "1", 1);
  pid_t xvfb = -1;
  const char *display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') {
    const std::string name = ":" + std::to_string(300 + getpid() % 300);
    xvfb = start({"Xvfb", name, "-nolisten", "tcp"});
    const std::string socket = "/tmp/.X11-unix/X" + name.substr(1);
    struct stat info{};
    for (int i = 0; i < 100 && stat(socket.c_str(), &info) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setenv("DISPLAY", name.c_str(), 1);
  }

  std::printf("%d s each, dry run\n", seconds);
  const cost waiting = measure({PMKCTL_PATH, "--cpu-below", "1", "--net-below", "1",
                                "--disk-below", "1", "--quiet-for", "24h", "--idle", "24h",
                                "lock", "10m"},
                               seconds);
  const cost sleeping = measure({"sleep", std::to_string(seconds + 5)}, seconds);
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  // Ended by the SIGTERM, pmkctl says "cancelled" and exits 130.
  if (!WIFEXITED(waiting.status) || WEXITSTATUS(waiting.status) != 130) {
    std::fprintf(stderr, "pmkctl did not wait (status %d): is an idle reading to be had?\n",
                 waiting.status);
    return 1;
  }
  report("pmkctl waiting for cpu, net, disk and idle", waiting, seconds);
  report("sleep", sleeping, seconds);
  const bool within = waiting.cpu_s * 3600.0 / seconds <= 2.0 && waiting.max_rss_mib <= 8.0;
  std::printf("goal (at most 2 s CPU an hour, 8 MiB resident): %s\n", within ? "met" : "missed");
  return 0;
}
