// The conditions a wait can hold out for (the machine going quiet, the user
// walking away) and the part that decides when the wait is over. It knows
// no system and no toolkit: samples of counters, taken on a monotonic
// clock, go in; what each condition reads, how long it has held and whether
// the wait is over come out. The readers that take the samples are in
// condition_readers.h; pmkctl and both windows share the two.
#ifndef PMK_TOOLS_CONDITIONS_H
#define PMK_TOOLS_CONDITIONS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pmk::tools {

enum class condition_kind { cpu, net, disk, idle };
inline constexpr std::size_t condition_kind_count = 4;
inline constexpr std::array<condition_kind, condition_kind_count> condition_kinds = {
    condition_kind::cpu, condition_kind::net, condition_kind::disk, condition_kind::idle};

// "cpu", "net", "disk", "idle": the word in the wait's lines and documents.
const char *condition_word(condition_kind kind);

// The bounds a reading, a quiet time and an idle time must keep to.
inline constexpr int min_percent = 1;
inline constexpr int max_percent = 99;
inline constexpr int min_hold_s = 5;
inline constexpr int max_hold_s = 24 * 60 * 60;
// How long cpu, net and disk must stay below their bounds when no quiet
// time is given.
inline constexpr int default_quiet_for_s = 60;
// How often a reader is asked for a sample, and how long a gap between two
// samples may be before it counts as a break (a suspend, a stopped process)
// rather than as time held.
inline constexpr int sample_period_ms = 1000;
inline constexpr int max_sample_gap_ms = 3 * sample_period_ms;

// One condition as asked for.
struct condition_bound {
  bool wanted = false;
  double below = 0;  // cpu: percent; net, disk: bytes a second; idle: unused
  int needed_s = 0;  // how long it must hold: the quiet time, or the idle time
};

// Everything a wait holds out for.
struct wait_conditions {
  std::array<condition_bound, condition_kind_count> bounds{};  // by condition_kind
  bool any = false;  // one condition holding is enough; otherwise all at once

  condition_bound &operator[](condition_kind kind) { return bounds[static_cast<std::size_t>(kind)]; }
  const condition_bound &operator[](condition_kind kind) const {
    return bounds[static_cast<std::size_t>(kind)];
  }
  bool none_wanted() const;
};

// A counter of bytes that only grows while its source lives: an interface's
// bytes received and sent, a disk's bytes read and written.
struct byte_counter {
  std::string name;
  std::uint64_t bytes = 0;
};

// What the readers saw at one moment. A kind that was not read, or could
// not be read this time, has its `_read` false.
struct condition_sample {
  std::int64_t monotonic_ms = 0;
  bool cpu_read = false;
  std::uint64_t cpu_busy = 0;   // time spent busy, all cores, in any unit
  std::uint64_t cpu_total = 0;  // all time, all cores, in the same unit
  bool net_read = false;
  std::vector<byte_counter> net;  // every interface but loopback
  bool disk_read = false;
  std::vector<byte_counter> disk;  // every whole disk
  bool idle_read = false;
  std::int64_t idle_ms = 0;  // since the last keyboard or mouse input
};

// Where one condition stands after the latest sample.
struct condition_state {
  condition_kind kind = condition_kind::cpu;
  bool wanted = false;
  bool has_reading = false;  // false until two samples give a rate (idle: one)
  double reading = 0;        // percent, bytes a second, or seconds idle
  double bound = 0;          // as in condition_bound::below (idle: needed_s)
  int held_s = 0;            // how long it has held, up to needed_s
  int needed_s = 0;
  bool holds = false;  // held for as long as it must
};

// The deciding state of one wait. Counters that go backwards or vanish
// start their source again from its next reading; a source that appears
// counts from its first reading; a gap of more than max_sample_gap_ms
// between samples starts every hold again.
class condition_watch {
 public:
  explicit condition_watch(const wait_conditions &conditions);

  // One more sample; its monotonic_ms must not be before the last one's
  // (one that is counts as a gap).
  void take(const condition_sample &sample);

  const condition_state &state(condition_kind kind) const {
    return states_[static_cast<std::size_t>(kind)];
  }
  // The wait is over: every wanted condition holds, or with `any` one does.
  bool over() const;
  const wait_conditions &conditions() const { return conditions_; }

 private:
  struct rate_source {
    bool known = false;
    std::vector<byte_counter> last;
  };
  void take_cpu(const condition_sample &sample, bool restart);
  void take_rate(condition_kind kind, bool read, const std::vector<byte_counter> &counters,
                 rate_source &source, bool restart);
  void take_idle(const condition_sample &sample);
  void advance_hold(condition_state &state, bool below, bool restart);

  wait_conditions conditions_;
  std::array<condition_state, condition_kind_count> states_{};
  std::array<std::int64_t, condition_kind_count> held_ms_{};
  std::int64_t idle_counted_from_ms_ = -1;  // after a gap: idle time counts from there
  bool have_last_ = false;
  std::int64_t last_ms_ = 0;
  std::int64_t interval_ms_ = 0;
  bool cpu_known_ = false;
  std::uint64_t last_cpu_busy_ = 0;
  std::uint64_t last_cpu_total_ = 0;
  rate_source net_;
  rate_source disk_;
};

// The readers of what a person types for a condition. Each returns false
// when `text` is not of its form or out of its bounds; describe_refused_*
// then says why, as one line ("...must be ..., not '...'").

// PCT: "10%" or "10", a whole number from min_percent to max_percent.
bool parse_percent(const char *text, int *percent);
void describe_refused_percent(const char *option, const char *text, char *why, std::size_t size);

// RATE in bytes a second: a number (a decimal point allowed) with an
// optional K, M or G (powers of 1000) or KiB, MiB or GiB (powers of 1024),
// optionally followed by "B/s": "800000", "50K", "50KB/s", "2MiB/s". More
// than zero, at most a thousand GiB/s.
bool parse_rate(const char *text, double *bytes_per_s);
void describe_refused_rate(const char *option, const char *text, char *why, std::size_t size);

// A quiet time or an idle time: whole seconds, +minutes or a duration, as
// in WHEN (when.h), but not a time of day; min_hold_s to max_hold_s.
bool parse_hold(const char *text, int *seconds);
void describe_refused_hold(const char *option, const char *text, char *why, std::size_t size);

// A reading as a person reads it: "34%", "1.2 MB/s", "0:12" (idle time).
void format_reading(condition_kind kind, double value, char *text, std::size_t size);
// A rate in bytes a second: "800 B/s", "50 KB/s", "1.2 MB/s".
void format_rate(double bytes_per_s, char *text, std::size_t size);
// A hold time: "0:00", "4:59", "1:00:00".
void format_held(int seconds, char *text, std::size_t size);

// One condition's part of the wait's line: "cpu 34% (< 10%, 0:00 of 5:00)",
// "idle 0:12 (of 30:00)", "net ? (< 50 KB/s, ...)" before the first rate.
void describe_condition(const condition_state &state, char *text, std::size_t size);
// Every wanted condition's part, two spaces apart.
std::string describe_conditions(const condition_watch &watch);
// What a wait holds out for, as asked: "cpu below 10% for 5:00 and idle for
// 30:00", joined by "or" when one is enough.
std::string describe_wait(const wait_conditions &conditions);

}  // namespace pmk::tools

#endif  // PMK_TOOLS_CONDITIONS_H
