// Real load on this machine for the tests of waiting for conditions: every
// core busy (stress-ng), traffic over a veth pair into a network namespace
// of the test's own, direct writes to a file in the build folder (dd), and
// the processes that watch them. Everything started here is ended, and
// everything set up is undone, when its object goes, also when a test fails.
#ifndef PMK_TESTS_MACHINE_LOAD_H
#define PMK_TESTS_MACHINE_LOAD_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace machine_load {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A child with standard output and error into one file, killed (SIGTERM,
// then SIGKILL) and reaped when this goes, and by the kernel should the test
// die first. `unset` names variables it must not inherit.
class Process {
 public:
  Process(const std::vector<std::string> &argv, const Environment &extra,
          const std::string &output, const std::vector<std::string> &unset = {});
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  // Its exit code (128 + signal when a signal ended it), or -1 when it is
  // still running after `limit`.
  int wait(std::chrono::milliseconds limit);
  bool running();
  void stop();
  std::string output() const;
  // Waits until its output holds `text`; false after `limit`.
  bool wait_for_output(const std::string &text, std::chrono::milliseconds limit) const;

 private:
  pid_t pid_ = -1;
  int code_ = -1;
  std::string output_;
};

// Runs `argv` to its end (up to 30 s); its exit code.
int run(const std::vector<std::string> &argv);

// A number from `low` to `high` drawn at random: names of the test's own
// (a display, a namespace) that another run, even one whose process ids are
// the same in a PID namespace of its own, is unlikely to pick too.
int random_number(int low, int high);

// A program by name on PATH, or empty.
std::string find_program(const std::string &name);

// The whole machine's CPU use over `span`, in percent, read from /proc/stat.
double cpu_use_over(std::chrono::milliseconds span);
// Bytes a second over `span` on the whole disks, and on every interface but
// loopback, as the readers count them; the highest of each second.
double peak_disk_rate(std::chrono::milliseconds span);
double peak_net_rate(std::chrono::milliseconds span);

// stress-ng with a CPU worker on every core.
class CpuLoad {
 public:
  explicit CpuLoad(const std::string &log);
  void stop() { stress_.stop(); }

 private:
  Process stress_;
};

// A veth pair, one end in a network namespace of its own, each with a
// link-local address; UDP datagrams from this end to the other at about
// `bytes_per_s` while `start`ed. The namespace (and with it the pair) goes
// with the object.
class VethTraffic {
 public:
  VethTraffic();  // throws std::runtime_error when it cannot be set up
  ~VethTraffic();
  VethTraffic(const VethTraffic &) = delete;
  VethTraffic &operator=(const VethTraffic &) = delete;
  void start(double bytes_per_s);
  void stop();

 private:
  void take_down();
  std::string namespace_;
  std::string link_;
  std::string near_address_;
  std::string far_address_;
  std::atomic<bool> sending_{false};
  std::thread sender_;
};

// dd writing with direct I/O, over and over, to a file in `folder`, which
// is removed when this goes.
class DiskWrites {
 public:
  DiskWrites(const std::string &folder, const std::string &log);
  ~DiskWrites();
  void stop();

 private:
  std::string file_;
  Process writer_;
};

}  // namespace machine_load

#endif  // PMK_TESTS_MACHINE_LOAD_H
