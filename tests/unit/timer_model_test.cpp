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

TEST_P(ReadWhen, ReadsPmkctlsFormsAndRefusesInItsWords) {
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
                      When{"25:00", false, 0, "or a time of day HH:MM (23:30), not '25:00'"},
                      When{"10 min", false, 0, "WHEN must be whole seconds (600)"},
                      When{"0130", false, 0, "not '0130'"},
                      When{"now", false, 0, "WHEN cannot be 'now': the soonest is 5 (seconds)"},
                      When{"", false, 0, "not ''"}));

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
              "Lock in 0:10:00 (at 23:10), armed by process 4242", "", ""},
        Other{"logind_yours", logind_entry("restart", 1200, 1000, true),
              "Restart in 0:20:00 (at 23:20), at logind, yours", "", ""},
        Other{"logind_another_users", logind_entry("shutdown", 3600, 12345, false),
              "Shutdown in 1:00:00 (at 00:00 tomorrow), at logind, scheduled by uid 12345",
              "logind's shutdown is scheduled by uid 12345, not by you; left alone", ""},
        Other{"logind_owner_unknown", logind_entry("halt", 60, -1, false),
              "Halt in 0:01:00 (at 23:01), at logind, whose is not known",
              "logind has a halt scheduled, and whose it is cannot be told; left alone", ""}));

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
        AbortCase{{Kind::library, Kind::not_ended}, "cannot end lock, pid 4242: no such process"},
        AbortCase{{Kind::still_pending, Kind::cannot_look},
                  "cannot end lock, pid 4242: no such process"},
        AbortCase{{Kind::ended, Kind::cannot_look}, "no such process"},
        AbortCase{{Kind::not_cancelled}, "cannot end poweroff at logind: no such process"},
        AbortCase{{Kind::library, Kind::left_alone}, "logind's poweroff is not yours; left alone"}));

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
