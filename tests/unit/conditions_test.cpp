// The deciding part of a wait, the readers of what a person types for a
// condition, and the Linux readers on /proc and /sys snapshots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/condition_readers.h"
#include "common/conditions.h"

namespace {

using namespace pmk::tools;

// ------------------------------------------------------------ deciding

// One sample of a sequence, as cumulative counters: `cpu_busy` of
// `cpu_total` ticks, and the byte counters of named sources.
struct step {
  std::int64_t ms;
  std::uint64_t cpu_busy = 0;
  std::uint64_t cpu_total = 0;
  std::vector<byte_counter> net = {};
  std::int64_t idle_ms = -1; // -1: not read
  bool over = false;         // expected after this sample
  int held_s = -1; // expected hold of the first wanted condition, -1: any
};

struct sequence_case {
  const char *name;
  wait_conditions conditions;
  std::vector<step> steps;
};

wait_conditions wanting(
    std::initializer_list<std::pair<condition_kind, condition_bound>> bounds,
    bool any = false) {
  wait_conditions conditions;
  for (const auto &[kind, bound] : bounds)
    conditions[kind] = bound;
  conditions.any = any;
  return conditions;
}

condition_bound below(double bound, int needed_s) {
  return {true, bound, needed_s};
}

void PrintTo(const sequence_case &c, std::ostream *os) { *os << c.name; }

class DecidingSequence : public ::testing::TestWithParam<sequence_case> {};

TEST_P(DecidingSequence, HoldsAndArmsAsTheSamplesSay) {
  const sequence_case &c = GetParam();
  condition_watch watch(c.conditions);
  condition_kind first = condition_kind::cpu;
  for (condition_kind kind : condition_kinds) {
    if (c.conditions[kind].wanted) {
      first = kind;
      break;
    }
  }
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const step &s = c.steps[i];
    condition_sample sample;
    sample.monotonic_ms = s.ms;
    sample.cpu_read = s.cpu_total != 0;
    sample.cpu_busy = s.cpu_busy;
    sample.cpu_total = s.cpu_total;
    sample.net_read = !s.net.empty();
    sample.net = s.net;
    sample.idle_read = s.idle_ms >= 0;
    sample.idle_ms = s.idle_ms;
    watch.take(sample);
    EXPECT_EQ(watch.over(), s.over)
        << "after sample " << i << " (" << s.ms << " ms)";
    if (s.held_s >= 0) {
      EXPECT_EQ(watch.state(first).held_s, s.held_s) << "after sample " << i;
    }
    for (condition_kind kind : condition_kinds) {
      const condition_state &state = watch.state(kind);
      if (!state.has_reading)
        continue;
      EXPECT_GE(state.reading, 0)
          << condition_word(kind) << " after sample " << i;
      if (kind == condition_kind::cpu) {
        EXPECT_LE(state.reading, 100) << "after sample " << i;
      }
      if (kind == condition_kind::net) {
        EXPECT_LT(state.reading, 1e9) << "after sample " << i;
      }
    }
  }
}

std::vector<byte_counter> eth(std::uint64_t bytes) { return {{"eth0", bytes}}; }

INSTANTIATE_TEST_SUITE_P(
    Conditions, DecidingSequence,
    ::testing::Values(
        // 5% busy each second: held after 3 s of samples, not before.
        sequence_case{"CpuQuietForItsTime",
                      wanting({{condition_kind::cpu, below(10, 3)}}),
                      {{0, 0, 100, {}, -1, false, 0},
                       {1000, 5, 200, {}, -1, false, 1},
                       {2000, 10, 300, {}, -1, false, 2},
                       {3000, 15, 400, {}, -1, true, 3}}},
        // A busy second breaks the hold; it starts again from there.
        sequence_case{"BreakStartsTheHoldAgain",
                      wanting({{condition_kind::cpu, below(10, 2)}}),
                      {{0, 0, 100, {}, -1, false, 0},
                       {1000, 5, 200, {}, -1, false, 1},
                       {2000, 55, 300, {}, -1, false, 0},
                       {3000, 60, 400, {}, -1, false, 1},
                       {4000, 65, 500, {}, -1, true, 2}}},
        // All: cpu holds alone first, the net only later.
        sequence_case{"AllMustHoldAtOnce",
                      wanting({{condition_kind::cpu, below(10, 2)},
                               {condition_kind::net, below(1000, 2)}}),
                      {{0, 0, 100, eth(0), -1, false},
                       {1000, 1, 200, eth(50000), -1, false},
                       {2000, 2, 300, eth(100000), -1, false},
                       {3000, 3, 400, eth(100100), -1, false},
                       {4000, 4, 500, eth(100200), -1, true}}},
        // Any: the same samples arm as soon as cpu holds.
        sequence_case{"AnyArmsOnTheFirstThatHolds",
                      wanting({{condition_kind::cpu, below(10, 2)},
                               {condition_kind::net, below(1000, 2)}},
                              true),
                      {{0, 0, 100, eth(0), -1, false},
                       {1000, 1, 200, eth(50000), -1, false},
                       {2000, 2, 300, eth(100000), -1, true}}},
        // The counter goes backwards (reset): no huge or negative rate, the
        // source starts again from there, and quiet time goes on counting.
        sequence_case{"CounterResetIsNoRate",
                      wanting({{condition_kind::net, below(1000, 3)}}),
                      {{0, 0, 0, eth(5000000), -1, false, 0},
                       {1000, 0, 0, eth(5000100), -1, false, 1},
                       {2000, 0, 0, eth(10), -1, false, 2},
                       {3000, 0, 0, eth(20), -1, true, 3}}},
        // An interface that vanishes leaves the sum; one that appears counts
        // from its first reading, not with all it carried before.
        sequence_case{
            "VanishedAndNewInterfaces",
            wanting({{condition_kind::net, below(1000, 2)}}),
            {{0, 0, 0, {{"eth0", 100}, {"wlan0", 100}}, -1, false, 0},
             {1000, 0, 0, {{"eth0", 200}}, -1, false, 1},
             {2000, 0, 0, {{"eth0", 300}, {"usb0", 900000000}}, -1, true, 2},
             {3000, 0, 0, {{"eth0", 400}, {"usb0", 900500000}}, -1, false, 0}}},
        // A gap of more than a few sample periods (a suspend) is no quiet
        // time: the hold starts again after it.
        sequence_case{"ClockGapStartsTheHoldAgain",
                      wanting({{condition_kind::cpu, below(10, 2)}}),
                      {{0, 0, 100, {}, -1, false, 0},
                       {1000, 1, 200, {}, -1, false, 1},
                       {60000, 2, 300, {}, -1, false, 0},
                       {61000, 3, 400, {}, -1, false, 1},
                       {62000, 4, 500, {}, -1, true, 2}}},
        // The clock going backwards is a gap too, never a negative time.
        sequence_case{"ClockBackwardsIsAGap",
                      wanting({{condition_kind::cpu, below(10, 2)}}),
                      {{5000, 0, 100, {}, -1, false, 0},
                       {6000, 1, 200, {}, -1, false, 1},
                       {1000, 2, 300, {}, -1, false, 0},
                       {2000, 3, 400, {}, -1, false, 1}}},
        // Idle time is the system's; input (a smaller idle time) ends it.
        sequence_case{"IdleFromTheSystem",
                      wanting({{condition_kind::idle, {true, 0, 5}}}),
                      {{0, 0, 0, {}, 3000, false, 3},
                       {1000, 0, 0, {}, 4000, false, 4},
                       {2000, 0, 0, {}, 5000, true, 5},
                       {3000, 0, 0, {}, 200, false, 0}}},
        // After a gap, idle time counts only from the gap on.
        sequence_case{"IdleAfterAGapCountsFromIt",
                      wanting({{condition_kind::idle, {true, 0, 5}}}),
                      {{0, 0, 0, {}, 1000, false, 1},
                       {100000, 0, 0, {}, 101000, false, 0},
                       {103000, 0, 0, {}, 104000, false, 3},
                       {105000, 0, 0, {}, 106000, true, 5}}},
        // A reading missing for a moment neither counts nor breaks the hold.
        sequence_case{"MissingReadingPausesTheHold",
                      wanting({{condition_kind::cpu, below(10, 3)}}),
                      {{0, 0, 100, {}, -1, false, 0},
                       {1000, 1, 200, {}, -1, false, 1},
                       {2000, 0, 0, {}, -1, false, 1},
                       {3000, 3, 400, {}, -1, false, 1},
                       {4000, 4, 500, {}, -1, false, 2},
                       {5000, 5, 600, {}, -1, true, 3}}}),
    [](const ::testing::TestParamInfo<sequence_case> &param) {
      return param.param.name;
    });

TEST(Conditions, NothingWantedIsNeverOver) {
  condition_watch watch{wait_conditions{}};
  condition_sample sample;
  watch.take(sample);
  sample.monotonic_ms = 1000;
  watch.take(sample);
  EXPECT_FALSE(watch.over());
}

TEST(Conditions, LineShowsReadingBoundAndHold) {
  condition_watch watch(wanting({{condition_kind::cpu, below(10, 300)},
                                 {condition_kind::net, below(50000, 180)},
                                 {condition_kind::idle, {true, 0, 1800}}}));
  condition_sample sample;
  sample.cpu_read = sample.net_read = sample.idle_read = true;
  sample.cpu_busy = 0;
  sample.cpu_total = 100;
  sample.net = eth(0);
  sample.idle_ms = 12000;
  watch.take(sample);
  EXPECT_EQ(describe_conditions(watch),
            "cpu -- (< 10%, 0:00 of 5:00)  net -- (< 50 KB/s, 0:00 of 3:00)  "
            "idle 0:12 (of 30:00)");
  sample.monotonic_ms = 1000;
  sample.cpu_busy = 34;
  sample.cpu_total = 200;
  sample.net = eth(1200000);
  sample.idle_ms = 13000;
  watch.take(sample);
  EXPECT_EQ(describe_conditions(watch),
            "cpu 34% (< 10%, 0:00 of 5:00)  net 1.2 MB/s (< 50 KB/s, 0:00 of "
            "3:00)  idle 0:13 "
            "(of 30:00)");
}

// ------------------------------------------------------------ what is typed

struct rate_case {
  const char *text;
  double bytes_per_s; // 0: refused
};

class RateReading : public ::testing::TestWithParam<rate_case> {};

TEST_P(RateReading, ReadsOrRefuses) {
  const rate_case &c = GetParam();
  double rate = -1;
  const bool read = parse_rate(c.text, &rate);
  if (c.bytes_per_s == 0) {
    EXPECT_FALSE(read) << c.text << " read as " << rate;
    char why[320];
    describe_refused_rate("--net-below", c.text, why, sizeof why);
    EXPECT_NE(std::string(why).find(std::string("not '") + c.text + "'"),
              std::string::npos)
        << why;
  } else {
    ASSERT_TRUE(read) << c.text;
    EXPECT_DOUBLE_EQ(rate, c.bytes_per_s) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, RateReading,
    ::testing::Values(
        rate_case{"800000", 800000}, rate_case{"50K", 50000},
        rate_case{"50KB/s", 50000}, rate_case{"50k", 50000},
        rate_case{"2MiB/s", 2 * 1024 * 1024}, rate_case{"1.5M", 1500000},
        rate_case{"1GiB", 1024.0 * 1024 * 1024}, rate_case{"3G", 3e9},
        rate_case{"10B/s", 10}, rate_case{"10B", 10}, rate_case{"0", 0},
        rate_case{"0K", 0}, rate_case{"", 0}, rate_case{"-5K", 0},
        rate_case{"fast", 0}, rate_case{"50 K", 0}, rate_case{"50Ki", 0},
        rate_case{"50KiB/m", 0}, rate_case{"50/s", 0}, rate_case{"5T", 0},
        rate_case{"1.", 0}, rate_case{".5K", 0}, rate_case{"5000GiB", 0},
        rate_case{"50Kb/s", 0}));

TEST(Conditions, PercentReadsOneToNinetyNine) {
  const struct {
    const char *text;
    int percent; // 0: refused
  } cases[] = {{"10%", 10}, {"10", 10},  {"1", 1},   {"99%", 99}, {"0", 0},
               {"100", 0},  {"100%", 0}, {"5.5", 0}, {"%", 0},    {"", 0},
               {"10%%", 0}, {"-3", 0},   {"ten", 0}};
  for (const auto &c : cases) {
    int percent = -1;
    EXPECT_EQ(parse_percent(c.text, &percent), c.percent != 0) << c.text;
    if (c.percent != 0) {
      EXPECT_EQ(percent, c.percent) << c.text;
    }
  }
  char why[200];
  describe_refused_percent("--cpu-below", "150%", why, sizeof why);
  EXPECT_STREQ(
      why,
      "--cpu-below must be a percent from 1 to 99 (10% or 10), not '150%'");
}

TEST(Conditions, HoldTimesAreDurationsFromFiveSecondsToADay) {
  const struct {
    const char *text;
    int seconds; // 0: refused
  } cases[] = {{"5", 5},     {"90s", 90},    {"3m", 180}, {"1h30m", 5400},
               {"+10", 600}, {"24h", 86400}, {"4", 0},    {"4s", 0},
               {"24h1s", 0}, {"23:30", 0},   {"soon", 0}, {"", 0},
               {"1m30", 0},  {"-5m", 0}};
  for (const auto &c : cases) {
    int seconds = -1;
    EXPECT_EQ(parse_hold(c.text, &seconds), c.seconds != 0) << c.text;
    if (c.seconds != 0) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
}

TEST(Conditions, RatesShowAsAPersonReadsThem) {
  const struct {
    double rate;
    const char *text;
  } cases[] = {{0, "0 B/s"},          {800, "800 B/s"},
               {50000, "50 KB/s"},    {1200000, "1.2 MB/s"},
               {999999, "1.0 MB/s"},  {2097152, "2.1 MB/s"},
               {12345678, "12 MB/s"}, {3.5e9, "3.5 GB/s"}};
  for (const auto &c : cases) {
    char text[32];
    format_rate(c.rate, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.rate;
  }
}

// ------------------------------------------------------------ Linux readers

#if !defined(_WIN32)
std::string fixture(const char *name) {
  return std::string(PMK_FIXTURES_DIR) + "/" + name;
}

std::vector<std::string> names_of(const std::vector<byte_counter> &counters) {
  std::vector<std::string> names;
  for (const byte_counter &c : counters)
    names.push_back(c.name);
  return names;
}

TEST(ConditionReaders, ProcStatGivesBusyAndTotalOfAllCores) {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  ASSERT_TRUE(linux_proc::parse_stat(
      "cpu  1000 50 400 8000 500 20 30 0 100 0\ncpu0 1 2 3 4\n", &busy,
      &total));
  // user nice system idle iowait irq softirq steal; guest is in user.
  EXPECT_EQ(total, 10000u);
  EXPECT_EQ(busy, 1500u);
  EXPECT_FALSE(linux_proc::parse_stat("cpu0 1 2 3 4\nintr 5\n", &busy, &total));
  EXPECT_FALSE(linux_proc::parse_stat("cpu  1 2\n", &busy, &total));
}

TEST(ConditionReaders, WholeDisksOnlyFromSysBlock) {
  condition_reader reader(fixture("machine"));
  wait_conditions conditions;
  conditions[condition_kind::disk] = below(1000, 5);
  conditions[condition_kind::net] = below(1000, 5);
  conditions[condition_kind::cpu] = below(10, 5);
  std::string why;
  ASSERT_TRUE(reader.can_read(condition_kind::disk, &why)) << why;
  condition_sample sample;
  reader.read(conditions, &sample);
  ASSERT_TRUE(sample.disk_read);
  // Not the partitions sda1 and nvme0n1p1, nor loop0, ram0, zram0, dm-0.
  EXPECT_EQ(names_of(sample.disk),
            (std::vector<std::string>{"sda", "nvme0n1", "cciss/c0d0"}));
  EXPECT_EQ(sample.disk[0].bytes, (200000u + 100000u) * 512u);
  EXPECT_EQ(sample.disk[1].bytes, (1000u + 3000u) * 512u);
  ASSERT_TRUE(sample.net_read);
  EXPECT_EQ(names_of(sample.net), (std::vector<std::string>{"eth0", "wlan0"}));
  EXPECT_EQ(sample.net[0].bytes, 123456u + 65432u);
  ASSERT_TRUE(sample.cpu_read);
  EXPECT_EQ(sample.cpu_total, 10000u);
}

TEST(ConditionReaders, WholeDisksByNameWithoutSys) {
  for (const char *whole :
       {"sda", "vdb", "xvda", "hdc", "nvme0n1", "mmcblk0", "nvme10n2"})
    EXPECT_TRUE(linux_proc::whole_disk_by_name(whole)) << whole;
  for (const char *part : {"sda1", "vdb12", "xvda1", "nvme0n1p1", "mmcblk0p2",
                           "loop0", "ram1", "zram0", "dm-3", "md127", "sr0"})
    EXPECT_FALSE(linux_proc::whole_disk_by_name(part)) << part;
}

// From one snapshot to the next a disk's counters went back (reset), a disk
// appeared, one went; an interface went back, one appeared: no rate from
// any of them.
TEST(ConditionReaders, ResetVanishedAndNewSourcesGiveNoRate) {
  wait_conditions conditions;
  conditions[condition_kind::disk] = below(1, 5);
  conditions[condition_kind::net] = below(1, 5);
  condition_watch watch(conditions);
  condition_reader before(fixture("machine"));
  condition_reader after(fixture("machine-reset"));
  condition_sample sample;
  before.read(conditions, &sample);
  sample.monotonic_ms = 0;
  watch.take(sample);
  after.read(conditions, &sample);
  EXPECT_EQ(names_of(sample.disk),
            (std::vector<std::string>{"sda", "nvme0n1", "sdb"}));
  sample.monotonic_ms = 1000;
  watch.take(sample);
  for (condition_kind kind : {condition_kind::disk, condition_kind::net}) {
    const condition_state &state = watch.state(kind);
    ASSERT_TRUE(state.has_reading) << condition_word(kind);
    EXPECT_EQ(state.reading, 0) << condition_word(kind);
    EXPECT_EQ(state.held_s, 1) << condition_word(kind);
  }
}

TEST(ConditionReaders, MissingFilesAreNamed) {
  condition_reader reader(fixture("no-such-machine"));
  for (condition_kind kind :
       {condition_kind::cpu, condition_kind::net, condition_kind::disk}) {
    std::string why;
    EXPECT_FALSE(reader.can_read(kind, &why)) << condition_word(kind);
    EXPECT_NE(why.find("no-such-machine/proc/"), std::string::npos) << why;
  }
}
#endif

} // namespace
