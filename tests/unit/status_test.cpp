// The status document: its exact text in each state, the rounding of the
// seconds left, and what it leaves alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "fake_platform.h"
#include "pmkclock.h"

namespace {

std::string status_text() {
  char *text = pmk_status();
  EXPECT_NE(text, nullptr) << pmk_last_error();
  std::string copy = text != nullptr ? text : "";
  pmk_free_string(text);
  return copy;
}

const std::string nothing_pending =
    R"({"pending":0,"action":"","remaining_s":0,"platform":"windows","mechanism":"none"})";

TEST(Status, NothingPendingAtLoadAfterAbortAndAfterABackendFailure) {
  EXPECT_EQ(status_text(), nothing_pending);

  ASSERT_EQ(pmk_schedule("restart", 600), 1);
  ASSERT_EQ(pmk_abort(), 1);
  EXPECT_EQ(status_text(), nothing_pending);

  ASSERT_EQ(pmk_schedule("restart", 600), 1);
  fake_platform().schedule_result = -1;
  ASSERT_EQ(pmk_schedule("restart", 600), 0);
  EXPECT_EQ(status_text(), nothing_pending);
}

struct Document {
  const char *action;
  int seconds;
  const char *mechanism;
  std::uint64_t elapsed_ms;
  std::string expected;
};

void PrintTo(const Document &c, std::ostream *os) {
  *os << c.action << " " << c.seconds << "s after " << c.elapsed_ms << "ms";
}

class StatusDocument : public ::testing::TestWithParam<Document> {};

TEST_P(StatusDocument, IsExactlyTheCompactText) {
  const Document &c = GetParam();
  FakePlatform &fake = fake_platform();
  fake.mechanism_word = c.mechanism;
  fake.now_ms = 50000;
  ASSERT_EQ(pmk_schedule(c.action, c.seconds), 1);
  fake.now_ms += c.elapsed_ms;
  EXPECT_EQ(status_text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, StatusDocument,
    ::testing::Values(
        Document{"restart", 600, "shutdown.exe", 0,
                 R"({"pending":1,"action":"restart","remaining_s":600,"platform":"windows","mechanism":"shutdown.exe"})"},
        Document{"restart", 600, "shutdown.exe", 1000,
                 R"({"pending":1,"action":"restart","remaining_s":599,"platform":"windows","mechanism":"shutdown.exe"})"},
        Document{"hibernate", 60, "stub", 18000,
                 R"({"pending":1,"action":"hibernate","remaining_s":42,"platform":"windows","mechanism":"stub"})"},
        // Past the deadline the schedule still reads as pending, with 0 left.
        Document{"lock", 5, "helper", 3600000,
                 R"({"pending":1,"action":"lock","remaining_s":0,"platform":"windows","mechanism":"helper"})"}));

struct Rounding {
  std::int64_t left_ms;
  int expected_s;
};

void PrintTo(const Rounding &c, std::ostream *os) { *os << c.left_ms << "ms left"; }

class RemainingSeconds : public ::testing::TestWithParam<Rounding> {};

TEST_P(RemainingSeconds, RoundUpToWholeSeconds) {
  const Rounding &c = GetParam();
  FakePlatform &fake = fake_platform();
  fake.now_ms = 1000000;
  ASSERT_EQ(pmk_schedule("restart", 600), 1);  // deadline 1600000
  fake.now_ms = static_cast<std::uint64_t>(1600000 - c.left_ms);
  EXPECT_NE(status_text().find("\"remaining_s\":" + std::to_string(c.expected_s) + ","),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ByMillisecondsLeft, RemainingSeconds,
                         ::testing::Values(Rounding{600000, 600}, Rounding{599001, 600},
                                           Rounding{599000, 599}, Rounding{1001, 2},
                                           Rounding{1000, 1}, Rounding{1, 1}, Rounding{0, 0},
                                           Rounding{-1, 0}, Rounding{-86400000, 0}));

TEST(Status, ReadsTheClockOnlyWhileSomethingIsPending) {
  fake_platform().calls.clear();
  status_text();
  EXPECT_TRUE(fake_platform().calls.empty());
}

TEST(Status, LeavesOutThePlatformWhenTheBackendNamesNone) {
  fake_platform().platform_name = nullptr;
  EXPECT_EQ(status_text(), R"({"pending":0,"action":"","remaining_s":0,"mechanism":"none"})");
}

TEST(Status, FailedValidationLeavesTheEarlierScheduleDescribed) {
  ASSERT_EQ(pmk_schedule("sleep", 300), 1);
  const std::string before = status_text();
  ASSERT_EQ(pmk_schedule("sleep", 3), 0);
  EXPECT_EQ(status_text(), before);
}

TEST(Status, LeavesTheErrorTextOfAnEarlierFailure) {
  ASSERT_EQ(pmk_schedule("nap", 600), 0);
  status_text();
  EXPECT_STREQ(pmk_last_error(), "invalid action: nap");
}

TEST(Status, EachCallReturnsATextOfItsOwn) {
  char *first = pmk_status();
  char *second = pmk_status();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_STREQ(first, second);
  pmk_free_string(first);
  pmk_free_string(second);
  pmk_free_string(nullptr);  // ignored
}

}  // namespace
