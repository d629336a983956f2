#include "linux_processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace linux_processes {

namespace {

bool read_stat(pid_t pid, ProcessInfo &info) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return false;
  // The command name is in parentheses and may itself hold blanks or ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  info.pid = pid;
  return static_cast<bool>(rest >> info.state >> info.ppid >> info.pgrp);
}

std::string read_link(const std::string &path) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

std::string drain(int fd) {
  std::string text;
  char chunk[512];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

void write_script(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

}  // namespace

std::vector<ProcessInfo> all_processes() {
  std::vector<ProcessInfo> processes;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return processes;
  while (dirent *entry = readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    ProcessInfo info{};
    if (*end == '\0' && pid > 0 && read_stat(static_cast<pid_t>(pid), info))
      processes.push_back(info);
  }
  closedir(proc);
  return processes;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const ProcessInfo &p : all_processes())
    if (p.ppid == parent) children.push_back(p.pid);
  return children;
}

std::vector<pid_t> group_members(pid_t pgrp) {
  std::vector<pid_t> members;
  for (const ProcessInfo &p : all_processes())
    if (p.pgrp == pgrp) members.push_back(p.pid);
  return members;
}

std::vector<pid_t> running_in_group(pid_t group) {
  std::vector<pid_t> members;
  for (int attempt = 0; attempt < 100; ++attempt) {
    members.clear();
    for (const ProcessInfo &p : all_processes())
      if (p.pgrp == group && p.state != 'Z') members.push_back(p.pid);
    if (members.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return members;
}

bool wait_for_group_size(pid_t group, std::size_t count, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (group_members(group).size() < count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool exists(pid_t pid) {
  ProcessInfo info{};
  return read_stat(pid, info);
}

std::vector<std::pair<int, std::string>> open_descriptors(pid_t pid) {
  std::vector<std::pair<int, std::string>> descriptors;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return descriptors;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    descriptors.emplace_back(std::atoi(entry->d_name), read_link(folder + "/" + entry->d_name));
  }
  closedir(dir);
  std::sort(descriptors.begin(), descriptors.end());
  return descriptors;
}

std::string current_directory(pid_t pid) {
  return read_link("/proc/" + std::to_string(pid) + "/cwd");
}

std::vector<std::string> environment(pid_t pid) {
  // A parent may run on before the kernel has finished laying out the new
  // program's environment, which reads as empty until then.
  std::vector<std::string> variables;
  for (int attempt = 0; attempt < 100 && variables.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
    std::string variable;
    while (std::getline(file, variable, '\0')) variables.push_back(variable);
  }
  return variables;
}

FakePowerCommands::FakePowerCommands() {
  char folder[] = "/tmp/pmkclock-test-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = folder;
  log_path_ = folder_ + "/power.log";
  const std::string body = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + log_path_ + "'\n";
  write_script(folder_ + "/systemctl", body);
  write_script(folder_ + "/loginctl", body);
  const char *path = std::getenv("PATH");
  old_path_ = path != nullptr ? path : "/usr/bin:/bin";
  setenv("PATH", (folder_ + ":" + old_path_).c_str(), 1);
  // Shutdown and restart go to logind before any systemctl: the machine's
  // own logind must never get them. A test of logind points this at a bus
  // of its own afterwards.
  const char *bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  had_bus_ = bus != nullptr;
  if (had_bus_) old_bus_ = bus;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder_ + "/no-system-bus").c_str(), 1);
}

FakePowerCommands::~FakePowerCommands() {
  setenv("PATH", old_path_.c_str(), 1);
  if (had_bus_)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", old_bus_.c_str(), 1);
  else
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::remove(log_path_.c_str());
  std::remove((folder_ + "/systemctl").c_str());
  std::remove((folder_ + "/loginctl").c_str());
  rmdir(folder_.c_str());
}

std::vector<std::string> FakePowerCommands::log() const {
  std::ifstream file(log_path_);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> FakePowerCommands::wait_for_log(std::size_t lines,
                                                         std::chrono::milliseconds limit) const {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> current = log();
  while (current.size() < lines && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    current = log();
  }
  return current;
}

int exit_status(pid_t pid, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Output run_piped(const std::vector<std::string> &argv, const Environment &extra,
                 std::chrono::milliseconds limit) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", ""};
  std::vector<char *> words;
  for (const std::string &word : argv) words.push_back(const_cast<char *>(word.c_str()));
  words.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    for (const auto &[name, value] : extra) setenv(name.c_str(), value.c_str(), 1);
    execv(words[0], words.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  std::string stdout_text = drain(out[0]);
  std::string stderr_text = drain(err[0]);
  return {exit_status(pid, limit), std::move(stdout_text), std::move(stderr_text)};
}

}  // namespace linux_processes
