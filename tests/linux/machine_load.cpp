#include "machine_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/condition_readers.h"
#include "common/conditions.h"

extern char **environ;

namespace machine_load {

namespace {

std::string read_whole(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

Process::Process(const std::vector<std::string> &argv, const Environment &extra,
                 const std::string &output, const std::vector<std::string> &unset)
    : output_(output) {
  std::vector<std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    const bool replaced =
        std::any_of(extra.begin(), extra.end(), [&](const auto &e) { return e.first == name; }) ||
        std::find(unset.begin(), unset.end(), name) != unset.end();
    if (!replaced) environment.push_back(text);
  }
  for (const auto &[name, value] : extra) environment.push_back(name + "=" + value);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> env;
  for (const std::string &e : environment) env.push_back(const_cast<char *>(e.c_str()));
  env.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
}

Process::~Process() { stop(); }

int Process::wait(std::chrono::milliseconds limit) {
  if (pid_ < 0) return code_;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return code_;
    }
    if (std::chrono::steady_clock::now() >= give_up) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Process::running() { return pid_ >= 0 && wait(std::chrono::milliseconds(0)) == -1; }

void Process::stop() {
  if (pid_ < 0) return;
  // The whole group: a shell's children go with it.
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  if (wait(std::chrono::seconds(3)) == -1) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(3));
  }
}

std::string Process::output() const { return read_whole(output_); }

bool Process::wait_for_output(const std::string &text, std::chrono::milliseconds limit) const {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int run(const std::vector<std::string> &argv) {
  Process process(argv, {}, "/dev/null");
  return process.wait(std::chrono::seconds(30));
}

int random_number(int low, int high) {
  std::random_device source;
  return std::uniform_int_distribution<int>(low, high)(source);
}

std::string find_program(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  for (const char *folder_name : {"/usr/sbin", "/sbin"}) {
    const std::string candidate = std::string(folder_name) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

namespace {

// The readers' own view of the machine, sampled each second over `span`.
double peak_rate(pmk::tools::condition_kind kind, std::chrono::milliseconds span) {
  using namespace pmk::tools;
  wait_conditions conditions;
  conditions[kind] = {true, 1e12, 5};
  condition_watch watch(conditions);
  condition_reader reader;
  condition_sample sample;
  double peak = 0;
  const auto end = std::chrono::steady_clock::now() + span;
  do {
    reader.read(conditions, &sample);
    watch.take(sample);
    if (watch.state(kind).has_reading) peak = std::max(peak, watch.state(kind).reading);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  } while (std::chrono::steady_clock::now() < end);
  reader.read(conditions, &sample);
  watch.take(sample);
  return std::max(peak, watch.state(kind).reading);
}

}  // namespace

double cpu_use_over(std::chrono::milliseconds span) {
  std::uint64_t busy[2] = {};
  std::uint64_t total[2] = {};
  for (int i = 0; i < 2; ++i) {
    pmk::tools::linux_proc::parse_stat(read_whole("/proc/stat"), &busy[i], &total[i]);
    if (i == 0) std::this_thread::sleep_for(span);
  }
  return total[1] > total[0] ? 100.0 * static_cast<double>(busy[1] - busy[0]) /
                                   static_cast<double>(total[1] - total[0])
                             : 0;
}

double peak_disk_rate(std::chrono::milliseconds span) {
  return peak_rate(pmk::tools::condition_kind::disk, span);
}

double peak_net_rate(std::chrono::milliseconds span) {
  return peak_rate(pmk::tools::condition_kind::net, span);
}

CpuLoad::CpuLoad(const std::string &log)
    : stress_({find_program("stress-ng"), "--cpu", "0", "--cpu-method", "matrixprod", "--timeout",
               "300s"},
              {}, log) {}

VethTraffic::VethTraffic() {
  const int id = random_number(20, 250);
  const std::string unique = std::to_string(random_number(100000, 999999));
  namespace_ = "pmk-cond-" + unique;
  link_ = "pmkc" + unique;
  near_address_ = "169.254." + std::to_string(id) + ".1";
  far_address_ = "169.254." + std::to_string(id) + ".2";
  const std::string ip = find_program("ip");
  const std::string peer = link_ + "p";
  if (ip.empty()) throw std::runtime_error("no ip command (iproute2)");
  const std::vector<std::vector<std::string>> steps = {
      {ip, "netns", "add", namespace_},
      {ip, "link", "add", link_, "type", "veth", "peer", "name", peer},
      {ip, "link", "set", peer, "netns", namespace_},
      {ip, "address", "add", near_address_ + "/30", "dev", link_},
      {ip, "link", "set", link_, "up"},
      {ip, "-n", namespace_, "address", "add", far_address_ + "/30", "dev", peer},
      {ip, "-n", namespace_, "link", "set", peer, "up"},
  };
  for (const auto &step : steps) {
    if (run(step) != 0) {
      std::string line;
      for (const std::string &word : step) line += word + " ";
      take_down();
      throw std::runtime_error("cannot set up the veth pair: " + line + "failed");
    }
  }
}

VethTraffic::~VethTraffic() { take_down(); }

void VethTraffic::take_down() {
  stop();
  const std::string ip = find_program("ip");
  if (ip.empty()) return;
  // The pair goes with either end; the namespace holds the far one.
  run({ip, "link", "delete", link_});
  run({ip, "netns", "delete", namespace_});
}

void VethTraffic::start(double bytes_per_s) {
  stop();
  sending_ = true;
  sender_ = std::thread([this, bytes_per_s] {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // discard
    inet_pton(AF_INET, far_address_.c_str(), &to.sin_addr);
    // Bound to this end's address, so that nothing takes another route.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, near_address_.c_str(), &from.sin_addr);
    bind(sock, reinterpret_cast<const sockaddr *>(&from), sizeof from);
    static char datagram[8192] = {};
    const auto pause = std::chrono::microseconds(
        static_cast<long>(1e6 * static_cast<double>(sizeof datagram) / bytes_per_s));
    while (sending_) {
      sendto(sock, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr *>(&to),
             sizeof to);
      std::this_thread::sleep_for(pause);
    }
    close(sock);
  });
}

void VethTraffic::stop() {
  sending_ = false;
  if (sender_.joinable()) sender_.join();
}

DiskWrites::DiskWrites(const std::string &folder, const std::string &log)
    : file_(folder + "/direct-writes.bin"),
      writer_({"/bin/sh", "-c",
               "trap 'exit 0' TERM; while :; do dd if=/dev/zero of=\"$0\" bs=1M count=64 "
               "oflag=direct conv=fsync status=none || exit 1; done",
               file_},
              {}, log) {}

DiskWrites::~DiskWrites() {
  stop();
  unlink(file_.c_str());
}

void DiskWrites::stop() { writer_.stop(); }

}  // namespace machine_load
