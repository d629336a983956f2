// pmkctl every against a real systemd user manager: one started by each test
// with its own XDG_RUNTIME_DIR and XDG_CONFIG_HOME, in the mount and PID
// namespace that run-in-pid-namespace.sh --user-manager made (a tmpfs at
// /run/systemd holding an empty system/ folder, so that systemd takes the
// machine for one booted with it). Everything lives in a folder of the test's own, which
// goes with the test; the namespace ends every process left over.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux_processes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linux_processes::Environment;
using linux_processes::Output;

std::string read_file(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A user manager of the test's own, and the environment that reaches it.
class EveryOnSystemd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pmkclock-user-manager-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    runtime_ = root_ / "runtime";
    config_ = root_ / "config";
    fs::create_directories(runtime_);
    fs::create_directories(config_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    units_ = config_ / "systemd" / "user";
    // Times in UTC throughout: the manager's calendar, systemctl's text and
    // pmkctl's HH:MM agree.
    environment_ = {{"XDG_RUNTIME_DIR", runtime_.string()},
                    {"XDG_CONFIG_HOME", config_.string()},
                    {"TZ", "UTC"}};
    for (const auto &[name, value] : environment_) setenv(name.c_str(), value.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("PMK_DRY_RUN");
  }

  void TearDown() override {
    stop_manager();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void start_manager() {
    manager_ = fork();
    ASSERT_GE(manager_, 0);
    if (manager_ == 0) {
      execl(SYSTEMD_PATH, "systemd", "--user", static_cast<char *>(nullptr));
      _exit(127);
    }
    const fs::path socket = runtime_ / "systemd" / "private";
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(socket)) << "systemd --user did not come up";
    // Up: it answers, and has reached its default target.
    Output running{};
    for (int i = 0; i < 100; ++i) {
      running = systemctl({"is-system-running", "--wait"});
      if (running.out.find("running") != std::string::npos ||
          running.out.find("degraded") != std::string::npos)
        break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(running.out.find("running"), std::string::npos) << running.out << running.err;
  }

  void stop_manager() {
    if (manager_ <= 0) return;
    kill(manager_, SIGTERM);
    if (linux_processes::exit_status(manager_, 10s) == -1) kill(manager_, SIGKILL);
    manager_ = 0;
  }

  Output pmkctl(const std::vector<std::string> &args, const Environment &extra = {},
                const std::string &program = PMKCTL_PATH) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return linux_processes::run_piped(argv, extra, 60s);
  }

  Output systemctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv{SYSTEMCTL_PATH, "--user", "--no-pager"};
    argv.insert(argv.end(), args.begin(), args.end());
    return linux_processes::run_piped(argv, {}, 30s);
  }

  // systemd-analyze's verdict on each unit the entry `name` has.
  void expect_units_verify(const std::string &name) {
    for (const char *suffix : {".timer", ".service"}) {
      const fs::path unit = units_ / ("pmkclock-" + name + suffix);
      ASSERT_TRUE(fs::exists(unit)) << unit;
      const Output verified =
          linux_processes::run_piped({SYSTEMD_ANALYZE_PATH, "--user", "verify", unit.string()},
                                     {}, 60s);
      EXPECT_EQ(verified.code, 0) << unit << "\n" << verified.out << verified.err;
      EXPECT_EQ(verified.err, "") << unit;
    }
  }

  std::vector<std::string> our_unit_files() const {
    std::vector<std::string> found;
    if (!fs::exists(units_)) return found;
    for (const auto &item : fs::recursive_directory_iterator(units_))
      if (item.path().filename().string().starts_with("pmkclock-"))
        found.push_back(item.path().string());
    return found;
  }

  fs::path root_, runtime_, config_, units_;
  Environment environment_;
  pid_t manager_ = 0;
};

// "Www YYYY-MM-DD HH:MM:SS UTC" for `t`.
std::string systemd_time(std::time_t t) {
  char text[64];
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::strftime(text, sizeof text, "%a %Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// "Www YYYY-MM-DD HH:MM:SS UTC" read back; 0 for anything else.
std::time_t parse_systemd_time(const std::string &text) {
  std::tm t{};
  char zone[8] = "";
  if (std::sscanf(text.c_str(), "%*3s %d-%d-%d %d:%d:%d %7s", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, zone) != 7 ||
      std::string(zone) != "UTC")
    return 0;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return timegm(&t);
}

// The next time after now that falls on a weekday at hour:minute UTC.
std::time_t next_weekday_at(int hour, int minute) {
  const std::time_t now = std::time(nullptr);
  for (int day = 0; day < 8; ++day) {
    std::tm t{};
    gmtime_r(&now, &t);
    t.tm_mday += day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 0;
    const std::time_t candidate = timegm(&t);
    std::tm normalised{};
    gmtime_r(&candidate, &normalised);
    if (candidate > now && normalised.tm_wday >= 1 && normalised.tm_wday <= 5) return candidate;
  }
  return 0;
}

TEST_F(EveryOnSystemd, EveryMakesATimerThatListTimersShowsDueANoticeBefore) {
  start_manager();
  const Output made = pmkctl({"every", "weekdays", "22:00", "lock", "--notice", "10m"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_NE(made.err.find("lock-2200-weekdays"), std::string::npos) << made.err;
  expect_units_verify("lock-2200-weekdays");

  const Output timers = systemctl({"list-timers", "--all"});
  const std::string next_trigger = systemd_time(next_weekday_at(21, 50));
  std::string row;
  std::istringstream lines(timers.out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("pmkclock-lock-2200-weekdays.timer") != std::string::npos) row = line;
  ASSERT_NE(row, "") << timers.out;
  EXPECT_TRUE(row.starts_with(next_trigger)) << row << "\nexpected " << next_trigger;

  // pmkctl's own listing: the entry as asked, and when the action is due.
  const Output listed = pmkctl({"every"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("lock-2200-weekdays"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("weekdays"), std::string::npos);
  EXPECT_NE(listed.out.find("10m"), std::string::npos);
  EXPECT_NE(listed.out.find("22:00"), std::string::npos);
  EXPECT_EQ(listed.out.find("dry run"), std::string::npos);
  EXPECT_EQ(listed.out.find('?'), std::string::npos) << "no next time: " << listed.out;
}

TEST_F(EveryOnSystemd, ASecondEntryOfTheSameNameIsRefusedAndTheFirstStays) {
  start_manager();
  ASSERT_EQ(pmkctl({"every", "23:30", "shutdown"}).code, 0);
  const std::string before = read_file(units_ / "pmkclock-shutdown-2330-daily.service");
  const Output again = pmkctl({"every", "sun", "04:00", "restart", "--name", "shutdown-2330-daily"});
  EXPECT_EQ(again.code, 2);
  EXPECT_NE(again.err.find("an entry named shutdown-2330-daily exists already"), std::string::npos)
      << again.err;
  EXPECT_EQ(read_file(units_ / "pmkclock-shutdown-2330-daily.service"), before);
}

TEST_F(EveryOnSystemd, AnEntryDueAMinuteAheadFiresAndArmsItsActionInDryRun) {
  start_manager();
  // pmkctl at a path with a blank and a %, which ExecStart= must keep whole.
  const fs::path odd = root_ / "my tools 100%n";
  fs::create_directories(odd);
  fs::copy_file(PMKCTL_PATH, odd / "pmkctl");
  const std::string copied = (odd / "pmkctl").string();

  // The action at the next whole minute at least 20 s away, the notice 5 s.
  const std::time_t due = (std::time(nullptr) + 20 + 59) / 60 * 60;
  std::tm at{};
  gmtime_r(&due, &at);
  char hhmm[8];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", at.tm_hour, at.tm_min);
  const Output made =
      pmkctl({"every", hhmm, "lock", "--notice", "5s", "--name", "soon"}, {{"PMK_DRY_RUN", "1"}},
             copied);
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_NE(made.err.find("(dry run)"), std::string::npos) << made.err;
  expect_units_verify("soon");
  EXPECT_NE(pmkctl({"every"}).out.find("dry run"), std::string::npos);

  // What the service prints (the status document of its dry run) goes to a
  // file of the test's: this manager has no journal to hold it.
  const fs::path output = root_ / "service-output";
  fs::create_directories(units_ / "pmkclock-soon.service.d");
  std::ofstream(units_ / "pmkclock-soon.service.d" / "output.conf")
      << "[Service]\nStandardOutput=file:" << output.string() << "\n";
  ASSERT_EQ(systemctl({"daemon-reload"}).code, 0);

  Output shown{};
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < give_up) {
    shown = systemctl({"show", "--property=ExecMainExitTimestampMonotonic,ExecMainCode,"
                                "ExecMainStatus,Result",
                       "pmkclock-soon.service"});
    if (shown.out.find("ExecMainExitTimestampMonotonic=0\n") == std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(shown.out.find("ExecMainExitTimestampMonotonic=0\n"), std::string::npos)
      << "the timer did not fire by " << systemd_time(due) << "\n" << shown.out;
  EXPECT_NE(shown.out.find("ExecMainCode=1\n"), std::string::npos) << shown.out;  // exited
  EXPECT_NE(shown.out.find("ExecMainStatus=0\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Result=success\n"), std::string::npos) << shown.out;
  // When the timer fired: the notice before the action, to within the
  // timer's accuracy of a second.
  const Output trigger = systemctl({"show", "--property=LastTriggerUSec", "--value",
                                    "pmkclock-soon.timer"});
  const std::time_t fired = parse_systemd_time(trigger.out);
  EXPECT_GE(fired, due - 5) << trigger.out;
  EXPECT_LE(fired, due - 5 + 2) << trigger.out << "expected " << systemd_time(due - 5);

  // The service's pmkctl armed the lock as a dry run arms it: the library's
  // stub, with the notice to run.
  const std::string document = read_file(output);
  EXPECT_NE(document.find("\"pending\":1"), std::string::npos) << document;
  EXPECT_NE(document.find("\"action\":\"lock\""), std::string::npos) << document;
  EXPECT_NE(document.find("\"mechanism\":\"stub\""), std::string::npos) << document;
  // A dry run arms nothing that outlives it, so another process's status
  // finds nothing of it.
  const Output status = pmkctl({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out.find("lock at"), std::string::npos) << status.out;
  // The timer is armed again for the next day.
  const Output timers = systemctl({"list-timers", "--all"});
  EXPECT_NE(timers.out.find(systemd_time(due + 86400 - 5)), std::string::npos) << timers.out;
}

TEST_F(EveryOnSystemd, RemoveLeavesNoUnitBehind) {
  start_manager();
  ASSERT_EQ(pmkctl({"every", "23:30", "shutdown"}).code, 0);
  ASSERT_EQ(pmkctl({"every", "mon,wed", "07:00", "restart"}).code, 0);
  ASSERT_EQ(pmkctl({"every", "weekends", "09:00", "sleep", "--name", "naps"}).code, 0);
  EXPECT_TRUE(fs::exists(units_ / "timers.target.wants" / "pmkclock-naps.timer"));

  const Output removed = pmkctl({"every", "--remove", "naps"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  for (const std::string &file : our_unit_files())
    EXPECT_EQ(file.find("naps"), std::string::npos) << file;
  EXPECT_EQ(systemctl({"list-timers", "--all"}).out.find("naps"), std::string::npos);
  EXPECT_EQ(pmkctl({"every"}).out.find("naps"), std::string::npos);

  const Output none = pmkctl({"every", "--remove", "naps"});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("no entry named naps"), std::string::npos) << none.err;

  const Output all = pmkctl({"every", "--remove", "all"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(our_unit_files(), std::vector<std::string>{});
  const Output units = systemctl({"list-units", "--all", "pmkclock-*"});
  EXPECT_EQ(units.out.find("pmkclock-"), std::string::npos) << units.out;
  EXPECT_EQ(pmkctl({"every"}).out, "no entries\n");
}

TEST_F(EveryOnSystemd, RefusalsSayWhyAndCreateNothing) {
  start_manager();
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"every", "24:00", "shutdown"}, "the time must be HH:MM on the local clock"},
      {{"every", "someday", "23:00", "shutdown"}, "DAYS must be daily, weekdays, weekends"},
      {{"every", "23:00", "reboot"}, "ACTION must be shutdown, restart"},
      {{"every", "23:00", "lock", "--notice", "4s"}, "--notice must come to 5 seconds"},
      {{"every", "23:00", "lock", "--notice", "25h"}, "not '25h'"},
      {{"every", "23:00", "lock", "--name", "../escape"}, "--name must be a plain word"},
      {{"every", "23:00", "lock", "--name", "all"}, "--name must be a plain word"},
      {{"every", "23:00", "lock", "--name"}, "every: --name needs a value"},
      {{"every", "23:00"}, "every: expected [DAYS] HH:MM ACTION"},
      {{"every", "mon", "23:00", "lock", "extra"}, "every: too many arguments"},
      {{"every", "23:00", "lock", "--detach"}, "every: unknown option --detach"},
      {{"--detach", "every", "23:00", "lock"}, "every takes no --detach before it"},
      {{"every", "--remove", "x", "23:00"}, "every --remove takes only a name, or all"},
  };
  for (const auto &c : cases) {
    const Output refused = pmkctl(c.args);
    EXPECT_EQ(refused.code, 2) << c.args[1] << ": " << refused.err;
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
  }
  EXPECT_EQ(our_unit_files(), std::vector<std::string>{});
  EXPECT_EQ(systemctl({"list-timers", "--all"}).out.find("pmkclock-"), std::string::npos);
}

TEST_F(EveryOnSystemd, WithoutAUserManagerEveryRefusesClearlyAndCreatesNothing) {
  const Output refused = pmkctl({"every", "23:30", "shutdown"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("pmkctl: no systemd user manager to be had (systemctl --user: "),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(our_unit_files(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(units_));
}

}  // namespace
