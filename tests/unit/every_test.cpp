// Recurring entries without a system: the words read into an entry, the
// trigger time a notice before the action, and the texts handed to systemd
// and Task Scheduler.
#include <gtest/gtest.h>

#include <string>

#include "common/every.h"

namespace {

using namespace pmk::tools;

every_entry entry_of(const char *days, const char *time, const char *action,
                     const char *notice = nullptr, const char *name = nullptr) {
  every_entry entry;
  char why[320] = "";
  EXPECT_TRUE(read_every_words(days, time, action, notice, name, &entry, why, sizeof why)) << why;
  return entry;
}

struct Schedule {
  const char *days;  // null: left out
  const char *time;
  const char *notice;  // null: the default
  const char *on_calendar;
  const char *task_start;     // StartBoundary's time
  const char *task_schedule;  // the schedule element
};

class TriggerTimes : public ::testing::TestWithParam<Schedule> {};

TEST_P(TriggerTimes, OnCalendarAndCalendarTriggerFallANoticeBeforeTheAction) {
  const Schedule &c = GetParam();
  const every_entry entry = entry_of(c.days, c.time, "shutdown", c.notice);
  EXPECT_EQ(on_calendar_value(trigger_of(entry)), c.on_calendar);
  const std::string xml = task_xml(entry, "C:\\pmk\\pmkctl.exe", "2027-01-04");
  EXPECT_NE(xml.find(std::string("<StartBoundary>2027-01-04T") + c.task_start + "</StartBoundary>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(c.task_schedule), std::string::npos) << xml;
  const std::string timer = systemd_timer_unit(entry);
  EXPECT_NE(timer.find(std::string("\nOnCalendar=") + c.on_calendar + "\n"), std::string::npos)
      << timer;
}

constexpr const char *every_day = "<ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>";

INSTANTIATE_TEST_SUITE_P(
    Every, TriggerTimes,
    ::testing::Values(
        Schedule{nullptr, "23:30", nullptr, "*-*-* 23:25:00", "23:25:00", every_day},
        Schedule{"daily", "0:00", nullptr, "*-*-* 23:55:00", "23:55:00", every_day},
        Schedule{"weekdays", "22:00", "10m", "Mon,Tue,Wed,Thu,Fri *-*-* 21:50:00", "21:50:00",
                 "<DaysOfWeek><Monday /><Tuesday /><Wednesday /><Thursday /><Friday />"
                 "</DaysOfWeek><WeeksInterval>1</WeeksInterval>"},
        Schedule{"weekends", "04:00", "90s", "Sat,Sun *-*-* 03:58:30", "03:58:30",
                 "<DaysOfWeek><Saturday /><Sunday /></DaysOfWeek>"},
        // Across midnight: every day moves back one, Monday to Sunday.
        Schedule{"mon", "00:02", nullptr, "Sun *-*-* 23:57:00", "23:57:00",
                 "<DaysOfWeek><Sunday /></DaysOfWeek>"},
        Schedule{"mon,thu,sun", "00:01", "2m", "Wed,Sat,Sun *-*-* 23:59:00", "23:59:00",
                 "<DaysOfWeek><Wednesday /><Saturday /><Sunday /></DaysOfWeek>"},
        Schedule{"weekdays", "00:00", "24h", "Mon,Tue,Wed,Thu,Sun *-*-* 00:00:00", "00:00:00",
                 "<DaysOfWeek><Monday /><Tuesday /><Wednesday /><Thursday /><Sunday />"},
        Schedule{"sun", "12:00", "5s", "Sun *-*-* 11:59:55", "11:59:55",
                 "<DaysOfWeek><Sunday /></DaysOfWeek>"},
        Schedule{"fri,sat", "00:00", "5s", "Thu,Fri *-*-* 23:59:55", "23:59:55",
                 "<DaysOfWeek><Thursday /><Friday /></DaysOfWeek>"},
        // All seven days named one by one are daily.
        Schedule{"sun,sat,fri,thu,wed,tue,mon", "06:15", "15m", "*-*-* 06:00:00", "06:00:00",
                 every_day}));

struct Refusal {
  const char *days;
  const char *time;
  const char *action;
  const char *notice;
  const char *name;
  const char *why_has;
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, SayWhyAndLeaveTheEntryAsItWas) {
  const Refusal &c = GetParam();
  every_entry entry;
  entry.name = "untouched";
  char why[320] = "";
  EXPECT_FALSE(read_every_words(c.days, c.time, c.action, c.notice, c.name, &entry, why, sizeof why));
  EXPECT_NE(std::string(why).find(c.why_has), std::string::npos) << why;
  EXPECT_EQ(entry.name, "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Every, Refusals,
    ::testing::Values(
        Refusal{"daily", "24:00", "shutdown", nullptr, nullptr, "HH:MM on the local clock"},
        Refusal{"daily", "23:60", "shutdown", nullptr, nullptr, "not '23:60'"},
        Refusal{"daily", "2330", "shutdown", nullptr, nullptr, "HH:MM"},
        Refusal{"daily", "10m", "shutdown", nullptr, nullptr, "HH:MM"},
        Refusal{"daily", nullptr, "shutdown", nullptr, nullptr, "HH:MM"},
        Refusal{"everyday", "23:30", "shutdown", nullptr, nullptr, "DAYS must be daily"},
        Refusal{"Mon", "23:30", "shutdown", nullptr, nullptr, "not 'Mon'"},
        Refusal{"mon,", "23:30", "shutdown", nullptr, nullptr, "DAYS"},
        Refusal{"mon,mon", "23:30", "shutdown", nullptr, nullptr, "DAYS"},
        Refusal{"", "23:30", "shutdown", nullptr, nullptr, "DAYS"},
        Refusal{"mon tue", "23:30", "shutdown", nullptr, nullptr, "DAYS"},
        Refusal{"daily", "23:30", "reboot", nullptr, nullptr, "ACTION must be"},
        Refusal{"daily", "23:30", "shutdown", "4s", nullptr, "--notice must come to 5 seconds"},
        Refusal{"daily", "23:30", "shutdown", "24h1s", nullptr, "not '24h1s'"},
        Refusal{"daily", "23:30", "shutdown", "23:00", nullptr, "--notice"},
        Refusal{"daily", "23:30", "shutdown", "0", nullptr, "--notice"},
        Refusal{"daily", "23:30", "shutdown", nullptr, "all", "--name must be a plain word"},
        Refusal{"daily", "23:30", "shutdown", nullptr, "", "--name"},
        Refusal{"daily", "23:30", "shutdown", nullptr, "-x", "--name"},
        Refusal{"daily", "23:30", "shutdown", nullptr, "a b", "--name"},
        Refusal{"daily", "23:30", "shutdown", nullptr, "../x", "--name"},
        Refusal{"daily", "23:30", "shutdown", nullptr, "x;y", "--name"},
        Refusal{"daily", "23:30", "shutdown", nullptr, "nächtlich", "--name"},
        Refusal{"daily", "23:30", "shutdown", nullptr,
                "a234567890123456789012345678901234567890123456789012345678901234x", "--name"}));

TEST(EveryNames, AreMadeFromWhatTheEntryDoesUnlessGiven) {
  EXPECT_EQ(entry_of(nullptr, "23:30", "shutdown").name, "shutdown-2330-daily");
  EXPECT_EQ(entry_of("sun", "4:00", "restart").name, "restart-0400-sun");
  EXPECT_EQ(entry_of("wed,mon", "22:00", "lock").name, "lock-2200-mon-wed");
  EXPECT_EQ(entry_of("weekdays", "22:00", "lock").name, "lock-2200-weekdays");
  EXPECT_EQ(entry_of("weekdays", "22:00", "lock", nullptr, "School_nights-1").name,
            "School_nights-1");
  EXPECT_TRUE(name_is_plain_word(
      "a234567890123456789012345678901234567890123456789012345678901234"));
}

TEST(EveryNotice, IsShownAsADuration) {
  EXPECT_EQ(notice_text(300), "5m");
  EXPECT_EQ(notice_text(90), "1m30s");
  EXPECT_EQ(notice_text(5), "5s");
  EXPECT_EQ(notice_text(5400), "1h30m");
  EXPECT_EQ(notice_text(86400), "24h");
  EXPECT_EQ(entry_of(nullptr, "23:30", "shutdown").notice_s, 300);
  EXPECT_EQ(entry_of(nullptr, "23:30", "shutdown", "+10").notice_s, 600);
}

TEST(EveryDescriptor, ReadsBackWhatWasWritten) {
  every_entry written = entry_of("mon,sat", "07:05", "hibernate", "1h5m10s", "mornings");
  written.dry_run = true;
  for (const std::string &text : {systemd_timer_unit(written)}) {
    every_entry read;
    read.name = "mornings";
    ASSERT_TRUE(entry_from_timer_unit(text, &read)) << text;
    EXPECT_EQ(read.days, written.days);
    EXPECT_EQ(read.hour, 7);
    EXPECT_EQ(read.minute, 5);
    EXPECT_EQ(read.action, "hibernate");
    EXPECT_EQ(read.notice_s, 3910);
    EXPECT_TRUE(read.dry_run);
    EXPECT_EQ(read.name, "mornings");
  }
  every_entry read;
  ASSERT_TRUE(entry_from_task_description(task_description(written), &read));
  EXPECT_EQ(read.days, written.days);
  EXPECT_TRUE(read.dry_run);
  written.dry_run = false;
  ASSERT_TRUE(entry_from_task_description(task_description(written), &read));
  EXPECT_FALSE(read.dry_run);
  EXPECT_FALSE(entry_from_timer_unit("[Timer]\nOnCalendar=daily\n", &read));
  EXPECT_FALSE(entry_from_task_description("someone else's task", &read));
  EXPECT_FALSE(entry_from_timer_unit("X-Pmkclock-Entry=days=mon time=25:00 action=lock notice=300\n",
                                     &read));
}

struct Quoting {
  const char *path;
  const char *quoted;
};

class ExecStartQuoting : public ::testing::TestWithParam<Quoting> {};

TEST_P(ExecStartQuoting, KeepsThePathOneWordThatSystemdReadsBackAsItWas) {
  EXPECT_EQ(systemd_quoted_word(GetParam().path), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Every, ExecStartQuoting,
    ::testing::Values(Quoting{"/usr/bin/pmkctl", "\"/usr/bin/pmkctl\""},
                      Quoting{"/home/a b/My Tools/pmkctl", "\"/home/a b/My Tools/pmkctl\""},
                      Quoting{"/opt/100%n/pmkctl", "\"/opt/100%%n/pmkctl\""},
                      Quoting{"/opt/$HOME/pmkctl", "\"/opt/$$HOME/pmkctl\""},
                      Quoting{"/opt/a\"b\\c/pmkctl", "\"/opt/a\\\"b\\\\c/pmkctl\""},
                      Quoting{"/opt/a;b 'c'/pmkctl", "\"/opt/a;b 'c'/pmkctl\""},
                      Quoting{"/opt/line\nbreak\t/pmkctl", "\"/opt/line\\x0abreak\\x09/pmkctl\""}));

TEST(EveryUnits, ServiceRunsPmkctlDetachedAndCarriesADryRun) {
  every_entry entry = entry_of("weekdays", "22:00", "lock", "10m", "school");
  const std::string plain = systemd_service_unit(entry, "/home/a b/100%/pmkctl");
  EXPECT_NE(plain.find("\nExecStart=\"/home/a b/100%%/pmkctl\" --detach lock 600\n"),
            std::string::npos)
      << plain;
  EXPECT_NE(plain.find("\nType=oneshot\n"), std::string::npos);
  EXPECT_EQ(plain.find("PMK_DRY_RUN"), std::string::npos);
  entry.dry_run = true;
  EXPECT_NE(systemd_service_unit(entry, "/p").find("\nEnvironment=PMK_DRY_RUN=1\n"),
            std::string::npos);
  const std::string timer = systemd_timer_unit(entry);
  EXPECT_NE(timer.find("\nPersistent=false\n"), std::string::npos);
  EXPECT_NE(timer.find("\nUnit=pmkclock-school.service\n"), std::string::npos);
  EXPECT_NE(timer.find("\nWantedBy=timers.target\n"), std::string::npos);
  EXPECT_EQ(systemd_unit_name("school", ".timer"), "pmkclock-school.timer");
}

TEST(EveryTaskXml, EscapesThePathAndRunsOnlyWhileTheUserIsLoggedOn) {
  every_entry entry = entry_of("daily", "23:30", "shutdown");
  const std::string xml = task_xml(entry, "C:\\Program Files\\R&D <1>\\pmkctl.exe", "2027-01-04");
  EXPECT_NE(xml.find("<Command>C:\\Program Files\\R&amp;D &lt;1&gt;\\pmkctl.exe</Command>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<Arguments>--detach shutdown 300</Arguments>"), std::string::npos);
  EXPECT_NE(xml.find("<LogonType>InteractiveToken</LogonType>"), std::string::npos);
  EXPECT_NE(xml.find("<StartWhenAvailable>false</StartWhenAvailable>"), std::string::npos);
  EXPECT_NE(xml.find("<Description>pmkclock: days=daily time=23:30 action=shutdown notice=300"
                     "</Description>"),
            std::string::npos);
  entry.dry_run = true;
  EXPECT_NE(task_xml(entry, "p", "2027-01-04")
                .find("<Arguments>--dry-run --detach shutdown 300</Arguments>"),
            std::string::npos);
  EXPECT_EQ(xml_escaped("a'b\"c&<>"), "a&apos;b&quot;c&amp;&lt;&gt;");
}

}  // namespace
