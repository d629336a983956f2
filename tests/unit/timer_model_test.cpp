// pmktimer's decisions without a window: WHEN, +/- 5 min, the countdown
// line, the warnings and what another process armed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "timer_model.h"

namespace {

using namespace pmktimer;

// 2026-12-18 23:00:00 UTC.
constexpr std::time_t eleven_pm = 1797634800;

class TimerModel : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    _putenv_s("TZ", "UTC");
    _tzset();
#else
    setenv("TZ", "UTC", 1);
    tzset();
#endif
  }
};

struct When {
  const char *typed;
  bool ok;
  int seconds;
  const char *refusal_has;
};

class ReadWhen : public TimerModel, public ::testing::WithParamInterface<When> {};

TEST_P(ReadWhen, ReadsPmkctlsFormsAndRefusesInPlainWords) {
  const When &c = GetParam();
  const when_reading r = read_when(c.typed, eleven_pm);
  EXPECT_EQ(r.ok, c.ok) << r.refusal;
  if (c.ok) {
    EXPECT_EQ(r.seconds, c.seconds);
    EXPECT_EQ(r.refusal, "");
  } else {
    EXPECT_NE(r.refusal.find(c.refusal_has), std::string::npos) << r.refusal;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ReadWhen,
    ::testing::Values(When{"600", true, 600, ""}, When{"+10", true, 600, ""},
                      When{"1h30m", true, 5400, ""}, When{"90s", true, 90, ""},
                      When{"23:30", true, 1800, ""}, When{"22:59", true, 86340, ""},
                      When{"25:00", false, 0,
                           "Type a delay such as 30m or 1h30m, or a time such as 23:30, not "
                           "'25:00'."},
                      When{"10 min", false, 0, "Type a delay such as 30m or 1h30m"},
                      When{"0130", false, 0, "not '0130'."},
                      When{"now", false, 0, "not 'now'."},
                      When{"", false, 0, "not ''."},
                      When{"4", false, 0, "Type a delay of at least 5 seconds, not '4'."},
                      When{"25h", false, 0, "Type a delay of at most 24 hours, not '25h'."},
                      When{"5", true, 5, ""}, When{"24h", true, 86400, ""}));

TEST_F(TimerModel, RefusalsNeverSpeakPmkctlsGrammar) {
  for (const char *typed : {"25:00", "now", "4", "x"}) {
    const when_reading r = read_when(typed, eleven_pm);
    EXPECT_EQ(r.refusal.find("WHEN"), std::string::npos) << r.refusal;
    EXPECT_EQ(r.refusal.find("in_seconds"), std::string::npos) << r.refusal;
  }
}

TEST_F(TimerModel, EachPresetIsAWhenOfItsLabel) {
  const int expected[] = {900, 1800, 3600, 7200};
  ASSERT_EQ(std::size(presets), std::size(expected));
  for (std::size_t i = 0; i < std::size(presets); ++i) {
    const when_reading r = read_when(presets[i].when, eleven_pm);
    EXPECT_TRUE(r.ok) << presets[i].label;
    EXPECT_EQ(r.seconds, expected[i]) << presets[i].label;
  }
}

struct Step {
  int remaining_s;
  int delta_s;
  int delay_s;
};

class AdjustedDelay : public ::testing::TestWithParam<Step> {};

TEST_P(AdjustedDelay, StaysInTheLibrarysRangeAndNeverAddsForAMinus) {
  const Step &c = GetParam();
  EXPECT_EQ(adjusted_delay(c.remaining_s, c.delta_s), c.delay_s);
}

INSTANTIATE_TEST_SUITE_P(Steps, AdjustedDelay,
                         ::testing::Values(Step{600, step_s, 900}, Step{600, -step_s, 300},
                                           Step{200, -step_s, 5}, Step{5, -step_s, 5},
                                           Step{3, -step_s, 3}, Step{86300, step_s, 86400},
                                           Step{86400, step_s, 86400}));

TEST_F(TimerModel, CountsDownFromTheLibrarysRemainingSecondsToWasDue) {
  timer_state state;
  EXPECT_EQ(countdown_line(state, eleven_pm), "Nothing pending");
  armed(state, "restart", 1800, eleven_pm);
  EXPECT_TRUE(is_pending(state));
  EXPECT_EQ(countdown_line(state, eleven_pm), "Restart in 0:30:00 (at 23:30)");
  EXPECT_DOUBLE_EQ(progress(state), 0.0);
  read_remaining(state, true, 1799);
  EXPECT_EQ(countdown_line(state, eleven_pm + 1), "Restart in 0:29:59 (at 23:30)");
  read_remaining(state, true, 900);
  EXPECT_DOUBLE_EQ(progress(state), 0.5);
  read_remaining(state, true, 0);
  EXPECT_FALSE(is_pending(state));
  EXPECT_EQ(countdown_line(state, eleven_pm + 1800), "Restart was due at 23:30");
  EXPECT_DOUBLE_EQ(progress(state), 0.0);
}

TEST_F(TimerModel, AnActionNoLongerPendingIsForgottenWithoutWasDue) {
  timer_state state;
  armed(state, "lock", 60, eleven_pm);
  read_remaining(state, false, 0);
  EXPECT_FALSE(is_pending(state));
  EXPECT_EQ(countdown_line(state, eleven_pm), "Nothing pending");
}

TEST_F(TimerModel, ADueTimeTomorrowOrWithSecondsSaysSo) {
  timer_state state;
  armed(state, "shutdown", 3600 + 17, eleven_pm);
  EXPECT_EQ(countdown_line(state, eleven_pm), "Shutdown in 1:00:17 (at 00:00:17 tomorrow)");
}

TEST_F(TimerModel, ADryRunSaysNothingIsArmed) {
  timer_state state;
  state.dry_run = true;
  armed(state, "sleep", 300, eleven_pm);
  EXPECT_EQ(countdown_line(state, eleven_pm), "Sleep in 0:05:00 (at 23:05), dry run: nothing armed");
}

pmk::tools::pending_entry helper_entry(long pid, const char *action, int remaining_s) {
  return {pid, action, remaining_s};
}

pmk::tools::pending_entry logind_entry(const char *action, int remaining_s, long uid, bool yours) {
  return {0, action, remaining_s, "logind", uid, yours};
}

struct Other {
  const char *name;
  pmk::tools::pending_entry entry;
  const char *line;
  const char *refusal;       // for a user who is not root
  const char *root_refusal;  // for root
};

void PrintTo(const Other &c, std::ostream *os) { *os << c.name; }

class OtherProcesses : public TimerModel, public ::testing::WithParamInterface<Other> {};

TEST_P(OtherProcesses, AreShownWithWhoseTheyAreAndCancelledOnlyWherePmkctlMay) {
  const Other &c = GetParam();
  timer_state state;
  ASSERT_TRUE(adopt_other(state, {c.entry, helper_entry(99, "sleep", 7000)}, eleven_pm));
  EXPECT_EQ(countdown_line(state, eleven_pm), c.line);
  EXPECT_EQ(cancel_refusal(state, false), c.refusal);
  EXPECT_EQ(cancel_refusal(state, true), c.root_refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, OtherProcesses,
    ::testing::Values(
        Other{"helper", helper_entry(4242, "lock", 600),
              "Lock in 0:10:00 (at 23:10), set by another program (process 4242)", "", ""},
        Other{"logind_yours", logind_entry("restart", 1200, 1000, true),
              "Restart in 0:20:00 (at 23:20), set by you", "", ""},
        Other{"logind_another_users", logind_entry("shutdown", 3600, 12345, false),
              "Shutdown in 1:00:00 (at 00:00 tomorrow), another user's shutdown (uid 12345)",
              "This shutdown is another user's (uid 12345): only they or an administrator can "
              "cancel it, so it was left alone.",
              ""},
        Other{"logind_owner_unknown", logind_entry("halt", 60, -1, false),
              "Halt in 0:01:00 (at 23:01), set by a user the system does not name",
              "Whose this halt is cannot be told, so it was left alone; an administrator can "
              "cancel it.",
              ""}));

TEST_F(TimerModel, OwnActionIsNeverRefusedACancel) {
  timer_state state;
  armed(state, "restart", 600, eleven_pm);
  EXPECT_EQ(cancel_refusal(state, false), "");
}

// Both windows word an abort's trouble alike: the first step that left
// something behind wins over the library's leftover text, which is said
// only when nothing else went wrong.
struct AbortCase {
  std::vector<pmk::tools::abort_step::kind> steps;
  std::string trouble;
};
class AbortTrouble : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AbortTrouble, NamesWhatWasLeftBehindBeforeTheLibrarysText) {
  using kind = pmk::tools::abort_step::kind;
  pmk::tools::abort_report report;
  pmk::tools::pending_entry helper;
  helper.action = "lock";
  helper.pid = 4242;
  pmk::tools::pending_entry at_logind;
  at_logind.action = "poweroff";
  for (kind what : GetParam().steps) {
    const bool logind = what == kind::left_alone || what == kind::not_cancelled ||
                        what == kind::cancelled || what == kind::would_cancel;
    const char *why = what == kind::library ? "CreateProcess failed (2)" : "no such process";
    report.add(what, logind ? at_logind : helper, why);
  }
  EXPECT_EQ(abort_trouble(report), GetParam().trouble);
}

using Kind = pmk::tools::abort_step::kind;
INSTANTIATE_TEST_SUITE_P(
    Steps, AbortTrouble,
    ::testing::Values(
        AbortCase{{}, ""}, AbortCase{{Kind::ended, Kind::cancelled}, ""},
        AbortCase{{Kind::would_end, Kind::would_cancel}, ""},
        AbortCase{{Kind::library}, "CreateProcess failed (2)"},
        AbortCase{{Kind::library, Kind::not_ended},
                  "The lock of process 4242 could not be cancelled: no such process"},
        AbortCase{{Kind::still_pending, Kind::cannot_look},
                  "The lock of process 4242 could not be cancelled: no such process"},
        AbortCase{{Kind::ended, Kind::cannot_look}, "no such process"},
        AbortCase{{Kind::not_cancelled},
                  "The system's poweroff could not be cancelled: no such process"},
        AbortCase{{Kind::library, Kind::left_alone},
                  "This poweroff is another user's, so it was left alone."}));

TEST_F(TimerModel, NothingArmedElsewhereAdoptsNothing) {
  timer_state state;
  EXPECT_FALSE(adopt_other(state, {}, eleven_pm));
  EXPECT_FALSE(is_pending(state));
}

TEST_F(TimerModel, AnotherProcesssActionIsFollowedUntilItIsGone) {
  timer_state state;
  ASSERT_TRUE(adopt_other(state, {helper_entry(4242, "lock", 600)}, eleven_pm));
  read_other(state, {helper_entry(77, "lock", 500), helper_entry(4242, "lock", 590)});
  EXPECT_EQ(state.pending.remaining_s, 590);
  read_other(state, {helper_entry(77, "lock", 500)});
  EXPECT_FALSE(is_pending(state));

  ASSERT_TRUE(adopt_other(state, {logind_entry("shutdown", 3600, 12345, false)}, eleven_pm));
  read_other(state, {logind_entry("shutdown", 3500, 12345, false)});
  EXPECT_EQ(state.pending.remaining_s, 3500);
  read_other(state, {helper_entry(77, "lock", 500)});
  EXPECT_FALSE(is_pending(state));
}

struct Warnings {
  const char *name;
  int armed_s;
  int warn_s;
  std::vector<std::pair<int, warning>> readings;  // remaining, the warning then due
};

void PrintTo(const Warnings &c, std::ostream *os) { *os << c.name; }

class WarningsDue : public TimerModel, public ::testing::WithParamInterface<Warnings> {};

TEST_P(WarningsDue, ComeOnceEachAndNotWhenTheirMomentPassedBeforeArming) {
  const Warnings &c = GetParam();
  timer_state state;
  state.warn.warn_s = c.warn_s;
  armed(state, "restart", c.armed_s, eleven_pm);
  for (const auto &[remaining, expected] : c.readings) {
    read_remaining(state, true, remaining);
    EXPECT_EQ(warning_due(state), expected) << "at " << remaining << " s";
  }
}

constexpr warning none = warning::none;
constexpr warning first = warning::first;
constexpr warning last = warning::last;

INSTANTIATE_TEST_SUITE_P(
    Moments, WarningsDue,
    ::testing::Values(
        Warnings{"ten_minutes", 600, 300,
                 {{600, none}, {301, none}, {300, first}, {299, none}, {61, none}, {60, last},
                  {59, none}, {1, none}}},
        Warnings{"late_reading", 600, 300, {{250, first}, {250, none}, {30, last}}},
        Warnings{"two_minutes", 120, 300, {{120, none}, {61, none}, {60, last}, {1, none}}},
        Warnings{"thirty_seconds", 30, 300, {{30, none}, {10, none}, {1, none}}},
        Warnings{"warn_after_last", 600, 30, {{300, none}, {60, last}, {30, first}, {29, none}}},
        Warnings{"due", 600, 300, {{0, none}}}));

TEST_F(TimerModel, AWarningSaysWhatAndHowSoon) {
  timer_state state;
  armed(state, "restart", 600, eleven_pm);
  read_remaining(state, true, 300);
  EXPECT_EQ(warning_text(state), "Restart in 0:05:00");
}

TEST_F(TimerModel, ArmingAnewWithThePendingActionsOwnWordKeepsIt) {
  timer_state state;
  armed(state, "restart", 600, eleven_pm);
  armed(state, state.pending.action, 900, eleven_pm);
  EXPECT_EQ(countdown_line(state, eleven_pm), "Restart in 0:15:00 (at 23:15)");
}

TEST_F(TimerModel, ArmingAnewForgetsTheWarningsGiven) {
  timer_state state;
  armed(state, "restart", 600, eleven_pm);
  read_remaining(state, true, 300);
  EXPECT_EQ(warning_due(state), warning::first);
  armed(state, "restart", 600, eleven_pm);  // +5 min
  read_remaining(state, true, 300);
  EXPECT_EQ(warning_due(state), warning::first);
}

}  // namespace

// ------------------------------------------------------------ what to wait for

namespace waits {

using pmk::tools::condition_kind;

TEST_F(TimerModel, EachWaitPresetIsAFormThatReads) {
  const struct {
    wait_for choice;
    condition_kind kind;
    double below;
    int needed_s;
  } expected[] = {
      {wait_for::quiet, condition_kind::net, 50000, 180},
      {wait_for::quiet, condition_kind::cpu, 10, 300},
      {wait_for::away, condition_kind::idle, 0, 1800},
  };
  ASSERT_EQ(std::size(wait_presets), std::size(expected));
  for (std::size_t i = 0; i < std::size(wait_presets); ++i) {
    const wait_form &form = wait_presets[i].form;
    EXPECT_EQ(form.choice, expected[i].choice) << wait_presets[i].label;
    const wait_reading r = read_wait_form(form);
    ASSERT_TRUE(r.ok) << wait_presets[i].label << ": " << r.refusal;
    for (const condition_kind kind : pmk::tools::condition_kinds) {
      const auto &bound = r.conditions[kind];
      EXPECT_EQ(bound.wanted, kind == expected[i].kind) << wait_presets[i].label;
      if (kind != expected[i].kind) continue;
      EXPECT_DOUBLE_EQ(bound.below, expected[i].below) << wait_presets[i].label;
      EXPECT_EQ(bound.needed_s, expected[i].needed_s) << wait_presets[i].label;
    }
    EXPECT_FALSE(r.conditions.any);
  }
}

struct Form {
  const char *name;
  wait_form form;
  const char *refusal;  // empty: it reads
};

void PrintTo(const Form &c, std::ostream *os) { *os << c.name; }

wait_form quiet(bool cpu, bool net, bool disk, const char *cpu_below, const char *net_below,
                const char *disk_below, const char *quiet_for) {
  wait_form f;
  f.choice = wait_for::quiet;
  f.cpu = cpu;
  f.net = net;
  f.disk = disk;
  f.cpu_below = cpu_below;
  f.net_below = net_below;
  f.disk_below = disk_below;
  f.quiet_for = quiet_for;
  return f;
}

wait_form away(const char *away_for) {
  wait_form f;
  f.choice = wait_for::away;
  f.away_for = away_for;
  return f;
}

class WaitForms : public TimerModel, public ::testing::WithParamInterface<Form> {};

TEST_P(WaitForms, ReadOrAreRefusedInPlainWordsQuotingWhatWasTyped) {
  const Form &c = GetParam();
  const wait_reading r = read_wait_form(c.form);
  EXPECT_EQ(r.ok, c.refusal[0] == '\0') << r.refusal;
  EXPECT_EQ(r.refusal, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, WaitForms,
    ::testing::Values(
        Form{"all_three", quiet(true, true, true, "5", "2MiB/s", "1M", "90s"), ""},
        Form{"none_ticked", quiet(false, false, false, "10%", "50K", "1M", "5m"),
             "Tick at least one of CPU, network and disk to wait for."},
        Form{"cpu_over_99", quiet(true, false, false, "100%", "50K", "1M", "5m"),
             "Type the CPU bound as a percent from 1 to 99, such as 10%, not '100%'."},
        Form{"cpu_zero", quiet(true, false, false, "0", "50K", "1M", "5m"),
             "Type the CPU bound as a percent from 1 to 99, such as 10%, not '0'."},
        Form{"net_unit", quiet(false, true, false, "10%", "50 parsecs", "1M", "5m"),
             "Type the network bound as a rate such as 50KB/s or 2MiB/s, not '50 parsecs'."},
        Form{"disk_empty", quiet(false, false, true, "10%", "50K", "", "5m"),
             "Type the disk bound as a rate such as 1MB/s or 20MiB/s, not ''."},
        Form{"unticked_field_not_read", quiet(true, false, false, "10%", "nonsense", "x", "5m"),
             ""},
        Form{"quiet_too_short", quiet(true, false, false, "10%", "50K", "1M", "4"),
             "Type the quiet time as 5 seconds up to 24 hours, such as 3m or 1h, not '4'."},
        Form{"quiet_a_time_of_day", quiet(true, false, false, "10%", "50K", "1M", "23:30"),
             "Type the quiet time as 5 seconds up to 24 hours, such as 3m or 1h, not '23:30'."},
        Form{"away", away("1h30m"), ""},
        Form{"away_too_long", away("25h"),
             "Type the away time as 5 seconds up to 24 hours, such as 30m or 1h, not '25h'."}));

struct Program {
  const char *typed;
  long pid;  // 0: refused
  const char *refusal;
};

class ReadProgram : public TimerModel, public ::testing::WithParamInterface<Program> {};

TEST_P(ReadProgram, FindsOneRunningProgramByIdItemOrName) {
  const std::vector<running_program> running = {
      {100, "bash"}, {4242, "firefox"}, {77, "pmktimer"}, {501, "render"}, {502, "render"}};
  const Program &c = GetParam();
  const program_reading r = read_program(c.typed, running, 77);
  EXPECT_EQ(r.ok, c.pid != 0) << r.refusal;
  EXPECT_EQ(r.program.pid, c.pid);
  EXPECT_EQ(r.refusal, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Typed, ReadProgram,
    ::testing::Values(
        Program{"4242", 4242, ""}, Program{"firefox", 4242, ""},
        Program{"  firefox ", 4242, ""}, Program{"render (502)", 502, ""},
        Program{"", 0, "Type a program's name or process id, or choose one from the list."},
        Program{"9999", 0, "No program with process id 9999 is running."},
        Program{"thunderbird", 0, "No running program is called 'thunderbird'."},
        Program{"render", 0,
                "Several running programs are called 'render'; choose one from the list."},
        Program{"77", 0, "That is pmktimer itself; choose another program."}));

TEST_F(TimerModel, ProgramItemsReadBack) {
  const running_program p{4242, "firefox"};
  EXPECT_EQ(program_item(p), "firefox (4242)");
  const program_reading r = read_program(program_item(p), {p}, 1);
  EXPECT_TRUE(r.ok) << r.refusal;
  EXPECT_EQ(r.program.name, "firefox");
}

TEST_F(TimerModel, AWaitSaysWhatItWaitsForAndWhatFollowsAndArmsNothing) {
  pmk::tools::when_spec in_2m;
  in_2m.seconds = 120;
  pmk::tools::when_spec at_2330;
  at_2330.time_of_day = true;
  at_2330.hour = 23;
  at_2330.minute = 30;
  const struct {
    wait_for choice;
    pmk::tools::when_spec when;
    running_program program;
    const char *line;
  } cases[] = {
      {wait_for::quiet, in_2m, {}, "Waiting for the computer to be quiet, then shutdown in 0:02:00"},
      {wait_for::quiet, at_2330, {}, "Waiting for the computer to be quiet, then shutdown at 23:30"},
      {wait_for::away, in_2m, {}, "Waiting for you to be away, then shutdown in 0:02:00"},
      {wait_for::program, in_2m, {4242, "render"}, "Waiting for render to end, then shutdown in 0:02:00"},
  };
  for (const auto &c : cases) {
    timer_state state;
    begin_wait(state, c.choice, "shutdown", c.when, c.program);
    EXPECT_TRUE(is_waiting(state));
    EXPECT_FALSE(is_pending(state));
    EXPECT_EQ(countdown_line(state, eleven_pm), c.line);
    EXPECT_EQ(warning_due(state), warning::none);
    end_wait(state);
    EXPECT_FALSE(is_waiting(state));
    EXPECT_EQ(countdown_line(state, eleven_pm), "Nothing pending");
    EXPECT_EQ(readings_text(state), "");
  }
  timer_state state;
  begin_wait(state, wait_for::program, "lock", in_2m, {4242, "render"});
  EXPECT_EQ(readings_text(state), "render (process 4242) is still running.");
}

pmk::tools::condition_sample cpu_sample(std::int64_t at_ms, std::uint64_t busy,
                                        std::uint64_t total) {
  pmk::tools::condition_sample s;
  s.monotonic_ms = at_ms;
  s.cpu_read = true;
  s.cpu_busy = busy;
  s.cpu_total = total;
  return s;
}

TEST_F(TimerModel, TheReadingsShowEachConditionAndHowLongItHasHeld) {
  wait_form form = quiet(true, true, false, "10%", "50KB/s", "1M", "5s");
  const wait_reading r = read_wait_form(form);
  ASSERT_TRUE(r.ok) << r.refusal;
  pmk::tools::condition_watch watch(r.conditions);
  timer_state state;
  pmk::tools::when_spec when;
  when.seconds = 60;
  begin_wait(state, wait_for::quiet, "lock", when);

  // The first sample gives no rate yet.
  pmk::tools::condition_sample first = cpu_sample(0, 0, 0);
  first.net_read = true;
  first.net = {{"eth0", 0}};
  watch.take(first);
  read_watch(state, watch);
  ASSERT_EQ(state.wait.lines.size(), 2u);
  EXPECT_NE(state.wait.lines[0].find("CPU use being measured; below 10% for 0:00 of 0:05"),
            std::string::npos)
      << state.wait.lines[0];
  EXPECT_NE(state.wait.lines[1].find("Network being measured"), std::string::npos)
      << state.wait.lines[1];

  // Busy at 50 %, then quiet at 2 % with no traffic.
  pmk::tools::condition_sample busy = cpu_sample(1000, 500, 1000);
  busy.net_read = true;
  busy.net = {{"eth0", 1000000}};
  watch.take(busy);
  read_watch(state, watch);
  EXPECT_NE(state.wait.lines[0].find("CPU use 50%; below 10% for 0:00 of 0:05"), std::string::npos)
      << state.wait.lines[0];
  EXPECT_NE(state.wait.lines[1].find("Network 1"), std::string::npos) << state.wait.lines[1];
  EXPECT_FALSE(watch.over());
  std::uint64_t cpu_busy = 500;
  for (int second = 2; second <= 8 && !watch.over(); ++second) {
    cpu_busy += 20;
    pmk::tools::condition_sample calm =
        cpu_sample(second * 1000, cpu_busy, static_cast<std::uint64_t>(second) * 1000);
    calm.net_read = true;
    calm.net = {{"eth0", 1000000}};
    watch.take(calm);
    read_watch(state, watch);
  }
  EXPECT_TRUE(watch.over());
  EXPECT_NE(readings_text(state).find("CPU use 2%; below 10% for 0:05 of 0:05"), std::string::npos)
      << readings_text(state);
  EXPECT_NE(readings_text(state).find('\n'), std::string::npos);
}

TEST_F(TimerModel, AnIdleWaitCountsTheTimeWithoutInput) {
  const wait_reading r = read_wait_form(away("30m"));
  ASSERT_TRUE(r.ok) << r.refusal;
  pmk::tools::condition_watch watch(r.conditions);
  timer_state state;
  begin_wait(state, wait_for::away, "lock", {});
  pmk::tools::condition_sample s;
  s.monotonic_ms = 0;
  s.idle_read = true;
  s.idle_ms = 192000;
  watch.take(s);
  read_watch(state, watch);
  ASSERT_EQ(state.wait.lines.size(), 1u);
  EXPECT_EQ(state.wait.lines[0], "No input for 3:12 of 30:00");
}

TEST_F(TimerModel, AReadingThisMachineCannotGiveIsSaidPlainly) {
  EXPECT_EQ(unreadable_text(condition_kind::disk, "no disk counters"),
            "This computer cannot tell its disks' traffic (no disk counters), so it cannot wait "
            "for it.");
  EXPECT_EQ(unreadable_text(condition_kind::idle, "no X display"),
            "This computer cannot tell how long you have been away (no X display), so it cannot "
            "wait for that.");
}

}  // namespace waits
