// pmkctl as a person and a script meet it: on a pseudo-terminal, through a
// pipe, and by its exit status.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux_processes.h"
#include "pty_terminal.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

using linux_processes::Environment;
using linux_processes::exit_status;
using linux_processes::Output;

// pmkctl on a pseudo-terminal of its own, as in an interactive shell, with
// `extra` added to its environment.
class Terminal : public pty_terminal::Terminal {
 public:
  explicit Terminal(const Args &args, const Environment &extra = {})
      : pty_terminal::Terminal(with_pmkctl(args), extra) {}

 private:
  static Args with_pmkctl(const Args &args) {
    Args argv{PMKCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// pmkctl with its output into pipes, as in a script, with `extra` added to
// its environment.
Output run_piped(const Args &args, const Environment &extra = {}) {
  Args argv{PMKCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return linux_processes::run_piped(argv, extra);
}

// A clock for pmkctl: a zone through TZ and a "now" given in UTC.
Environment clock_at(const char *zone, const char *utc) {
  std::tm t{};
  if (std::sscanf(utc, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                  &t.tm_min, &t.tm_sec) != 6)
    return {};
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return {{"TZ", zone}, {"PMKCTL_TEST_NOW", std::to_string(timegm(&t))}};
}

// Central European time with its daylight-saving rule written out, so that
// the tests need no zone files: forward at 02:00 on the last Sunday of
// March (29 March 2026), back at 03:00 on the last Sunday of October
// (25 October 2026).
constexpr const char *central_europe = "CET-1CEST,M3.5.0,M10.5.0/3";

// "remaining_s" of every status document on the screen or in the output,
// in order.
std::vector<int> remaining_values(const std::string &output) {
  std::vector<int> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find('{');
    const std::size_t end = line.rfind('}');
    if (start == std::string::npos || end == std::string::npos || end < start) continue;
    yyjson_doc *doc = yyjson_read(line.c_str() + start, end - start + 1, 0);
    if (doc == nullptr) continue;
    yyjson_val *remaining = yyjson_obj_get(yyjson_doc_get_root(doc), "remaining_s");
    if (yyjson_is_int(remaining)) values.push_back(static_cast<int>(yyjson_get_int(remaining)));
    yyjson_doc_free(doc);
  }
  return values;
}

// A process of the test's own for --after to wait on: `sleep SECONDS`.
class Sleeper {
 public:
  // Returns once the child runs sleep, so that pmkctl sees its name and not
  // the test's: the pipe closes on the child's exec.
  explicit Sleeper(const char *seconds) {
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      execlp("sleep", "sleep", seconds, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(started[1]);
    char byte;
    while (read(started[0], &byte, 1) > 0) {
    }
    close(started[0]);
  }
  ~Sleeper() { end(); }
  Sleeper(const Sleeper &) = delete;
  Sleeper &operator=(const Sleeper &) = delete;

  std::string pid() const { return std::to_string(pid_); }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void reap() {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The id of a process that has just ended and been reaped, so names none.
std::string pid_of_a_finished_process() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return std::to_string(pid);
}

class Pmkctl : public ::testing::Test {
 protected:
  void SetUp() override { setenv("PMK_DRY_RUN", "1", 1); }
  void TearDown() override { unsetenv("PMK_DRY_RUN"); }
};

TEST_F(Pmkctl, TerminalShowsALiveCountdownUntilTheActionIsDue) {
  Terminal terminal({"restart", "5"}, clock_at("UTC0", "2026-12-18 22:18:00"));
  const std::string screen = terminal.read_until("is due now", 15s);
  EXPECT_NE(screen.find("\r\033[Krestart at 22:18:05  [------------------------]  0:00:05 left  "
                        "(stub)"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("0:00:01 left"), std::string::npos);
  EXPECT_NE(screen.find("restart is due now"), std::string::npos);
  EXPECT_EQ(terminal.exit_code(5s), 0);
}

struct CancelKey {
  const char *name;
  const char *keys;
};

void PrintTo(const CancelKey &c, std::ostream *os) { *os << c.name; }

const auto cancel_keys = ::testing::Values(CancelKey{"Ctrl+C", "\x03"}, CancelKey{"q", "q"});

class CancelOnTerminal : public Pmkctl, public ::testing::WithParamInterface<CancelKey> {};

TEST_P(CancelOnTerminal, AbortsAndSaysSo) {
  Terminal terminal({"lock", "600"});
  ASSERT_NE(terminal.read_until("left", 10s).find("lock at "), std::string::npos);
  terminal.type(GetParam().keys);
  EXPECT_NE(terminal.read_until("cancelled", 10s).find("lock cancelled"), std::string::npos);
  EXPECT_EQ(terminal.exit_code(5s), 130);
}

INSTANTIATE_TEST_SUITE_P(Keys, CancelOnTerminal, cancel_keys);

TEST(PmkctlArmed, CtrlCDisarmsTheRealHelper) {
  linux_processes::FakePowerCommands power;
  unsetenv("PMK_DRY_RUN");
  {
    Terminal terminal({"restart", "5"});
    ASSERT_NE(terminal.read_until("left", 10s).find("(helper)"), std::string::npos);
    terminal.type("\x03");
    terminal.read_until("cancelled", 10s);
    EXPECT_EQ(terminal.exit_code(5s), 130);
  }
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(power.log(), std::vector<std::string>{});
}

TEST(PmkctlArmed, DetachLeavesTheActionArmedAfterPmkctlHasExited) {
  linux_processes::FakePowerCommands power;
  unsetenv("PMK_DRY_RUN");
  const Output result = run_piped({"--detach", "restart", "5"});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out,
            "{\"pending\":1,\"action\":\"restart\",\"remaining_s\":5,\"platform\":\"linux\","
            "\"mechanism\":\"helper\"}\n");
  EXPECT_EQ(power.wait_for_log(1, 15s), std::vector<std::string>{"systemctl reboot"});
}

TEST_F(Pmkctl, PipeGetsPlainLinesAndNoRedrawing) {
  const Output result = run_piped({"hibernate", "5"}, clock_at("UTC0", "2026-12-18 22:18:00"));
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out,
            "hibernate at 22:18:05  [------------------------]  0:00:05 left  (stub)\n"
            "hibernate at 22:18:05  [########################]  0:00:00 left  (stub)\n"
            "hibernate is due now\n");
}

TEST_F(Pmkctl, JsonPrintsStatusDocumentsInsteadOfTheCountdown) {
  const Output result = run_piped({"--json", "sleep", "5"});
  EXPECT_EQ(result.code, 0);
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    yyjson_doc *doc = yyjson_read(line.c_str(), line.size(), 0);
    ASSERT_NE(doc, nullptr) << line;
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), "action")), "sleep");
    yyjson_doc_free(doc);
  }
  EXPECT_EQ(remaining_values(result.out), (std::vector<int>{5, 0}));
}

// Each form of WHEN, armed with --detach against a clock that the case sets.
struct When {
  const char *name;
  const char *when;
  const char *zone;
  const char *utc_now;
  int code;
  int remaining_s;          // in the status document, when armed
  const char *in_stderr;    // the due line, or the refusal
};

void PrintTo(const When &c, std::ostream *os) { *os << c.name; }

class WhenForms : public Pmkctl, public ::testing::WithParamInterface<When> {};

TEST_P(WhenForms, BecomeTheDelayThatIsArmed) {
  const When &c = GetParam();
  const Output result = run_piped({"--detach", "restart", c.when}, clock_at(c.zone, c.utc_now));
  EXPECT_EQ(result.code, c.code) << result.err;
  EXPECT_NE(result.err.find(c.in_stderr), std::string::npos) << result.err;
  if (c.code == 0) {
    EXPECT_EQ(remaining_values(result.out), std::vector<int>{c.remaining_s}) << result.out;
  } else {
    EXPECT_EQ(result.out, "");
  }
}

constexpr const char *december = "2026-12-18 22:18:00";
constexpr const char *forms = "WHEN must be whole seconds (600), minutes after a plus (+10), "
                              "hours, minutes and seconds in that order (90s, 10m, 1h30m, "
                              "1h5m10s) or a time of day HH:MM";

INSTANTIATE_TEST_SUITE_P(
    Table, WhenForms,
    ::testing::Values(
        When{"seconds", "600", "UTC0", december, 0, 600, "restart at 22:28 (in 0:10:00)\n"},
        When{"least", "5", "UTC0", december, 0, 5, "restart at 22:18:05 (in 0:00:05)\n"},
        When{"most", "86400", "UTC0", december, 0, 86400, "at 22:18 tomorrow (in 24:00:00)\n"},
        When{"s", "90s", "UTC0", december, 0, 90, "restart at 22:19:30 (in 0:01:30)\n"},
        When{"m", "10m", "UTC0", december, 0, 600, "(in 0:10:00)"},
        When{"h", "2h", "UTC0", december, 0, 7200, "restart at 00:18 tomorrow (in 2:00:00)\n"},
        When{"hm", "1h30m", "UTC0", december, 0, 5400, "(in 1:30:00)"},
        When{"hms", "1h5m10s", "UTC0", december, 0, 3910, "(in 1:05:10)"},
        When{"ms", "90m30s", "UTC0", december, 0, 5430, "(in 1:30:30)"},
        When{"later_today", "23:30", "UTC0", december, 0, 4320, "restart at 23:30 (in 1:12:00)\n"},
        When{"one_digit_hour", "0:00", "UTC0", december, 0, 6120, "at 00:00 tomorrow (in 1:42:00)"},
        When{"passed_today", "21:00", "UTC0", december, 0, 81720, "at 21:00 tomorrow"},
        When{"now_means_tomorrow", "22:18", "UTC0", december, 0, 86400, "at 22:18 tomorrow"},
        When{"five_seconds_away", "22:18", "UTC0", "2026-12-18 22:17:55", 0, 5, "at 22:18 (in"},
        When{"four_seconds_away", "22:18", "UTC0", "2026-12-18 22:17:56", 2, 0,
             "pmkctl: in_seconds out of range (5..86400): 86404\n"},
        When{"half_hour_zone", "04:00", "IST-5:30", december, 0, 720, "restart at 04:00 (in"},
        When{"zone_ahead", "23:00", central_europe, december, 0, 85320,
             "at 23:00 tomorrow (in 23:42:00)"},
        When{"across_spring_forward", "03:30", central_europe, "2026-03-28 22:00:00", 0, 12600,
             "restart at 03:30 tomorrow (in 3:30:00)\n"},
        When{"skipped_by_spring_forward", "02:30", central_europe, "2026-03-29 00:50:00", 0,
             85200, "restart at 02:30 tomorrow (in 23:40:00)\n"},
        When{"first_of_two_in_autumn", "02:30", central_europe, "2026-10-25 00:10:00", 0, 1200,
             "restart at 02:30 (in 0:20:00)\n"},
        When{"second_of_two_in_autumn", "02:30", central_europe, "2026-10-25 00:40:00", 0, 3000,
             "restart at 02:30 (in 0:50:00)\n"},
        When{"across_fall_back", "03:30", central_europe, "2026-10-24 23:00:00", 0, 12600,
             "(in 3:30:00)"},
        When{"past_the_range", "100000s", "UTC0", december, 2, 0,
             "pmkctl: in_seconds out of range (5..86400): 100000\n"},
        When{"zero", "0s", "UTC0", december, 2, 0, "in_seconds out of range (5..86400): 0\n"},
        // Plain seconds are digits alone: no sign, no blank, no leading zero.
        When{"zero_seconds", "0", "UTC0", december, 2, 0, "(5..86400): 0\n"},
        When{"negative_seconds", "-1", "UTC0", december, 2, 0, forms},
        When{"plus_sign_is_minutes_not_seconds", "+600", "UTC0", december, 0, 36000,
             "restart at 08:18 tomorrow (in 10:00:00)\n"},
        When{"leading_zero", "0600", "UTC0", december, 2, 0, forms},
        When{"leading_zero_like_a_time", "0130", "UTC0", december, 2, 0, forms},
        When{"zeros", "00", "UTC0", december, 2, 0, forms},
        When{"blank_after", "600 ", "UTC0", december, 2, 0, forms},
        // +N is N minutes, as for shutdown(8).
        When{"plus_minutes", "+10", "UTC0", december, 0, 600, "restart at 22:28 (in 0:10:00)\n"},
        When{"plus_one", "+1", "UTC0", december, 0, 60, "restart at 22:19 (in 0:01:00)\n"},
        When{"plus_most", "+1440", "UTC0", december, 0, 86400, "at 22:18 tomorrow (in 24:00:00)"},
        When{"plus_zero", "+0", "UTC0", december, 2, 0, "in_seconds out of range (5..86400): 0\n"},
        When{"plus_past_the_range", "+1441", "UTC0", december, 2, 0, "(5..86400): 86460\n"},
        When{"plus_past_int", "+35791395", "UTC0", december, 2, 0, forms},
        When{"plus_alone", "+", "UTC0", december, 2, 0, forms},
        When{"plus_leading_zero", "+05", "UTC0", december, 2, 0, forms},
        When{"plus_blank", "+ 10", "UTC0", december, 2, 0, forms},
        When{"plus_twice", "++10", "UTC0", december, 2, 0, forms},
        When{"plus_minus", "+-10", "UTC0", december, 2, 0, forms},
        When{"plus_with_unit", "+10m", "UTC0", december, 2, 0, forms},
        When{"plus_time_of_day", "+23:30", "UTC0", december, 2, 0, forms},
        When{"now", "now", "UTC0", december, 2, 0,
             "pmkctl: WHEN cannot be 'now': the soonest is 5 (seconds)\n"},
        When{"duration_with_leading_zero", "1h05m", "UTC0", december, 0, 3900, "(in 1:05:00)"},
        When{"unknown_unit", "10x", "UTC0", december, 2, 0, forms},
        When{"wrong_order", "1m1h", "UTC0", december, 2, 0, forms},
        When{"unit_twice", "1h1h", "UTC0", december, 2, 0, forms},
        When{"number_without_unit", "1h30", "UTC0", december, 2, 0, forms},
        When{"fraction", "1.5h", "UTC0", december, 2, 0, forms},
        When{"capital_unit", "10M", "UTC0", december, 2, 0, forms},
        When{"negative_duration", "-5m", "UTC0", december, 2, 0, forms},
        When{"empty", "", "UTC0", december, 2, 0, forms},
        When{"blank_before", " 600", "UTC0", december, 2, 0, forms},
        When{"hour_25", "25:00", "UTC0", december, 2, 0, forms},
        When{"minute_60", "12:60", "UTC0", december, 2, 0, forms},
        When{"one_digit_minute", "7:5", "UTC0", december, 2, 0, forms},
        When{"with_seconds", "07:30:00", "UTC0", december, 2, 0, forms},
        When{"past_int_seconds", "99999999999", "UTC0", december, 2, 0, forms},
        When{"past_int_units", "2147483648s", "UTC0", december, 2, 0, forms},
        When{"past_int_sum", "596524h60m", "UTC0", december, 2, 0, forms}));

TEST_F(Pmkctl, AfterWaitsForTheProcessBeforeArming) {
  Sleeper job("30");
  const std::string pid = job.pid();
  Terminal terminal({"--after", pid, "lock", "10m"});
  const std::string waiting = "waiting for process " + pid + " (sleep) to end, then lock in "
                              "0:10:00; q or Ctrl+C arms nothing";
  const std::string shown = terminal.read_until(waiting, 10s);
  ASSERT_NE(shown.find(waiting), std::string::npos) << shown;
  // Nothing counts down while the process runs.
  EXPECT_EQ(terminal.read_until("lock at", 1500ms).find("lock at"), std::string::npos);
  job.end();
  const std::string screen = terminal.read_until("left", 10s);
  const std::size_t ended = screen.find("process " + pid + " (sleep) has ended");
  ASSERT_NE(ended, std::string::npos) << screen;
  EXPECT_NE(screen.find("lock at ", ended), std::string::npos) << screen;
  terminal.type("q");
  EXPECT_EQ(terminal.exit_code(5s), 130);
}

TEST_F(Pmkctl, AfterWithDetachWaitsArmsAndPrintsTheDocument) {
  Sleeper job("1");
  const std::string pid = job.pid();
  const auto started = std::chrono::steady_clock::now();
  const Output result = run_piped({"--detach", "--after", pid, "lock", "10m"});
  const auto took = std::chrono::steady_clock::now() - started;
  job.reap();
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\"pending\":1,\"action\":\"lock\",\"remaining_s\":600,\"platform\":\"linux\","
            "\"mechanism\":\"stub\"}\n");
  EXPECT_NE(result.err.find("waiting for process " + pid + " (sleep) to end"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("process " + pid + " (sleep) has ended\n"), std::string::npos);
  EXPECT_GE(took, 900ms);
}

// On a terminal the wait is one line redrawn with each condition's reading,
// bound and hold, behind the process of --after while it runs; q ends it.
TEST_F(Pmkctl, ConditionsShowTheirReadingsOnTheLineAndQArmsNothing) {
  Sleeper job("30");
  const std::string pid = job.pid();
  // Conditions that cannot hold while the test runs.
  Terminal terminal({"--after", pid, "--cpu-below", "1", "--net-below", "1", "--quiet-for", "24h",
                     "lock", "10m"});
  const std::string waiting = "waiting for process " + pid +
                              " (sleep) to end and for cpu below 1% for 24:00:00 and net below "
                              "1 B/s for 24:00:00, then lock in 0:10:00; q or Ctrl+C arms nothing";
  ASSERT_NE(terminal.read_until(waiting, 10s).find(waiting), std::string::npos);
  const std::string running = "\r\033[Kprocess " + pid + " (sleep) running  cpu ";
  const std::string shown = terminal.read_until(
      [&](const std::string &screen) {
        const std::size_t line = screen.rfind(running);
        // A redraw with readings: the first has none yet ("--").
        return line != std::string::npos && screen.find("% (< 1%, 0:0", line) != std::string::npos &&
               screen.find("net ", line) != std::string::npos &&
               screen.find(" (< 1 B/s, 0:0", line) != std::string::npos;
      },
      10s);
  ASSERT_NE(shown.rfind(running), std::string::npos) << shown;
  EXPECT_NE(shown.find("% (< 1%, 0:0", shown.rfind(running)), std::string::npos) << shown;
  job.end();
  const std::string ended = "(sleep) ended  cpu ";
  ASSERT_NE(terminal.read_until(ended, 10s).find(ended), std::string::npos);
  terminal.type("q");
  const std::string screen = terminal.read_until("nothing armed", 10s);
  EXPECT_NE(screen.find("cancelled while waiting for cpu below 1% for 24:00:00 and net below 1 B/s "
                        "for 24:00:00; nothing armed"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("lock at"), std::string::npos) << screen;
  EXPECT_EQ(terminal.exit_code(5s), 130);
}

TEST_F(Pmkctl, AfterAProcessThatDoesNotExistExitsTwo) {
  const std::string pid = pid_of_a_finished_process();
  const Output result = run_piped({"--after", pid, "lock", "10m"});
  EXPECT_EQ(result.code, 2);
  EXPECT_EQ(result.err, "pmkctl: --after: there is no process " + pid + "\n");
  EXPECT_EQ(result.out, "");
}

class CancelWhileWaiting : public ::testing::TestWithParam<CancelKey> {};

// Armed for real with a delay that would have run out before the check, so
// that anything armed by mistake shows in the log of the fake commands.
TEST_P(CancelWhileWaiting, ExitsOneThirtyHavingArmedNothing) {
  linux_processes::FakePowerCommands power;
  unsetenv("PMK_DRY_RUN");
  Sleeper job("30");
  {
    Terminal terminal({"--after", job.pid(), "lock", "5"});
    const std::string shown = terminal.read_until("arms nothing", 10s);
    ASSERT_NE(shown.find("waiting for process"), std::string::npos) << shown;
    terminal.type(GetParam().keys);
    const std::string screen = terminal.read_until("nothing armed", 10s);
    EXPECT_NE(screen.find("cancelled while waiting for process " + job.pid() +
                          " (sleep); nothing armed"),
              std::string::npos)
        << screen;
    EXPECT_EQ(terminal.exit_code(5s), 130);
  }
  job.end();
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(power.log(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Keys, CancelWhileWaiting, cancel_keys);

// The status documents that pmkctl shows once `done` holds for them.
std::vector<int> documents_once(Terminal &terminal,
                                const std::function<bool(const std::vector<int> &)> &done) {
  return remaining_values(terminal.read_until(
      [&](const std::string &screen) { return done(remaining_values(screen)); }, 10s));
}

TEST_F(Pmkctl, PlusAndMinusArmAgainWithFiveMinutesMoreOrLess) {
  Terminal terminal({"--json", "lock", "600"});
  std::vector<int> seen = documents_once(terminal, [](const auto &v) { return !v.empty(); });
  ASSERT_EQ(seen, std::vector<int>{600});

  terminal.type("+");
  seen = documents_once(terminal, [](const auto &v) { return v.back() > 600; });
  // 600 less the moments it took to press the key, and 300 more.
  EXPECT_GE(seen.back(), 890);
  EXPECT_LE(seen.back(), 900);

  terminal.type("-");
  terminal.type("-");
  seen = documents_once(terminal, [](const auto &v) { return v.back() < 400; });
  EXPECT_GE(seen.back(), 285);
  EXPECT_LE(seen.back(), 300);

  // Never below 5 seconds left, and a - with 5 or less left adds nothing.
  terminal.type("-");
  seen = documents_once(terminal, [](const auto &v) { return v.back() < 100; });
  EXPECT_EQ(seen.back(), 5);
  terminal.type("-");
  seen = documents_once(terminal, [](const auto &v) { return v.back() == 0; });
  EXPECT_EQ(terminal.exit_code(5s), 0);
  const auto five = std::find(seen.begin(), seen.end(), 5);
  ASSERT_NE(five, seen.end());
  EXPECT_TRUE(std::is_sorted(five, seen.end(), std::greater<int>()))
      << ::testing::PrintToString(seen);
}

TEST_F(Pmkctl, PlusNeverGoesPastTheLibrarysMaximum) {
  Terminal terminal({"--json", "lock", "86300"});
  ASSERT_EQ(documents_once(terminal, [](const auto &v) { return !v.empty(); }),
            std::vector<int>{86300});
  terminal.type("+");
  std::vector<int> seen = documents_once(terminal, [](const auto &v) { return v.back() > 86300; });
  EXPECT_GE(seen.back(), 86399);  // armed for 86400, read back a moment later
  terminal.type("+");
  std::this_thread::sleep_for(500ms);
  terminal.type("q");
  terminal.read_until("cancelled", 10s);
  seen = remaining_values(terminal.read_until("cancelled", 10s));
  EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 86400);
  EXPECT_EQ(terminal.exit_code(5s), 130);
}

TEST_F(Pmkctl, TheRedrawnLineShowsTheNewTimeAtOnce) {
  Terminal terminal({"restart", "600"}, clock_at("UTC0", december));
  ASSERT_NE(terminal.read_until("left", 10s).find("restart at 22:28  ["), std::string::npos);
  terminal.type("+");
  // Armed again a moment later: due 22:33, give or take the second it took.
  const std::string screen = terminal.read_until("restart at 22:33", 5s);
  const std::size_t redrawn = screen.find("restart at 22:33");
  ASSERT_NE(redrawn, std::string::npos) << screen;
  EXPECT_TRUE(screen.find("0:15:00 left", redrawn) != std::string::npos ||
              screen.find("0:14:59 left", redrawn) != std::string::npos)
      << screen.substr(redrawn);
  terminal.type("q");
  EXPECT_EQ(terminal.exit_code(5s), 130);
}

TEST_F(Pmkctl, HelpNamesTheFormsTheOptionsAndTheKeys) {
  const Output result = run_piped({"--help"});
  EXPECT_EQ(result.code, 0);
  for (const char *text : {"ACTION WHEN", "+10", "minutes", "no sign, no leading zero",
                           "there is no \"now\"", "1h30m", "23:30", "--after PID", "--detach",
                           "--json", "--cpu-below PCT", "--net-below RATE", "--disk-below RATE",
                           "--quiet-for DURATION", "--idle DURATION", "--any", "2MiB/s",
                           "  +  ", "  -  ", "q, Ctrl+C", "pmkctl status [--json]", "pmkctl abort"})
    EXPECT_NE(result.out.find(text), std::string::npos) << text;
  EXPECT_EQ(result.out.find("pkill"), std::string::npos);
}

struct Invocation {
  Args args;
  int code;
  std::string in_stdout;
  std::string in_stderr;
};

void PrintTo(const Invocation &c, std::ostream *os) {
  for (const std::string &a : c.args) *os << a << ' ';
}

class ExitStatus : public Pmkctl, public ::testing::WithParamInterface<Invocation> {};

TEST_P(ExitStatus, TellsWhatHappened) {
  const Invocation &c = GetParam();
  const Output result = run_piped(c.args);
  EXPECT_EQ(result.code, c.code);
  EXPECT_NE(result.out.find(c.in_stdout), std::string::npos) << result.out;
  EXPECT_NE(result.err.find(c.in_stderr), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    ::testing::Values(
        Invocation{{}, 2, "", "usage: pmkctl"},
        Invocation{{"nap", "60"}, 2, "", "pmkctl: invalid action: nap\n"},
        Invocation{{"Restart", "60"}, 2, "", "pmkctl: invalid action: Restart\n"},
        Invocation{{"restart", "4"}, 2, "", "pmkctl: in_seconds out of range (5..86400): 4\n"},
        Invocation{{"restart", "-1"}, 2, "", "WHEN must be whole seconds"},
        Invocation{{"restart", "now"}, 2, "", "WHEN cannot be 'now': the soonest is 5"},
        Invocation{{"restart", "99999999999"}, 2, "", "WHEN must be whole seconds"},
        Invocation{{"restart", "ten"}, 2, "", "WHEN must be whole seconds"},
        Invocation{{"restart", "60", "now"}, 2, "", "too many arguments"},
        Invocation{{"restart"}, 2, "", "expected ACTION WHEN"},
        Invocation{{"--bogus", "restart", "60"}, 2, "", "unknown option --bogus"},
        Invocation{{"--after"}, 2, "", "pmkctl: --after needs a process id\n"},
        Invocation{{"--after", "abc", "lock", "60"}, 2, "", "a positive whole number: abc\n"},
        Invocation{{"--after", "0", "lock", "60"}, 2, "", "a positive whole number: 0\n"},
        Invocation{{"--after=-3", "lock", "60"}, 2, "", "a positive whole number: -3\n"},
        // Refused before a wait that may be long, not at its end.
        Invocation{{"--after", "1", "nap", "60"}, 2, "",
                   "pmkctl: ACTION must be one of shutdown, restart, sleep, hibernate, lock, "
                   "not 'nap'\n"},
        Invocation{{"--after", "1", "lock", "4"}, 2, "",
                   "pmkctl: WHEN must come to 5 to 86400 seconds, not 4\n"},
        Invocation{{"--after", "1", "lock", "+0"}, 2, "",
                   "pmkctl: WHEN must come to 5 to 86400 seconds, not 0\n"},
        Invocation{{"--help"}, 0, "pmkctl abort", ""},
        Invocation{{"--version"}, 0, "pmkctl 0.1.0\n", ""},
        Invocation{{"abort"}, 0, "abort sent\n", ""},
        Invocation{{"--detach", "lock", "30"}, 0, R"("mechanism":"stub"})", ""}));

TEST(PmkctlArmed, SystemThatCannotArmExitsOne) {
  unsetenv("PMK_DRY_RUN");
  // A sanitizer runtime wants to be loaded first; here the fake must be.
  const Output result = run_piped({"restart", "60"}, {{"LD_PRELOAD", FAILING_POSIX_SPAWN_PATH},
                                                      {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.err, "pmkctl: posix_spawn helper failed (11)\n");
}

}  // namespace
