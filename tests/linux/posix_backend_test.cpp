// The Linux backend against real processes: fake systemctl and loginctl
// first on PATH record what the helper finally runs.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "linux_processes.h"
#include "pmk_platform.h"
#include "pmkclock.h"

namespace {

using namespace std::chrono_literals;
using linux_processes::FakePowerCommands;
using Lines = std::vector<std::string>;

std::string status_text() {
  char *text = pmk_status();
  std::string copy = text != nullptr ? text : "";
  pmk_free_string(text);
  return copy;
}

// The members of a killed process group are gone a moment after the kill,
// once init has reaped the orphans among them.
std::vector<pid_t> group_after_kill(pid_t group) {
  std::vector<pid_t> members = linux_processes::group_members(group);
  for (int i = 0; i < 100 && !members.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    members = linux_processes::group_members(group);
  }
  return members;
}

// The one helper this test process has started.
pid_t only_helper() {
  const std::vector<pid_t> children = linux_processes::children_of(getpid());
  EXPECT_EQ(children.size(), 1u);
  return children.empty() ? 0 : children.front();
}

class PosixBackend : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("PMK_DRY_RUN"); }
  // Whatever a test armed, one abort leaves no child behind, not even a
  // zombie.
  void TearDown() override {
    pmk_abort();
    EXPECT_EQ(linux_processes::children_of(getpid()), std::vector<pid_t>{});
  }
  FakePowerCommands power;
};

struct Action {
  const char *action;
  std::string command;
};

void PrintTo(const Action &c, std::ostream *os) { *os << c.action; }

class ArmedAction : public PosixBackend, public ::testing::WithParamInterface<Action> {};

TEST_P(ArmedAction, RunsItsCommandAfterTheDelayAndNotBefore) {
  const Action &c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(pmk_schedule(c.action, 5), 1) << pmk_last_error();
  EXPECT_EQ(status_text(), std::string(R"({"pending":1,"action":")") + c.action +
                               R"(","remaining_s":5,"platform":"linux","mechanism":"helper"})");

  std::this_thread::sleep_until(start + 4s);
  EXPECT_EQ(power.log(), Lines{});
  EXPECT_EQ(power.wait_for_log(1, 15s), Lines{c.command});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
}

INSTANTIATE_TEST_SUITE_P(EachAction, ArmedAction,
                         ::testing::Values(Action{"shutdown", "systemctl poweroff"},
                                           Action{"restart", "systemctl reboot"},
                                           Action{"sleep", "systemctl suspend"},
                                           Action{"hibernate", "systemctl hibernate"},
                                           Action{"lock", "loginctl lock-session"}));

TEST_F(PosixBackend, AbortBeforeTheDeadlineRunsNothingAndLeavesNoProcess) {
  ASSERT_EQ(pmk_schedule("restart", 5), 1);
  const pid_t helper = only_helper();
  ASSERT_GT(helper, 0);
  EXPECT_FALSE(linux_processes::group_members(helper).empty());

  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(group_after_kill(helper), std::vector<pid_t>{});
  EXPECT_FALSE(linux_processes::exists(helper));  // reaped, not a zombie
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(power.log(), Lines{});
}

TEST_F(PosixBackend, NewScheduleReplacesTheOld) {
  ASSERT_EQ(pmk_schedule("restart", 5), 1);
  const pid_t first = only_helper();
  ASSERT_EQ(pmk_schedule("shutdown", 5), 1);
  EXPECT_EQ(group_after_kill(first), std::vector<pid_t>{});
  EXPECT_EQ(power.wait_for_log(1, 15s), Lines{"systemctl poweroff"});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(power.log(), Lines{"systemctl poweroff"});
}

TEST_F(PosixBackend, HostThatExitsStillGetsItsActionRun) {
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) _exit(pmk_schedule("restart", 5) == 1 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(power.wait_for_log(1, 15s), Lines{"systemctl reboot"});
}

TEST_F(PosixBackend, HelperStartsCleanInASessionOfItsOwn) {
  // A descriptor the host left open without close-on-exec.
  const int leaked = open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 3);
  setenv("PMK_TEST_MARKER", "host-environment", 1);
  ASSERT_EQ(pmk_schedule("lock", 60), 1);
  const pid_t helper = only_helper();
  close(leaked);

  EXPECT_EQ(getsid(helper), helper);
  EXPECT_EQ(getpgid(helper), helper);
  EXPECT_EQ(linux_processes::current_directory(helper), "/");
  using Descriptors = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(linux_processes::open_descriptors(helper),
            (Descriptors{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}}));
  bool marker = false;
  for (const std::string &v : linux_processes::environment(helper))
    marker |= v == "PMK_TEST_MARKER=host-environment";
  EXPECT_TRUE(marker);
}

TEST_F(PosixBackend, HelperThatEndedByItselfIsReapedByTheNextAbort) {
  ASSERT_EQ(pmk_schedule("lock", 5), 1);
  const pid_t helper = only_helper();
  ASSERT_EQ(power.wait_for_log(1, 15s), Lines{"loginctl lock-session"});
  // Done, but not yet reaped: the record still says pending.
  EXPECT_NE(status_text().find(R"("pending":1)"), std::string::npos);
  pmk_abort();
  EXPECT_FALSE(linux_processes::exists(helper));
}

TEST_F(PosixBackend, HelperThatCannotStartLeavesNothingArmed) {
  ASSERT_EQ(pmk_schedule("lock", 60), 1);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit no_more_files = saved;
  no_more_files.rlim_cur = 3;  // no descriptor beyond the standard three
  setrlimit(RLIMIT_NOFILE, &no_more_files);
  const int result = pmk_schedule("restart", 60);
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(result, 0);
  EXPECT_THAT(pmk_last_error(), ::testing::MatchesRegex(R"(posix_spawn helper failed \([0-9]+\))"));
  EXPECT_EQ(status_text(),
            R"({"pending":0,"action":"","remaining_s":0,"platform":"linux","mechanism":"none"})");
  EXPECT_EQ(linux_processes::children_of(getpid()), std::vector<pid_t>{});
}

// A system bus that takes a connection and never says a word: an arming
// that asks logind holds the core's lock for the exchange's whole second.
class SilentBus {
 public:
  SilentBus() {
    char folder[] = "/tmp/pmkclock-silent-bus-XXXXXX";
    if (mkdtemp(folder) != nullptr) folder_ = folder;
    path_ = folder_ + "/bus";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0) {
      close(listener_);
      listener_ = -1;
    }
    const char *old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    old_address_ = old != nullptr ? old : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path_).c_str(), 1);
  }
  ~SilentBus() {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_.c_str(), 1);
    if (accepted_ >= 0) close(accepted_);
    if (listener_ >= 0) close(listener_);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  SilentBus(const SilentBus &) = delete;
  SilentBus &operator=(const SilentBus &) = delete;

  bool listening() const { return listener_ >= 0; }
  // True once a client has connected.
  bool accept_one() {
    accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted_ >= 0;
  }

 private:
  std::string folder_;
  std::string path_;
  std::string old_address_;
  int listener_ = -1;
  int accepted_ = -1;
};

// The disarm's own waits, reaps and kills, where the host is other than a
// plain parent: a child subreaper (or PID 1), or a child it has forked.
TEST_F(PosixBackend, AbortInAChildSubreaperLeavesNoZombieOfTheHelpersSleep) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_EQ(pmk_schedule("restart", 60), 1);
  const pid_t helper = only_helper();
  // Its sleep runs, to become this process's orphan when the helper dies.
  ASSERT_TRUE(linux_processes::wait_for_group_size(helper, 2, 10s));

  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(linux_processes::children_of(getpid()), std::vector<pid_t>{});
}

TEST_F(PosixBackend, AForkedChildOfTheHostCanDisarm) {
  ASSERT_EQ(pmk_schedule("restart", 5), 1);
  const pid_t helper = only_helper();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char *status = pmk_abort() == 1 ? pmk_status() : nullptr;
    const bool nothing_pending =
        status != nullptr && std::string(status).find(R"("pending":0)") != std::string::npos;
    pmk_free_string(status);
    _exit(nothing_pending ? 0 : 1);
  }
  EXPECT_EQ(linux_processes::exit_status(child, 20s), 0);
  EXPECT_EQ(linux_processes::running_in_group(helper), std::vector<pid_t>{});
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(power.log(), Lines{});
}

TEST_F(PosixBackend, AForkWhileAnotherThreadArmsGivesAChildThatCanCallIn) {
  SilentBus bus;
  ASSERT_TRUE(bus.listening());
  std::thread arming([] { pmk_schedule("restart", 60); });
  // Connected: the arming thread now holds the core's lock, for a second.
  const bool connected = bus.accept_one();
  const pid_t child = connected ? fork() : -1;
  if (child == 0) {
    char *status = pmk_status();
    _exit(status != nullptr ? 0 : 1);
  }
  arming.join();
  ASSERT_TRUE(connected);
  ASSERT_GT(child, 0);
  EXPECT_EQ(linux_processes::exit_status(child, 10s), 0)
      << "the child waits for a lock that no thread of it holds";
}

// What a host's environment may hold for a /bin/sh that is bash (Fedora,
// Arch, RHEL), and that must change nothing for the helper.
struct ShellSetting {
  const char *name;
  const char *variable;
  const char *value;
};

void PrintTo(const ShellSetting &c, std::ostream *os) { *os << c.name; }

class BashAsSh : public PosixBackend, public ::testing::WithParamInterface<ShellSetting> {
 protected:
  // The copy goes before the fake commands' folder does.
  void TearDown() override {
    PosixBackend::TearDown();
    std::remove((power.folder() + "/dash").c_str());
  }
  // The fake commands must not run under bash with the host's settings
  // themselves, so they run under a copy of dash made before the mount.
  void use_dash_for_fake_commands() {
    const std::string dash = power.folder() + "/dash";
    {
      std::ifstream from("/bin/dash", std::ios::binary);
      std::ofstream to(dash, std::ios::binary);
      to << from.rdbuf();
    }
    chmod(dash.c_str(), 0755);
    for (const char *name : {"systemctl", "loginctl"}) {
      const std::string path = power.folder() + "/" + name;
      std::ifstream script(path);
      std::string first_line;
      std::string rest((std::getline(script, first_line), std::istreambuf_iterator<char>(script)),
                       std::istreambuf_iterator<char>());
      std::ofstream(path) << "#!" << dash << "\n" << rest;
    }
  }
};

TEST_P(BashAsSh, TakesNothingFromTheHostsShellSettings) {
  if (access("/bin/bash", X_OK) != 0 || access("/bin/dash", R_OK) != 0)
    GTEST_SKIP() << "needs both bash and dash";
  use_dash_for_fake_commands();
  const ShellSetting &c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  // The host arms from a private mount namespace in which /bin/sh is bash;
  // the helper stays in that namespace after the host has gone.
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("/bin/bash", "/bin/sh", nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    setenv(c.variable, c.value, 1);
    _exit(pmk_schedule("restart", 5) == 1 ? 0 : 1);
  }
  const int armed = linux_processes::exit_status(host, 30s);
  if (armed == 77) GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
  ASSERT_EQ(armed, 0);

  std::this_thread::sleep_until(start + 4s);
  EXPECT_EQ(power.log(), Lines{}) << "acted before its time";
  EXPECT_EQ(power.wait_for_log(1, 15s), Lines{"systemctl reboot"});
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BashAsSh,
    ::testing::Values(ShellSetting{"exported_sleep_function", "BASH_FUNC_sleep%%", "() { :; }"},
                      ShellSetting{"noexec", "SHELLOPTS", "noexec"}));

struct DryRunValue {
  const char *value;
  bool dry;
};

void PrintTo(const DryRunValue &c, std::ostream *os) { *os << '"' << c.value << '"'; }

class DryRun : public PosixBackend, public ::testing::WithParamInterface<DryRunValue> {};

TEST_P(DryRun, FollowsTheSameSwitchAsWindows) {
  setenv("PMK_DRY_RUN", GetParam().value, 1);
  ASSERT_EQ(pmk_schedule("restart", 60), 1);
  EXPECT_EQ(linux_processes::children_of(getpid()).size(), GetParam().dry ? 0u : 1u);
  EXPECT_NE(status_text().find(GetParam().dry ? R"("mechanism":"stub")"
                                              : R"("mechanism":"helper")"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Values, DryRun,
                         ::testing::Values(DryRunValue{"1", true}, DryRunValue{"0 ", true},
                                           DryRunValue{"", false}, DryRunValue{"No", false},
                                           DryRunValue{"fALSE", false},
                                           DryRunValue{"0123456789012345678901234567890", true},
                                           DryRunValue{"01234567890123456789012345678901", false}));

TEST_F(PosixBackend, AbortAfterADryRunStartsNothing) {
  setenv("PMK_DRY_RUN", "1", 1);
  ASSERT_EQ(pmk_schedule("shutdown", 60), 1);
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(linux_processes::children_of(getpid()), std::vector<pid_t>{});
  EXPECT_STREQ(pmk_last_error(), "");
}

struct MechanismBuffer {
  const char *dry_run;
  std::size_t size;
  std::string expected;  // "?" is untouched
};

void PrintTo(const MechanismBuffer &c, std::ostream *os) {
  *os << (c.dry_run != nullptr ? "dry" : "helper") << " size " << c.size;
}

class MechanismWord : public PosixBackend, public ::testing::WithParamInterface<MechanismBuffer> {};

TEST_P(MechanismWord, IsTruncatedAndTerminatedOrNotWrittenAtAll) {
  const MechanismBuffer &c = GetParam();
  if (c.dry_run != nullptr) setenv("PMK_DRY_RUN", c.dry_run, 1);
  char buffer[16] = "?";
  EXPECT_EQ(pmk_plat_schedule("sleep", 60, buffer, c.size), 0);
  EXPECT_EQ(std::string(buffer), c.expected);
  EXPECT_EQ(pmk_plat_schedule("sleep", 60, nullptr, c.size), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MechanismWord,
                         ::testing::Values(MechanismBuffer{"1", 3, "st"},
                                           MechanismBuffer{"1", 0, "?"},
                                           MechanismBuffer{nullptr, 4, "hel"},
                                           MechanismBuffer{nullptr, 16, "helper"},
                                           MechanismBuffer{nullptr, 0, "?"}));

TEST_F(PosixBackend, RefusesWhatTheCoreWouldNeverPass) {
  EXPECT_EQ(pmk_plat_schedule("reboot", 60, nullptr, 0), -1);
  EXPECT_STREQ(pmk_last_error(), "helper cannot schedule reboot");
  EXPECT_EQ(pmk_plat_schedule("lock", 4, nullptr, 0), -1);
  EXPECT_STREQ(pmk_last_error(), "refusing helper schedule under 5 seconds");
  EXPECT_EQ(linux_processes::children_of(getpid()), std::vector<pid_t>{});
}

TEST_F(PosixBackend, AcceptsExactlyTheFiveWordsAndNamesItselfLinux) {
  for (const char *word : {"shutdown", "restart", "sleep", "hibernate", "lock"})
    EXPECT_EQ(pmk_action_ok(word), 1) << word;
  for (const char *word : {"", "Shutdown", "LOCK", "shutdown ", "reboot"})
    EXPECT_EQ(pmk_action_ok(word), 0) << word;
  EXPECT_EQ(pmk_action_ok(nullptr), 0);
  EXPECT_STREQ(pmk_plat_name(), "linux");

  const std::uint64_t before = pmk_now_ms();
  std::this_thread::sleep_for(50ms);
  const std::uint64_t after = pmk_now_ms();
  EXPECT_GE(after - before, 50u);
  EXPECT_LT(after - before, 5000u);
}

}  // namespace
