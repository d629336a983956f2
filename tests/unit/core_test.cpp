// The exported interface against the scripted backend: validation, what each
// outcome leaves behind, and the order of the calls into the backend.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "pmkclock.h"

namespace {

using Calls = std::vector<std::string>;

std::string status_text() {
  char *text = pmk_status();
  EXPECT_NE(text, nullptr);
  std::string copy = text != nullptr ? text : "";
  pmk_free_string(text);
  return copy;
}

const std::string nothing_pending =
    R"({"pending":0,"action":"","remaining_s":0,"platform":"windows","mechanism":"none"})";

struct Rejected {
  const char *action;
  int seconds;
  std::string message;
};

void PrintTo(const Rejected &c, std::ostream *os) {
  if (c.action != nullptr) {
    *os << '"' << c.action << '"';
  } else {
    *os << "null";
  }
  *os << " " << c.seconds;
}

class RejectedSchedule : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedSchedule, FailsWithItsMessageAndLeavesThePendingScheduleArmed) {
  const Rejected &c = GetParam();
  ASSERT_EQ(pmk_schedule("restart", 600), 1);
  const std::string before = status_text();
  fake_platform().calls.clear();

  EXPECT_EQ(pmk_schedule(c.action, c.seconds), 0);
  EXPECT_EQ(std::string(pmk_last_error()), c.message);
  // Only the word check may reach the backend; nothing is disarmed.
  for (const std::string &call : fake_platform().calls) EXPECT_EQ(call, "action_ok");
  EXPECT_EQ(status_text(), before);
}

INSTANTIATE_TEST_SUITE_P(
    ValidationOrderAndMessages, RejectedSchedule,
    ::testing::Values(
        Rejected{nullptr, 4, "action is NULL"},
        Rejected{"reboot", 4, "invalid action: reboot"},
        Rejected{"", 600, "invalid action: "},
        Rejected{"Restart", 600, "invalid action: Restart"},
        Rejected{"restart", 4, "in_seconds out of range (5..86400): 4"},
        Rejected{"restart", 86401, "in_seconds out of range (5..86400): 86401"},
        Rejected{"restart", 0, "in_seconds out of range (5..86400): 0"},
        Rejected{"restart", -1, "in_seconds out of range (5..86400): -1"},
        Rejected{"restart", INT_MIN, "in_seconds out of range (5..86400): -2147483648"}));

TEST(Schedule, AcceptsBothDelayBounds) {
  for (int seconds : {5, 86400}) {
    EXPECT_EQ(pmk_schedule("lock", seconds), 1) << seconds;
    EXPECT_EQ(fake_platform().scheduled_seconds, seconds);
    EXPECT_STREQ(pmk_last_error(), "");
  }
}

TEST(Schedule, LongRejectedWordIsCutToExactly511Characters) {
  const std::string word(600, 'x');
  EXPECT_EQ(pmk_schedule(word.c_str(), 600), 0);
  const std::string message = pmk_last_error();
  EXPECT_EQ(message.size(), 511u);
  EXPECT_EQ(message, "invalid action: " + word.substr(0, 495));
}

TEST(Schedule, DisarmsThenArmsThenReadsTheClock) {
  EXPECT_EQ(pmk_schedule("restart", 600), 1);
  EXPECT_EQ(fake_platform().calls, (Calls{"action_ok", "abort", "schedule", "now"}));
  EXPECT_EQ(fake_platform().scheduled_action, "restart");
  EXPECT_EQ(fake_platform().scheduled_seconds, 600);
  EXPECT_EQ(fake_platform().mechanism_size, 64u);
}

TEST(Schedule, DeadlineCountsFromTheClockReadAfterArming) {
  FakePlatform &fake = fake_platform();
  fake.now_ms = 1000;
  fake.schedule_advances_clock_ms = 4000;  // arming took four seconds
  ASSERT_EQ(pmk_schedule("restart", 600), 1);

  // Deadline 5000 + 600000: one millisecond before it one second is left.
  fake.now_ms = 604999;
  EXPECT_NE(status_text().find(R"("remaining_s":1,)"), std::string::npos);
  fake.now_ms = 605000;
  EXPECT_NE(status_text().find(R"("remaining_s":0,)"), std::string::npos);
}

TEST(Schedule, BackendThatNamesNoMechanismIsRecordedAsUnknown) {
  fake_platform().mechanism_word.reset();
  ASSERT_EQ(pmk_schedule("sleep", 60), 1);
  EXPECT_EQ(status_text(),
            R"({"pending":1,"action":"sleep","remaining_s":60,"platform":"windows","mechanism":"unknown"})");
}

TEST(Schedule, BackendFailureLeavesNothingPendingAndKeepsTheBackendsMessage) {
  ASSERT_EQ(pmk_schedule("restart", 600), 1);
  FakePlatform &fake = fake_platform();
  fake.schedule_result = -1;
  fake.schedule_error = "shutdown.exe schedule failed (exit 5)";
  fake.calls.clear();

  EXPECT_EQ(pmk_schedule("shutdown", 60), 0);
  EXPECT_EQ(fake.calls, (Calls{"action_ok", "abort", "schedule"}));
  EXPECT_STREQ(pmk_last_error(), "shutdown.exe schedule failed (exit 5)");
  EXPECT_EQ(status_text(), nothing_pending);
  // A successful status query leaves the schedule's message readable.
  EXPECT_STREQ(pmk_last_error(), "shutdown.exe schedule failed (exit 5)");
}

TEST(Schedule, MessageSetWhileDisarmingSurvivesASuccessfulSchedule) {
  fake_platform().abort_error = "CreateProcess failed (2)";
  EXPECT_EQ(pmk_schedule("restart", 600), 1);
  EXPECT_STREQ(pmk_last_error(), "CreateProcess failed (2)");
}

TEST(Schedule, SuccessEmptiesAnEarlierMessage) {
  EXPECT_EQ(pmk_schedule("nap", 600), 0);
  EXPECT_EQ(pmk_schedule("restart", 600), 1);
  EXPECT_STREQ(pmk_last_error(), "");
}

TEST(Abort, DisarmsEvenWithNothingPendingAndAlwaysSucceeds) {
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(fake_platform().calls, (Calls{"abort"}));
  EXPECT_EQ(status_text(), nothing_pending);
}

TEST(Abort, ForgetsThePendingSchedule) {
  ASSERT_EQ(pmk_schedule("hibernate", 120), 1);
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_EQ(status_text(), nothing_pending);
}

TEST(Abort, EmptiesTheErrorTextUnlessDisarmingSetsOne) {
  EXPECT_EQ(pmk_schedule(nullptr, 600), 0);
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_STREQ(pmk_last_error(), "");

  fake_platform().abort_error = "CreateProcess failed (5)";
  EXPECT_EQ(pmk_abort(), 1);
  EXPECT_STREQ(pmk_last_error(), "CreateProcess failed (5)");
}

TEST(LastError, IsAnEmptyTextBeforeAnyCall) {
  const char *text = pmk_last_error();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
}

}  // namespace
