// The windows' Repeat without a window: the entry each choice makes, its
// refusals, and the sentences the windows show.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "repeat_model.h"

namespace {

using namespace pmktimer;
using namespace pmk::tools;

struct Choice {
  repeat choice;
  unsigned chosen_days;
  const char *when;
  bool ok;
  unsigned days;            // when ok
  const char *name_or_why;  // the entry's name, or what the refusal says
};

class RepeatChoices : public ::testing::TestWithParam<Choice> {};

TEST_P(RepeatChoices, MakeTheEntryOfTheirDaysOrSayWhyNot) {
  const Choice &c = GetParam();
  const repeat_request request = read_repeat(c.choice, c.chosen_days, "lock", c.when, false);
  ASSERT_EQ(request.ok, c.ok) << request.refusal;
  if (c.ok) {
    EXPECT_EQ(request.entry.days, c.days);
    EXPECT_EQ(request.entry.name, c.name_or_why);
    EXPECT_EQ(request.entry.notice_s, default_notice_s);
    EXPECT_EQ(request.entry.action, "lock");
  } else {
    EXPECT_NE(request.refusal.find(c.name_or_why), std::string::npos) << request.refusal;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Repeat, RepeatChoices,
    ::testing::Values(
        Choice{repeat::daily, 0, "22:00", true, days_daily, "lock-2200-daily"},
        Choice{repeat::weekdays, day_sun, "7:05", true, days_weekdays, "lock-0705-weekdays"},
        Choice{repeat::weekends, 0, "09:30", true, days_weekends, "lock-0930-weekends"},
        Choice{repeat::chosen_days, day_mon | day_fri, "22:00", true, day_mon | day_fri,
               "lock-2200-mon-fri"},
        Choice{repeat::chosen_days, 0, "22:00", false, 0, "Choose at least one day"},
        Choice{repeat::daily, 0, "30m", false, 0,
               "With a repeat, WHEN must be a time of day such as 23:30, not '30m'."},
        Choice{repeat::daily, 0, "25:00", false, 0, "not '25:00'"}));

TEST(RepeatTexts, AreWholeSentences) {
  repeat_request request = read_repeat(repeat::daily, 0, "shutdown", "23:30", false);
  ASSERT_TRUE(request.ok);
  EXPECT_EQ(entry_made_text(request.entry),
            "Made the entry shutdown-2330-daily: shutdown at 23:30 (daily), armed 5m before.");
  request.entry.dry_run = true;
  EXPECT_EQ(entry_made_text(request.entry),
            "Made the entry shutdown-2330-daily: shutdown at 23:30 (daily), armed 5m before, "
            "as a dry run.");
  EXPECT_EQ(entry_removed_text("naps"), "Removed the entry naps.");
  EXPECT_EQ(entry_not_made_text("an entry named naps exists already"),
            "The entry could not be made: an entry named naps exists already.");
  EXPECT_TRUE(read_repeat(repeat::daily, 0, "shutdown", "23:30", true).entry.dry_run);
}

TEST(RepeatTexts, ListLinesShowTheNextTimeWhenTheSchedulerKnowsIt) {
#if defined(_WIN32)
  _putenv_s("TZ", "UTC");
  _tzset();
#else
  setenv("TZ", "UTC", 1);
  tzset();
#endif
  scheduled_entry item;
  item.entry = read_repeat(repeat::weekdays, 0, "lock", "22:00", false).entry;
  EXPECT_EQ(entry_line(item, 1797634800),
            "lock-2200-weekdays: lock at 22:00 (weekdays), armed 5m before");
  item.next_due = 1797634800 + 3600;  // 2026-12-19 00:00 UTC, the next day
  item.entry.dry_run = true;
  EXPECT_EQ(entry_line(item, 1797634800),
            "lock-2200-weekdays: lock at 22:00 (weekdays), armed 5m before, next 00:00 tomorrow, "
            "dry run");
}

}  // namespace
