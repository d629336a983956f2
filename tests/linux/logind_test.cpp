// The Linux backend against a real D-Bus: each test starts a system bus of
// its own and, where it needs one, python3-dbusmock's logind template on it,
// and points DBUS_SYSTEM_BUS_ADDRESS there. Fake systemctl and loginctl
// first on PATH stand in for what the helper finally runs.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "linux_processes.h"
#include "linux/pmk_clock.h"
#include "linux/pmk_logind_schedule.h"
#include "pmkclock.h"
#include "private_logind.h"
#include "pty_terminal.h"

namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

constexpr const char *not_pending =
    R"({"pending":0,"action":"","remaining_s":0,"platform":"linux","mechanism":"none"})";

std::string status_text() {
  char *text = pmk_status();
  std::string copy = text != nullptr ? text : "";
  pmk_free_string(text);
  return copy;
}

// A new program's command line reads as empty until the kernel has laid it
// out, which may be a moment after posix_spawn has returned.
Words command_line(pid_t pid) {
  Words words;
  for (int attempt = 0; attempt < 100 && words.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(10ms);
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    for (std::string word; std::getline(file, word, '\0');) words.push_back(word);
  }
  return words;
}

// What the helper will run: its command line from the program's name on.
Words helper_command(pid_t helper) {
  const Words words = command_line(helper);
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == "systemctl" || words[i] == "loginctl")
      return Words(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return words;
}

// Python for the stand-in's GetSessionByPID: the caller (process id 0, as
// logind takes it from the connection) is in the session at `path`. Any
// other id is a process of the bus's own PID namespace, where this test's
// id names another process, in no session: a container that shares the
// host's bus.
std::string session_by_pid_code(const std::string &path) {
  return "if args[0] != 0:\n"
         "    raise dbus.exceptions.DBusException('PID %d does not belong to any known session'"
         " % args[0], name='org.freedesktop.login1.NoSessionForPID')\n"
         "ret = '" + path + "'\n";
}

constexpr const char *no_session_code =
    "raise dbus.exceptions.DBusException('PID %d does not belong to any known session' % args[0],"
    " name='org.freedesktop.login1.NoSessionForPID')\n";

// logind encodes the session id "7" in its object path as "_37".
constexpr const char *session_path = "/org/freedesktop/login1/session/_37";

class LogindBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PMK_DRY_RUN");
    unsetenv("XDG_SESSION_ID");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  }
  // Whatever a test armed, one abort leaves no helper behind; the bus and
  // the stand-in go with the fixture.
  void TearDown() override {
    pmk_abort();
    EXPECT_EQ(helpers(), std::vector<pid_t>{});
  }

  void start_logind(const std::string &parameters = "{}") { logind.emplace(bus, parameters); }

  // This process's children other than the bus and the stand-in.
  std::vector<pid_t> helpers() const {
    std::vector<pid_t> found;
    for (pid_t child : linux_processes::children_of(getpid()))
      if (child != bus.pid() && !(logind && child == logind->pid())) found.push_back(child);
    return found;
  }
  pid_t only_helper() const {
    const std::vector<pid_t> found = helpers();
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? 0 : found.front();
  }

  linux_processes::FakePowerCommands power;
  private_logind::SystemBus bus;
  std::optional<private_logind::Logind> logind;
};

struct Capability {
  const char *action;
  const char *method;
  const char *answer;
  std::string error;  // empty: armed
};

void PrintTo(const Capability &c, std::ostream *os) { *os << c.action << ' ' << c.answer; }

class CapabilityAnswer : public LogindBackend, public ::testing::WithParamInterface<Capability> {};

TEST_P(CapabilityAnswer, ArmsOnYesAndRefusesOtherwiseNamingTheAnswer) {
  const Capability &c = GetParam();
  start_logind(std::string(R"({")") + c.method + R"(": ")" + c.answer + R"("})");
  const int result = pmk_schedule(c.action, 60);

  EXPECT_EQ(logind->calls(), Words{c.method});
  if (c.error.empty()) {
    EXPECT_EQ(result, 1) << pmk_last_error();
    EXPECT_NE(status_text().find(R"("mechanism":"helper")"), std::string::npos);
    EXPECT_EQ(helpers().size(), 1u);
  } else {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(pmk_last_error(), c.error);
    EXPECT_EQ(status_text(), not_pending);
    EXPECT_EQ(helpers(), std::vector<pid_t>{});
  }
}

std::vector<Capability> capability_table() {
  struct Method {
    const char *action;
    const char *method;
  };
  const Method methods[] = {{"shutdown", "CanPowerOff"},
                            {"restart", "CanReboot"},
                            {"sleep", "CanSuspend"},
                            {"hibernate", "CanHibernate"}};
  std::vector<Capability> table;
  for (const Method &m : methods) {
    const std::string head = std::string("cannot arm ") + m.action + ": logind answers ";
    const std::string to = std::string(" to ") + m.method;
    table.push_back({m.action, m.method, "yes", ""});
    table.push_back({m.action, m.method, "no", head + "\"no\"" + to + " (not permitted for this user)"});
    table.push_back(
        {m.action, m.method, "na", head + "\"na\"" + to + " (not supported on this system)"});
    table.push_back({m.action, m.method, "challenge",
                     head + "\"challenge\"" + to +
                         " (it needs authentication, and the waiting helper cannot answer an "
                         "authentication prompt)"});
  }
  return table;
}

INSTANTIATE_TEST_SUITE_P(EachActionAndAnswer, CapabilityAnswer,
                         ::testing::ValuesIn(capability_table()));

TEST_F(LogindBackend, AnAnswerLogindDoesNotDocumentArmsAsBefore) {
  start_logind(R"({"CanReboot": "maybe"})");
  EXPECT_EQ(pmk_schedule("restart", 60), 1) << pmk_last_error();
  EXPECT_EQ(logind->calls(), Words{"CanReboot"});
}

TEST_F(LogindBackend, LogindThatAnswersTooLateArmsAsBefore) {
  // It would refuse, but only after the check has stopped waiting.
  start_logind();
  logind->add_method("org.freedesktop.login1.Manager", "CanPowerOff", "", "s",
                     "import time\ntime.sleep(4)\nret = 'no'\n");
  EXPECT_EQ(pmk_schedule("shutdown", 60), 1) << pmk_last_error();
  EXPECT_EQ(helpers().size(), 1u);
}

enum class Unreachable { nothing_listens, bus_without_logind, bus_that_never_answers };

void PrintTo(Unreachable c, std::ostream *os) {
  *os << (c == Unreachable::nothing_listens      ? "nothing listens"
          : c == Unreachable::bus_without_logind ? "bus without logind"
                                                 : "bus that never answers");
}

class UnreachableLogind : public LogindBackend,
                          public ::testing::WithParamInterface<Unreachable> {
 protected:
  void SetUp() override {
    LogindBackend::SetUp();
    const std::string path = bus.folder() + "/elsewhere";
    if (GetParam() == Unreachable::nothing_listens)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    if (GetParam() == Unreachable::bus_that_never_answers) {
      // A socket that takes connections into its backlog and never reads.
      silent_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      ASSERT_EQ(bind(silent_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      ASSERT_EQ(listen(silent_, 16), 0);
      setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    }
  }
  void TearDown() override {
    LogindBackend::TearDown();
    if (silent_ >= 0) close(silent_);
  }
  int silent_ = -1;
};

void on_alarm(int) {}

TEST_F(LogindBackend, HostSignalsDuringTheCheckDoNotCutItShort) {
  start_logind();
  logind->add_method("org.freedesktop.login1.Manager", "CanSuspend", "", "s",
                     "import time\ntime.sleep(0.4)\nret = 'no'\n");
  // A host's handler without SA_RESTART, called every 20 ms meanwhile.
  struct sigaction alarm_action {};
  alarm_action.sa_handler = on_alarm;
  sigemptyset(&alarm_action.sa_mask);
  struct sigaction saved {};
  sigaction(SIGALRM, &alarm_action, &saved);
  const itimerval every_20ms{{0, 20000}, {0, 20000}};
  setitimer(ITIMER_REAL, &every_20ms, nullptr);
  const int result = pmk_schedule("sleep", 60);
  const itimerval stopped{};
  setitimer(ITIMER_REAL, &stopped, nullptr);
  sigaction(SIGALRM, &saved, nullptr);

  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::string(pmk_last_error()),
            "cannot arm sleep: logind answers \"no\" to CanSuspend (not permitted for this user)");
}

// Every action arms as it did before there was a check, and a lock is left
// to loginctl to find its session.
TEST_P(UnreachableLogind, EveryActionArmsAsBeforeWithinTheCheckTimeLimit) {
  struct Expected {
    const char *action;
    Words command;
  };
  const Expected cases[] = {{"shutdown", {"systemctl", "poweroff"}},
                            {"restart", {"systemctl", "reboot"}},
                            {"sleep", {"systemctl", "suspend"}},
                            {"hibernate", {"systemctl", "hibernate"}},
                            {"lock", {"loginctl", "lock-session"}}};
  for (const Expected &c : cases) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(pmk_schedule(c.action, 60), 1) << c.action << ": " << pmk_last_error();
    // The check gives up after about a second; sd-bus alone would wait 25.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.action;
    EXPECT_EQ(helper_command(only_helper()), c.command);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreachableLogind,
                         ::testing::Values(Unreachable::nothing_listens,
                                           Unreachable::bus_without_logind,
                                           Unreachable::bus_that_never_answers));

TEST_F(LogindBackend, DryRunAsksNothingAndArmsNothing) {
  start_logind(R"({"CanPowerOff": "na", "CanReboot": "na", "CanSuspend": "na",
                   "CanHibernate": "na"})");
  logind->add_method("org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o",
                     no_session_code);
  // logind's own dry-poweroff would still warn every terminal: never used.
  logind->add_scheduler("");
  setenv("PMK_DRY_RUN", "1", 1);
  for (const char *action : {"shutdown", "restart", "sleep", "hibernate", "lock"}) {
    EXPECT_EQ(pmk_schedule(action, 60), 1) << action << ": " << pmk_last_error();
    EXPECT_NE(status_text().find(R"("mechanism":"stub")"), std::string::npos);
  }
  EXPECT_EQ(helpers(), std::vector<pid_t>{});
  EXPECT_EQ(logind->calls(), Words{});
  EXPECT_EQ(logind->scheduled().first, "");
}

// logind's scheduler: shutdown and restart on ScheduleShutdown.
class LogindScheduler : public LogindBackend {
 protected:
  void start_scheduler(const std::string &parameters = "{}") {
    start_logind(parameters);
    logind->add_scheduler("");
  }
  std::string scheduled_type() { return logind->scheduled().first; }
};

struct Scheduled {
  const char *action;
  const char *method;
  const char *type;
};

void PrintTo(const Scheduled &c, std::ostream *os) { *os << c.action; }

class ScheduledAtLogind : public LogindScheduler,
                          public ::testing::WithParamInterface<Scheduled> {};

// Microseconds of the wall clock: in milliseconds, or on the monotonic
// clock, the time would lie in the past and logind would act at once.
TEST_P(ScheduledAtLogind, AtTheWallClockTimeInMicrosecondsAndNoHelper) {
  const Scheduled &c = GetParam();
  start_scheduler();
  const std::uint64_t before_us = pmk::realtime_us();
  ASSERT_EQ(pmk_schedule(c.action, 90), 1) << pmk_last_error();
  const std::uint64_t after_us = pmk::realtime_us();

  const Words calls = logind->calls_with_arguments();
  const auto [type, due_us] = logind->scheduled();
  EXPECT_EQ(type, c.type);
  EXPECT_GE(due_us, before_us + 90'000'000u);
  EXPECT_LE(due_us, after_us + 90'000'000u);
  EXPECT_EQ(calls, (Words{c.method, "ScheduleShutdown \"" + std::string(c.type) + "\" " +
                                 std::to_string(due_us)}));
  EXPECT_EQ(status_text(), std::string(R"({"pending":1,"action":")") + c.action +
                               R"(","remaining_s":90,"platform":"linux","mechanism":"logind"})");
  EXPECT_EQ(helpers(), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(ShutdownAndRestart, ScheduledAtLogind,
                         ::testing::Values(Scheduled{"shutdown", "CanPowerOff", "poweroff"},
                                           Scheduled{"restart", "CanReboot", "reboot"}));

TEST_F(LogindScheduler, AbortCancelsTheScheduleItSent) {
  start_scheduler();
  ASSERT_EQ(pmk_schedule("restart", 600), 1) << pmk_last_error();
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(std::string(pmk_last_error()), "");
  EXPECT_EQ(logind->calls(),
            (Words{"CanReboot", "ScheduleShutdown", "Get", "CancelScheduledShutdown"}));
  EXPECT_EQ(scheduled_type(), "");
  EXPECT_EQ(status_text(), not_pending);
}

// logind keeps one schedule for the machine: whoever schedules after us
// replaces ours, and our abort must not cancel theirs.
TEST_F(LogindScheduler, AbortLeavesAScheduleThatAnotherPeerReplacedOursWith) {
  start_scheduler();
  ASSERT_EQ(pmk_schedule("restart", 600), 1) << pmk_last_error();
  const std::uint64_t ours_us = logind->scheduled().second;
  struct Other {
    const char *type;
    std::uint64_t due_us;
  };
  // Another type at our time, and our type at another time.
  for (const Other &other : {Other{"poweroff", ours_us}, Other{"reboot", ours_us + 1}}) {
    logind->schedule(other.type, other.due_us);
    EXPECT_EQ(pmk_abort(), 1);
    EXPECT_EQ(std::string(pmk_last_error()), "");
    EXPECT_EQ(logind->scheduled(), std::make_pair(std::string(other.type), other.due_us));
    ASSERT_EQ(pmk_schedule("restart", 600), 1) << pmk_last_error();
  }
  const Words calls = logind->calls();
  // Only the aborts of our own schedule, made by each pmk_schedule, cancel.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CancelScheduledShutdown"), 0);
}

class CancelledByAnother : public LogindScheduler,
                           public ::testing::WithParamInterface<std::uint64_t> {};

// What ScheduledShutdown reads once nothing is scheduled differs: logind 252
// has ("", UINT64_MAX), 250 had ("", 0). Either way there is nothing of ours.
TEST_P(CancelledByAnother, LeavesTheAbortNothingToCancel) {
  start_scheduler();
  logind->add_method("org.freedesktop.login1.Manager", "CancelScheduledShutdown", "", "b",
                     "self.props['org.freedesktop.login1.Manager']['ScheduledShutdown'] ="
                     " dbus.Struct(('', dbus.UInt64(" + std::to_string(GetParam()) +
                         ")), signature='st')\nret = True\n");
  ASSERT_EQ(pmk_schedule("restart", 600), 1) << pmk_last_error();
  logind->cancel();
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(std::string(pmk_last_error()), "");
  const Words calls = logind->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CancelScheduledShutdown"), 1);  // the peer's
  EXPECT_EQ(calls.back(), "Get");
}

INSTANTIATE_TEST_SUITE_P(NothingScheduledReads, CancelledByAnother,
                         ::testing::Values(UINT64_MAX, std::uint64_t{0}));

// The core disarms before it arms, so a new schedule cancels ours first
// (logind warns of the cancel) and then schedules anew.
TEST_F(LogindScheduler, ANewScheduleCancelsOursAndSchedulesAnew) {
  start_scheduler();
  ASSERT_EQ(pmk_schedule("restart", 600), 1) << pmk_last_error();
  ASSERT_EQ(pmk_schedule("shutdown", 300), 1) << pmk_last_error();
  EXPECT_EQ(logind->calls(), (Words{"CanReboot", "ScheduleShutdown", "Get",
                                    "CancelScheduledShutdown", "CanPowerOff", "ScheduleShutdown"}));
  EXPECT_EQ(scheduled_type(), "poweroff");
  // Sleep, hibernate and lock keep the helper, and replace the schedule too.
  ASSERT_EQ(pmk_schedule("sleep", 300), 1) << pmk_last_error();
  EXPECT_EQ(scheduled_type(), "");
  EXPECT_EQ(helper_command(only_helper()), (Words{"systemctl", "suspend"}));
}

struct Refusal {
  const char *error_name;
  const char *message;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.error_name; }

class RefusedSchedule : public LogindScheduler, public ::testing::WithParamInterface<Refusal> {};

// polkit's refusal, or logind's own, is never a reason to fall back to the
// helper, which would fail just the same much later.
TEST_P(RefusedSchedule, FailsWithLogindsMessageAndArmsNothing) {
  const Refusal &c = GetParam();
  start_scheduler();
  logind->add_method("org.freedesktop.login1.Manager", "ScheduleShutdown", "st", "",
                     std::string("raise dbus.exceptions.DBusException('") + c.message +
                         "', name='" + c.error_name + "')\n");
  EXPECT_EQ(pmk_schedule("restart", 600), 0);
  EXPECT_EQ(std::string(pmk_last_error()),
            std::string("cannot arm restart: logind refuses ScheduleShutdown (") + c.message + ")");
  EXPECT_EQ(status_text(), not_pending);
  EXPECT_EQ(helpers(), std::vector<pid_t>{});
  EXPECT_EQ(power.log(), Words{});
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RefusedSchedule,
    ::testing::Values(Refusal{"org.freedesktop.DBus.Error.AccessDenied", "Access denied"},
                      Refusal{"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                              "Interactive authentication required."},
                      Refusal{"org.freedesktop.DBus.Error.AuthFailed", "Authentication failed"},
                      Refusal{"org.freedesktop.DBus.Error.InvalidArgs",
                              "Unsupported shutdown type"}));

// A logind without ScheduleShutdown (the template's, as before 2.x of
// systemd-logind's scheduler): the helper, as before.
TEST_F(LogindScheduler, LogindWithoutTheMethodLeavesShutdownAndRestartToTheHelper) {
  start_logind();
  for (const char *action : {"shutdown", "restart"}) {
    ASSERT_EQ(pmk_schedule(action, 600), 1) << action << ": " << pmk_last_error();
    EXPECT_NE(status_text().find(R"("mechanism":"helper")"), std::string::npos) << action;
    EXPECT_EQ(helper_command(only_helper()),
              (Words{"systemctl", std::string(action) == "shutdown" ? "poweroff" : "reboot"}));
  }
}

// Python for a ScheduleShutdown that schedules at once and answers only
// after `seconds`; the stand-in answers nothing else meanwhile.
std::string schedule_answered_after(const char *seconds) {
  return std::string("import time\n"
                     "self.props['org.freedesktop.login1.Manager']['ScheduledShutdown'] ="
                     " dbus.Struct((args[0], dbus.UInt64(args[1])), signature='st')\n"
                     "time.sleep(") +
         seconds + ")\n";
}

// A ScheduleShutdown that is not answered in time may have been carried out
// all the same: what it left is cancelled, and the schedule fails.
TEST_F(LogindScheduler, AnUnansweredScheduleIsUndoneAndFails) {
  start_scheduler();
  // The answer comes after the caller has stopped waiting, but soon enough
  // for the check that follows.
  logind->add_method("org.freedesktop.login1.Manager", "ScheduleShutdown", "st", "",
                     schedule_answered_after("1.3"));
  EXPECT_EQ(pmk_schedule("restart", 600), 0);
  EXPECT_EQ(std::string(pmk_last_error()),
            "cannot arm restart: logind did not answer ScheduleShutdown in time");
  EXPECT_EQ(scheduled_type(), "");
  EXPECT_EQ(status_text(), not_pending);
  EXPECT_EQ(helpers(), std::vector<pid_t>{});
}

TEST_F(LogindScheduler, AnUnansweredScheduleThatCannotBeCheckedIsCancelledByTheNextAbort) {
  start_scheduler();
  logind->add_method("org.freedesktop.login1.Manager", "ScheduleShutdown", "st", "",
                     schedule_answered_after("4"));
  EXPECT_EQ(pmk_schedule("restart", 600), 0);
  EXPECT_EQ(std::string(pmk_last_error()),
            "cannot arm restart: logind did not answer ScheduleShutdown in time, and a reboot it "
            "may have scheduled is still unchecked (logind's schedule could not be read); the "
            "next abort cancels it");
  EXPECT_EQ(status_text(), not_pending);
  // Once the stand-in answers again (this read waits for it), it is there.
  EXPECT_EQ(scheduled_type(), "reboot");
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(scheduled_type(), "");
}

// An abort always succeeds; what it could not do is left in the error text.
TEST_F(LogindScheduler, AnAbortThatCannotCancelSucceedsWithTheReasonInTheErrorText) {
  start_scheduler();
  ASSERT_EQ(pmk_schedule("restart", 600), 1) << pmk_last_error();
  logind->add_method("org.freedesktop.login1.Manager", "CancelScheduledShutdown", "", "b",
                     "raise dbus.exceptions.DBusException('Access denied',"
                     " name='org.freedesktop.DBus.Error.AccessDenied')\n");
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(std::string(pmk_last_error()),
            "the reboot scheduled at logind may still be pending: logind refuses "
            "CancelScheduledShutdown (Access denied)");
  EXPECT_EQ(status_text(), not_pending);
  // Nothing is remembered: the next abort has nothing to cancel.
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(std::string(pmk_last_error()), "");

  ASSERT_EQ(pmk_schedule("restart", 600), 1) << pmk_last_error();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.folder() + "/elsewhere").c_str(), 1);
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(std::string(pmk_last_error()),
            "the reboot scheduled at logind may still be pending: the system bus cannot be "
            "reached");
}

TEST_F(LogindScheduler, AnAbortWhoseCancelIsNotAnsweredInTimeSaysSo) {
  start_scheduler();
  ASSERT_EQ(pmk_schedule("shutdown", 600), 1) << pmk_last_error();
  logind->add_method("org.freedesktop.login1.Manager", "CancelScheduledShutdown", "", "b",
                     "import time\ntime.sleep(2)\nret = False\n");
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(std::string(pmk_last_error()),
            "the poweroff scheduled at logind may still be pending: logind did not answer "
            "CancelScheduledShutdown in time");
}

struct SessionFromEnvironment {
  bool set;
  std::string value;
  std::string locked;
};

void PrintTo(const SessionFromEnvironment &c, std::ostream *os) {
  if (c.set) *os << '"' << c.value << '"';
  else *os << "unset";
}

class LockedSession : public LogindBackend,
                      public ::testing::WithParamInterface<SessionFromEnvironment> {};

TEST_P(LockedSession, IsXdgSessionIdWhenItIsANameOtherwiseTheHostsSessionByProcess) {
  const SessionFromEnvironment &c = GetParam();
  start_logind();
  logind->add_session(session_path, "7");
  logind->add_method("org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o",
                     session_by_pid_code(session_path));
  if (c.set) setenv("XDG_SESSION_ID", c.value.c_str(), 1);

  ASSERT_EQ(pmk_schedule("lock", 60), 1) << pmk_last_error();
  EXPECT_EQ(helper_command(only_helper()), (Words{"loginctl", "lock-session", c.locked}));
  const bool asked = c.locked == "7";
  EXPECT_EQ(logind->calls(), asked ? (Words{"GetSessionByPID", "Get"}) : Words{});
}

INSTANTIATE_TEST_SUITE_P(
    Values, LockedSession,
    ::testing::Values(SessionFromEnvironment{true, "c42", "c42"},
                      SessionFromEnvironment{true, "3", "3"},
                      SessionFromEnvironment{true, "a_B-9", "a_B-9"},
                      SessionFromEnvironment{true, std::string(63, 'x'), std::string(63, 'x')},
                      SessionFromEnvironment{false, "", "7"}, SessionFromEnvironment{true, "", "7"},
                      SessionFromEnvironment{true, "4 5", "7"},
                      SessionFromEnvironment{true, "7;reboot", "7"},
                      SessionFromEnvironment{true, "$(id)", "7"},
                      SessionFromEnvironment{true, "s\xc3\xa9", "7"},
                      SessionFromEnvironment{true, "../3", "7"},
                      SessionFromEnvironment{true, std::string(64, 'x'), "7"}));

TEST_F(LogindBackend, LockOfAHostInNoSessionIsRefused) {
  start_logind();
  logind->add_method("org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o",
                     no_session_code);
  EXPECT_EQ(pmk_schedule("lock", 60), 0);
  EXPECT_EQ(std::string(pmk_last_error()),
            "cannot arm lock: logind finds no session to lock for this process (PID 0 does not "
            "belong to any known session)");
  EXPECT_EQ(status_text(), not_pending);
  EXPECT_EQ(helpers(), std::vector<pid_t>{});
}

TEST_F(LogindBackend, LoginctlGetsTheSessionIdAsAnArgumentOfItsOwn) {
  // A loginctl that records its arguments one a line, so that words run
  // together or split apart would show.
  const std::string log = power.folder() + "/arguments.log";
  struct RemovedAtEnd {
    const std::string &path;
    ~RemovedAtEnd() { std::remove(path.c_str()); }
  } removed_at_end{log};
  const std::string script = power.folder() + "/loginctl";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << log << "'\n";
  setenv("XDG_SESSION_ID", "c42", 1);

  ASSERT_EQ(pmk_schedule("lock", 5), 1) << pmk_last_error();
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  Words lines;
  while (lines.size() < 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    std::ifstream file(log);
    lines.clear();
    for (std::string line; std::getline(file, line);) lines.push_back(line);
  }
  EXPECT_EQ(lines, (Words{"2", "lock-session", "c42"}));
}

#if defined(PMKCTL_PATH)
struct PmkctlRun {
  int code;
  std::string err;
};

// pmkctl with its standard error into a pipe and its output dropped.
PmkctlRun run_pmkctl(const Words &args) {
  int err[2];
  if (pipe(err) != 0) return {-1, ""};
  std::vector<char *> argv{const_cast<char *>(PMKCTL_PATH)};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char chunk[512];
  ssize_t n;
  while ((n = read(err[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

class PmkctlRefused : public LogindBackend, public ::testing::WithParamInterface<Words> {};

TEST_P(PmkctlRefused, ShowsTheLibrarysMessageAndExitsOne) {
  start_logind(R"({"CanHibernate": "na"})");
  const PmkctlRun run = run_pmkctl(GetParam());
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err,
            "pmkctl: cannot arm hibernate: logind answers \"na\" to CanHibernate "
            "(not supported on this system)\n");
  EXPECT_EQ(logind->calls(), Words{"CanHibernate"});
}

INSTANTIATE_TEST_SUITE_P(Modes, PmkctlRefused,
                         ::testing::Values(Words{"hibernate", "600"},
                                           Words{"--detach", "hibernate", "600"}));

// Every re-arm at logind warns every terminal twice (the cancel, the new
// schedule), so a burst of + re-arms once a second at the most, to the sum
// of the keys.
TEST_F(LogindScheduler, PmkctlPlusKeysReArmALogindScheduleAtMostOnceASecond) {
  start_scheduler();
  pty_terminal::Terminal terminal({PMKCTL_PATH, "restart", "600"});
  ASSERT_NE(terminal.read_until("(logind)", 10s).find("(logind)"), std::string::npos);
  const std::uint64_t first_us = logind->scheduled().second;
  terminal.type("+++++");
  // Five keys are 25 minutes more, however they were grouped.
  const std::uint64_t wanted_us = first_us + 1500u * 1000000u;
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  std::uint64_t due_us = first_us;
  while (due_us + 5u * 1000000u < wanted_us && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
    due_us = logind->scheduled().second;
  }
  EXPECT_GE(due_us + 5u * 1000000u, wanted_us);
  EXPECT_LE(due_us, wanted_us + 1000000u);
  const Words calls = logind->calls();
  // The first arming, and at most two re-arms: one at once, should a second
  // have passed already, and one for the keys held back.
  EXPECT_LE(std::count(calls.begin(), calls.end(), "ScheduleShutdown"), 3);
  terminal.type("q");
  EXPECT_EQ(terminal.exit_code(10s), 130);
  EXPECT_EQ(scheduled_type(), "");
}
#endif

}  // namespace

namespace {

// Which values of DBUS_SYSTEM_BUS_ADDRESS are followed as they stand.
struct BusAddress {
  const char *address;
  bool usable;
};

void PrintTo(const BusAddress &c, std::ostream *os) { *os << '"' << c.address << '"'; }

class SystemBusAddress : public ::testing::TestWithParam<BusAddress> {};

TEST_P(SystemBusAddress, IsFollowedOnlyWhenItIsOneUnixSocket) {
  EXPECT_EQ(pmk::usable_bus_address(GetParam().address), GetParam().usable);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SystemBusAddress,
    ::testing::Values(BusAddress{"unix:path=/run/dbus/system_bus_socket", true},
                      BusAddress{"unix:abstract=pmkclock-test", true},
                      BusAddress{"unix:path=/tmp/bus,guid=0123456789abcdef0123456789abcdef", true},
                      BusAddress{"unix:path=/tmp/a%20bus", true},
                      BusAddress{"unixexec:path=/bin/sh,argv1=-c,argv2=sleep%208", false},
                      BusAddress{"tcp:host=bus.example,port=4711", false},
                      BusAddress{"tcp:host=127.0.0.1,port=4711", false},
                      BusAddress{"unix:path=/tmp/bus;unixexec:path=/bin/sh", false},
                      BusAddress{"unix:path=/tmp/bus;", false},
                      BusAddress{"unix:path=/tmp/bus,", false},
                      BusAddress{"unix:path=/tmp/bus,abstract=x", false},
                      BusAddress{"unix:runtime=yes", false}, BusAddress{"unix:tmpdir=/tmp", false},
                      BusAddress{"unix:path=", false}, BusAddress{"unix:path", false},
                      BusAddress{"unix:", false}, BusAddress{"", false},
                      BusAddress{"x-machine-unix:machine=.host", false},
                      BusAddress{"kernel:path=/sys/fs/kdbus/0-system/bus", false},
                      BusAddress{"UNIX:path=/tmp/bus", false}));

// Addresses that would reach past the exchange's second: a unixexec: peer
// (one that ignores SIGTERM held pmk_schedule, and the core's lock, for as
// long as it lived) and a tcp: peer. Neither is ever contacted; the
// schedule arms as when the bus cannot be reached. It runs in a private
// mount namespace with the default system socket's folder hidden, so that
// the machine's own bus, where the backend goes instead, decides nothing.
class NeverContacted : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("PMK_DRY_RUN"); }
  // Arms "restart" in a child with `address` as the system bus; its exit
  // code, 77 when there is no private mount namespace to be had.
  int arm_in_child(const std::string &address) {
    const pid_t child = fork();
    if (child == 0) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          (access("/run/dbus", F_OK) == 0 &&
           mount("none", "/run/dbus", "tmpfs", 0, "size=16k") != 0))
        _exit(77);
      setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
      const int armed = pmk_schedule("restart", 60);
      pmk_abort();
      _exit(armed == 1 ? 0 : 1);
    }
    return linux_processes::exit_status(child, 20s);
  }
  linux_processes::FakePowerCommands power;
  private_logind::TemporaryFolder folder;
};

TEST_F(NeverContacted, AUnixexecPeerIsNeverStarted) {
  const std::string peer = folder.path + "/peer";
  const std::string marker = folder.path + "/started";
  std::ofstream(peer) << "#!/bin/sh\n: > '" << marker << "'\ntrap '' TERM\nexec sleep 30\n";
  chmod(peer.c_str(), 0755);
  for (const std::string &address :
       {"unixexec:path=" + peer + ",argv0=peer",
        "unix:path=" + folder.path + "/none;unixexec:path=" + peer + ",argv0=peer"}) {
    const int armed = arm_in_child(address);
    if (armed == 77) GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
    EXPECT_EQ(armed, 0) << address;
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << address << " started its peer";
    std::remove(marker.c_str());
  }
}

TEST_F(NeverContacted, ATcpPeerIsNeverConnectedTo) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const std::string bus = "tcp:host=127.0.0.1,port=" + std::to_string(ntohs(address.sin_port));

  const int armed = arm_in_child(bus);
  if (armed == 77) {
    close(listener);
    GTEST_SKIP() << "cannot make a private mount namespace here (needs root)";
  }
  EXPECT_EQ(armed, 0);
  const int connection = accept(listener, nullptr, nullptr);
  EXPECT_LT(connection, 0) << bus << " was connected to";
  if (connection >= 0) close(connection);
  close(listener);
}

}  // namespace
