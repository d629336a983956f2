// A system bus of the tests' own, from Debian's dbus-daemon, with
// python3-dbusmock's logind template on it as logind. Both run as children
// of the test that made them and die with it; their destructors kill and
// reap them, so a test that fails still leaves no process behind.
#ifndef PMK_TESTS_PRIVATE_LOGIND_H
#define PMK_TESTS_PRIVATE_LOGIND_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct sd_bus;

namespace private_logind {

// A folder under /tmp, removed with everything in it when this goes.
struct TemporaryFolder {
  TemporaryFolder();  // throws std::runtime_error
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder &) = delete;
  TemporaryFolder &operator=(const TemporaryFolder &) = delete;
  std::string path;
};

// A child process that is killed (SIGTERM, then SIGKILL) and reaped when
// this goes, and that the kernel kills should the test process die first.
class Child {
 public:
  Child() = default;
  // Starts `argv` (a full path first) with `environment`, standard input
  // on /dev/null, standard output and error appended to the file `output`,
  // and `fd3`, when it is not -1, as its descriptor 3.
  Child(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
        const std::string &output, int fd3 = -1);
  ~Child();
  Child(Child &&other) noexcept;
  Child &operator=(Child &&other) noexcept;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  void stop();

 private:
  pid_t pid_ = -1;
};

// dbus-daemon of type system, listening on a unix socket in a temporary
// folder, every request allowed.
class SystemBus {
 public:
  SystemBus();  // throws std::runtime_error when the bus does not come up
  SystemBus(const SystemBus &) = delete;
  SystemBus &operator=(const SystemBus &) = delete;

  const std::string &address() const { return address_; }
  const std::string &folder() const { return folder_.path; }
  pid_t pid() const { return daemon_.pid(); }

 private:
  TemporaryFolder folder_;
  std::string address_;
  Child daemon_;  // goes before the folder with its socket
};

// python3-dbusmock's logind template on `bus`, started with `parameters`
// (a JSON object such as {"CanHibernate": "na"}), logging every call it
// takes.
class Logind {
 public:
  Logind(const SystemBus &bus, const std::string &parameters);  // throws
  Logind(const Logind &) = delete;
  Logind &operator=(const Logind &) = delete;

  // dbusmock's AddMethod on /org/freedesktop/login1: `code` is Python, with
  // the arguments in `args` and the result in `ret`.
  void add_method(const std::string &interface, const std::string &name,
                  const std::string &in_signature, const std::string &out_signature,
                  const std::string &code);
  // A session object at `path` whose Id property is `id`.
  void add_session(const std::string &path, const std::string &id);
  // A session object for `id` where GetSession(id) finds it, with logind's
  // idle hint: idle or not, and since when on the monotonic clock.
  void add_idle_session(const std::string &id, bool idle, std::uint64_t since_monotonic_us);

  // logind 252's shutdown scheduler, which the template lacks:
  // ScheduleShutdown(st), CancelScheduledShutdown() -> b, SetWallMessage(sb)
  // and the ScheduledShutdown property, ("", UINT64_MAX) when nothing is
  // scheduled. Each schedule is written to `schedule_file`, as logind writes
  // /run/systemd/shutdown/scheduled, with the owner set_schedule_owner gave
  // (this process's user until then); an empty name writes nothing.
  void add_scheduler(const std::string &schedule_file);
  void set_schedule_owner(unsigned uid);
  // ScheduleShutdown from this test's own connection: another peer's.
  void schedule(const std::string &type, std::uint64_t due_us);
  // CancelScheduledShutdown from this test's own connection, as `shutdown -c`
  // of another user would send it.
  void cancel();
  // The ScheduledShutdown property now: its type and time.
  std::pair<std::string, std::uint64_t> scheduled();
  // The calls so far with their arguments as the stand-in logs them, one a
  // call: `ScheduleShutdown "reboot" 1766102400000000`.
  std::vector<std::string> calls_with_arguments() const;
  // The methods called so far, by name, in order ("CanHibernate", "Get", ...).
  std::vector<std::string> calls() const;
  pid_t pid() const { return mock_.pid(); }

 private:
  struct BusCloser {
    void operator()(sd_bus *bus) const;
  };
  std::string log_path_;
  std::string output_path_;
  Child mock_;
  std::unique_ptr<sd_bus, BusCloser> control_;  // the tests' own connection
};

// The Python interpreter with Debian's packages: an earlier python3 on PATH
// may be another build without them.
inline constexpr const char *debian_python = "/usr/bin/python3";

}  // namespace private_logind

#endif  // PMK_TESTS_PRIVATE_LOGIND_H
