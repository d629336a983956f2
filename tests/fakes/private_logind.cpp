#include "private_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace private_logind {

namespace {

using namespace std::chrono_literals;

// How long the bus and the stand-in may take to come up, and a call to the
// stand-in to be answered, on a loaded machine (each wait ends as soon as
// what it waits for has come); and how long either may take to end on
// SIGTERM before it is killed.
constexpr auto start_limit = 60s;
constexpr std::uint64_t call_limit_us = 30 * 1000 * 1000;
constexpr auto stop_limit = 2s;

std::vector<char *> pointers_to(const std::vector<std::string> &texts) {
  std::vector<char *> pointers;
  for (const std::string &t : texts) pointers.push_back(const_cast<char *>(t.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The test's own environment without the variables that would lead Debian's
// Python to another build's modules, and with `name` set to `value` unless
// `name` is empty.
std::vector<std::string> environment_with(const std::string &name, const std::string &value) {
  std::vector<std::string> environment;
  for (char **v = environ; *v != nullptr; ++v) {
    const std::string variable = *v;
    const std::string key = variable.substr(0, variable.find('='));
    if ((!name.empty() && key == name) || key == "PYTHONPATH" || key == "PYTHONHOME" || key == "PYTHONSTARTUP")
      continue;
    environment.push_back(variable);
  }
  if (!name.empty()) environment.push_back(name + "=" + value);
  return environment;
}

std::string read_file(const std::string &path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

void check(int result, const char *what) {
  if (result < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-result));
}

}  // namespace

Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
             const std::string &output, int fd3) {
  std::vector<char *> args = pointers_to(argv);
  std::vector<char *> env = pointers_to(environment);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (fd3 >= 0 && (fd3 == 3 ? fcntl(3, F_SETFD, 0) : dup2(fd3, 3)) < 0) _exit(127);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  pid_ = pid;
}

Child::~Child() { stop(); }

Child::Child(Child &&other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Child &Child::operator=(Child &&other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

bool Child::running() const {
  siginfo_t info{};
  info.si_pid = 0;
  return pid_ > 0 &&
         waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

void Child::stop() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  pid_ = -1;
  kill(pid, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + stop_limit;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

TemporaryFolder::TemporaryFolder() {
  char folder[] = "/tmp/pmkclock-bus-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = folder;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

SystemBus::SystemBus() {
  const std::string &folder = folder_.path;
  const std::string socket = folder + "/system_bus_socket";
  address_ = "unix:path=" + socket;
  const std::string config = folder + "/bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>system</type>\n"
             "  <listen>" + address_ + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow user=\"*\"/>\n"
             "    <allow own=\"*\"/>\n"
             "    <allow send_destination=\"*\"/>\n"
             "    <allow receive_sender=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");

  // The daemon prints its address once it listens: that is the sign to go.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Its own messages go to a file; the address alone comes through the pipe.
  daemon_ = Child({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                   "--print-address=3"},
                  environment_with("", ""), folder + "/dbus-daemon.log", ready[1]);
  close(ready[1]);
  std::string printed;
  const auto give_up = std::chrono::steady_clock::now() + start_limit;
  while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd p{ready[0], POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(ready[0], chunk, sizeof chunk);
    if (n <= 0) break;
    printed.append(chunk, static_cast<std::size_t>(n));
  }
  close(ready[0]);
  if (printed.find(socket) == std::string::npos)
    throw std::runtime_error("dbus-daemon did not come up within " +
                             std::to_string(start_limit.count()) +
                             " s (the machine may be overloaded): " +
                             read_file(folder + "/dbus-daemon.log"));
}

Logind::Logind(const SystemBus &bus, const std::string &parameters)
    : log_path_(bus.folder() + "/logind.log"), output_path_(bus.folder() + "/logind.out") {
  const std::string &output = output_path_;
  mock_ = Child({debian_python, "-m", "dbusmock", "--system", "--template", "logind", "-l",
                 log_path_, "-p", parameters},
                environment_with("DBUS_SYSTEM_BUS_ADDRESS", bus.address()), output);

  sd_bus *control = nullptr;
  check(sd_bus_new(&control), "sd_bus_new");
  control_.reset(control);
  check(sd_bus_set_address(control, bus.address().c_str()), "sd_bus_set_address");
  check(sd_bus_set_bus_client(control, 1), "sd_bus_set_bus_client");
  check(sd_bus_start(control), "sd_bus_start");
  check(sd_bus_set_method_call_timeout(control, call_limit_us), "timeout");

  const auto give_up = std::chrono::steady_clock::now() + start_limit;
  for (;;) {
    int owned = 0;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(control, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                           "org.freedesktop.login1") >= 0)
      sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (owned != 0) break;
    if (!mock_.running() || std::chrono::steady_clock::now() >= give_up)
      throw std::runtime_error("the logind stand-in did not come up within " +
                               std::to_string(start_limit.count()) +
                               " s (the machine may be overloaded): " + read_file(output));
    std::this_thread::sleep_for(10ms);
  }
}

void Logind::BusCloser::operator()(sd_bus *bus) const { sd_bus_close_unref(bus); }

void Logind::add_method(const std::string &interface, const std::string &name,
                        const std::string &in_signature, const std::string &out_signature,
                        const std::string &code) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int result = sd_bus_call_method(
      control_.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.DBus.Mock", "AddMethod", &error, nullptr, "sssss", interface.c_str(), name.c_str(),
      in_signature.c_str(), out_signature.c_str(), code.c_str());
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  if (result < 0) throw std::runtime_error("AddMethod " + name + ": " + message);
}

void Logind::add_session(const std::string &path, const std::string &id) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int result = sd_bus_call_method(
      control_.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.DBus.Mock", "AddObject", &error, nullptr, "ssa{sv}a(ssss)", path.c_str(),
      "org.freedesktop.login1.Session", 1, "Id", "s", id.c_str(), 0);
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  if (result < 0) throw std::runtime_error("AddObject " + path + ": " + message);
}

void Logind::add_idle_session(const std::string &id, bool idle,
                              std::uint64_t since_monotonic_us) {
  const std::string path = "/org/freedesktop/login1/session/" + id;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int result = sd_bus_call_method(
      control_.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.DBus.Mock", "AddObject", &error, nullptr, "ssa{sv}a(ssss)", path.c_str(),
      "org.freedesktop.login1.Session", 3, "Id", "s", id.c_str(), "IdleHint", "b",
      static_cast<int>(idle), "IdleSinceHintMonotonic", "t", since_monotonic_us, 0);
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  if (result < 0) throw std::runtime_error("AddObject " + path + ": " + message);
}

namespace {

constexpr const char *manager_interface = "org.freedesktop.login1.Manager";
constexpr const char *test_interface = "org.pmkclock.TestControl";

// 252's behaviour, as logind-dbus.c has it: a schedule replaces any other,
// and a cancel with nothing scheduled answers false.
std::string schedule_code(const std::string &schedule_file) {
  return "import os\n"
         "if args[0] not in ('poweroff', 'reboot', 'halt', 'kexec', 'dry-poweroff',"
         " 'dry-reboot', 'dry-halt', 'dry-kexec'):\n"
         "    raise dbus.exceptions.DBusException('Unsupported shutdown type',"
         " name='org.freedesktop.DBus.Error.InvalidArgs')\n"
         "self.props['" + std::string(manager_interface) + "']['ScheduledShutdown'] ="
         " dbus.Struct((args[0], dbus.UInt64(args[1])), signature='st')\n"
         "path = '" + schedule_file + "'\n"
         "if path:\n"
         "    os.makedirs(os.path.dirname(path), exist_ok=True)\n"
         "    with open(path + '.tmp', 'w') as f:\n"
         "        f.write('USEC=%d\\nWARN_WALL=1\\nMODE=%s\\nUID=%d\\n' % (args[1], args[0],"
         " getattr(self, 'schedule_uid', os.getuid())))\n"
         "    os.rename(path + '.tmp', path)\n";
}

std::string cancel_code(const std::string &schedule_file) {
  return "import os\n"
         "props = self.props['" + std::string(manager_interface) + "']\n"
         "if not props['ScheduledShutdown'][0]:\n"
         "    ret = False\n"
         "else:\n"
         "    props['ScheduledShutdown'] = dbus.Struct(('', dbus.UInt64(2**64 - 1)),"
         " signature='st')\n"
         "    if '" + schedule_file + "' and os.path.exists('" + schedule_file + "'):\n"
         "        os.unlink('" + schedule_file + "')\n"
         "    ret = True\n";
}

}  // namespace

void Logind::add_scheduler(const std::string &schedule_file) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int result = sd_bus_call_method(
      control_.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.DBus.Mock", "AddProperty", &error, nullptr, "ssv", manager_interface,
      "ScheduledShutdown", "(st)", "", UINT64_MAX);
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  if (result < 0) throw std::runtime_error("AddProperty ScheduledShutdown: " + message);
  add_method(manager_interface, "ScheduleShutdown", "st", "", schedule_code(schedule_file));
  add_method(manager_interface, "CancelScheduledShutdown", "", "b", cancel_code(schedule_file));
  add_method(manager_interface, "SetWallMessage", "sb", "", "self.wall_message = args\n");
  add_method(test_interface, "SetScheduleOwner", "u", "", "self.schedule_uid = args[0]\n");
}

void Logind::set_schedule_owner(unsigned uid) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int result = sd_bus_call_method(control_.get(), "org.freedesktop.login1",
                                        "/org/freedesktop/login1", test_interface,
                                        "SetScheduleOwner", &error, nullptr, "u", uid);
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  if (result < 0) throw std::runtime_error("SetScheduleOwner: " + message);
}

void Logind::schedule(const std::string &type, std::uint64_t due_us) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int result = sd_bus_call_method(control_.get(), "org.freedesktop.login1",
                                        "/org/freedesktop/login1", manager_interface,
                                        "ScheduleShutdown", &error, nullptr, "st", type.c_str(),
                                        due_us);
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  if (result < 0) throw std::runtime_error("ScheduleShutdown: " + message);
}

void Logind::cancel() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int result = sd_bus_call_method(control_.get(), "org.freedesktop.login1",
                                        "/org/freedesktop/login1", manager_interface,
                                        "CancelScheduledShutdown", &error, nullptr, "");
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  if (result < 0) throw std::runtime_error("CancelScheduledShutdown: " + message);
}

std::pair<std::string, std::uint64_t> Logind::scheduled() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  const int result = sd_bus_get_property(control_.get(), "org.freedesktop.login1",
                                         "/org/freedesktop/login1", manager_interface,
                                         "ScheduledShutdown", &error, &reply, "(st)");
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  const char *type = nullptr;
  std::uint64_t due_us = 0;
  const int read = result < 0 ? result : sd_bus_message_read(reply, "(st)", &type, &due_us);
  std::pair<std::string, std::uint64_t> schedule(type != nullptr ? type : "", due_us);
  sd_bus_message_unref(reply);
  if (result < 0 || read < 0) throw std::runtime_error("ScheduledShutdown: " + message);
  return schedule;
}

std::vector<std::string> Logind::calls_with_arguments() const {
  std::vector<std::string> calls;
  std::istringstream lines(read_file(log_path_));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string call = line.substr(space + 1);
    if (call.rfind("GetAll", 0) != 0) calls.push_back(call);
  }
  return calls;
}

std::vector<std::string> Logind::calls() const {
  // One line a call: a time stamp, the method's name, then its arguments.
  std::vector<std::string> names;
  std::istringstream lines(read_file(log_path_));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string stamp;
    std::string name;
    // The stand-in's Get reads through its own GetAll, which no caller sent.
    if (words >> stamp >> name && name != "GetAll") names.push_back(name);
  }
  return names;
}

}  // namespace private_logind
