#include "common/conditions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/when.h"

namespace pmk::tools {

namespace {

constexpr double max_rate = 1000.0 * 1024 * 1024 * 1024;

std::size_t index_of(condition_kind kind) { return static_cast<std::size_t>(kind); }

// Reads a plain decimal number ("50", "1.5") at `text`, moving past it.
bool read_number(const char *&text, double *value) {
  double whole = 0;
  int digits = 0;
  while (*text >= '0' && *text <= '9' && digits < 16) {
    whole = whole * 10 + (*text++ - '0');
    ++digits;
  }
  if (digits == 0 || (*text >= '0' && *text <= '9')) return false;
  if (*text == '.') {
    ++text;
    double scale = 0.1;
    int decimals = 0;
    while (*text >= '0' && *text <= '9' && decimals < 9) {
      whole += (*text++ - '0') * scale;
      scale /= 10;
      ++decimals;
    }
    if (decimals == 0 || (*text >= '0' && *text <= '9')) return false;
  }
  *value = whole;
  return true;
}

}  // namespace

const char *condition_word(condition_kind kind) {
  switch (kind) {
    case condition_kind::cpu:
      return "cpu";
    case condition_kind::net:
      return "net";
    case condition_kind::disk:
      return "disk";
    case condition_kind::idle:
      return "idle";
  }
  return "?";
}

bool wait_conditions::none_wanted() const {
  return std::none_of(bounds.begin(), bounds.end(),
                      [](const condition_bound &bound) { return bound.wanted; });
}

condition_watch::condition_watch(const wait_conditions &conditions) : conditions_(conditions) {
  for (condition_kind kind : condition_kinds) {
    condition_state &state = states_[index_of(kind)];
    const condition_bound &bound = conditions[kind];
    state.kind = kind;
    state.wanted = bound.wanted;
    state.needed_s = bound.needed_s;
    state.bound = kind == condition_kind::idle ? bound.needed_s : bound.below;
  }
}

void condition_watch::advance_hold(condition_state &state, bool below, bool restart) {
  std::int64_t &held_ms = held_ms_[index_of(state.kind)];
  if (restart || !below) {
    held_ms = 0;
  } else {
    held_ms += interval_ms_;
  }
  const std::int64_t needed_ms = static_cast<std::int64_t>(state.needed_s) * 1000;
  state.held_s = static_cast<int>(std::min(held_ms, needed_ms) / 1000);
  state.holds = held_ms >= needed_ms;
}

void condition_watch::take_cpu(const condition_sample &sample, bool restart) {
  condition_state &state = states_[index_of(condition_kind::cpu)];
  if (!sample.cpu_read) {
    // Nothing seen: the next reading starts the source again, and this
    // stretch neither counts as quiet nor breaks the hold.
    cpu_known_ = false;
    if (restart) advance_hold(state, false, true);
    return;
  }
  const bool usable = cpu_known_ && !restart && sample.cpu_busy >= last_cpu_busy_ &&
                      sample.cpu_total > last_cpu_total_ &&
                      sample.cpu_busy - last_cpu_busy_ <= sample.cpu_total - last_cpu_total_;
  if (usable) {
    state.reading = 100.0 * static_cast<double>(sample.cpu_busy - last_cpu_busy_) /
                    static_cast<double>(sample.cpu_total - last_cpu_total_);
    state.has_reading = true;
    advance_hold(state, state.reading < state.bound, false);
  } else if (restart) {
    state.has_reading = false;
    advance_hold(state, false, true);
  }
  cpu_known_ = true;
  last_cpu_busy_ = sample.cpu_busy;
  last_cpu_total_ = sample.cpu_total;
}

void condition_watch::take_rate(condition_kind kind, bool read,
                                const std::vector<byte_counter> &counters, rate_source &source,
                                bool restart) {
  condition_state &state = states_[index_of(kind)];
  if (!read) {
    source.known = false;
    if (restart) advance_hold(state, false, true);
    return;
  }
  if (source.known && !restart && interval_ms_ > 0) {
    // Only the sources seen both times count: one that is new counts from
    // its first reading, one that is gone or went backwards (unplugged,
    // reset) starts again from this one.
    std::uint64_t moved = 0;
    for (const byte_counter &now : counters) {
      const auto before = std::find_if(source.last.begin(), source.last.end(),
                                       [&](const byte_counter &c) { return c.name == now.name; });
      if (before != source.last.end() && now.bytes >= before->bytes) moved += now.bytes - before->bytes;
    }
    state.reading = static_cast<double>(moved) * 1000.0 / static_cast<double>(interval_ms_);
    state.has_reading = true;
    advance_hold(state, state.reading < state.bound, false);
  } else if (restart) {
    state.has_reading = false;
    advance_hold(state, false, true);
  }
  source.known = true;
  source.last = counters;
}

void condition_watch::take_idle(const condition_sample &sample) {
  condition_state &state = states_[index_of(condition_kind::idle)];
  if (!sample.idle_read) return;
  // After a gap, idle time counts only from the gap on: the system's idle
  // time may have run on through a suspend.
  std::int64_t idle_ms = std::max<std::int64_t>(sample.idle_ms, 0);
  if (idle_counted_from_ms_ >= 0)
    idle_ms = std::min(idle_ms, sample.monotonic_ms - idle_counted_from_ms_);
  state.reading = static_cast<double>(idle_ms) / 1000.0;
  state.has_reading = true;
  const std::int64_t needed_ms = static_cast<std::int64_t>(state.needed_s) * 1000;
  held_ms_[index_of(condition_kind::idle)] = idle_ms;
  state.held_s = static_cast<int>(std::min(idle_ms, needed_ms) / 1000);
  state.holds = idle_ms >= needed_ms;
}

void condition_watch::take(const condition_sample &sample) {
  bool restart = !have_last_;
  interval_ms_ = 0;
  if (have_last_) {
    const std::int64_t interval = sample.monotonic_ms - last_ms_;
    if (interval < 0 || interval > max_sample_gap_ms) {
      restart = true;
      idle_counted_from_ms_ = sample.monotonic_ms;
    } else {
      interval_ms_ = interval;
    }
  }
  have_last_ = true;
  last_ms_ = sample.monotonic_ms;
  if (conditions_[condition_kind::cpu].wanted) take_cpu(sample, restart);
  if (conditions_[condition_kind::net].wanted)
    take_rate(condition_kind::net, sample.net_read, sample.net, net_, restart);
  if (conditions_[condition_kind::disk].wanted)
    take_rate(condition_kind::disk, sample.disk_read, sample.disk, disk_, restart);
  if (conditions_[condition_kind::idle].wanted) take_idle(sample);
}

bool condition_watch::over() const {
  bool any_wanted = false;
  bool all_hold = true;
  bool one_holds = false;
  for (const condition_state &state : states_) {
    if (!state.wanted) continue;
    any_wanted = true;
    all_hold = all_hold && state.holds;
    one_holds = one_holds || state.holds;
  }
  if (!any_wanted) return false;
  return conditions_.any ? one_holds : all_hold;
}

bool parse_percent(const char *text, int *percent) {
  long long value = 0;
  if (text == nullptr || !read_decimal(text, &value)) return false;
  if (*text == '%') ++text;
  if (*text != '\0' || value < min_percent || value > max_percent) return false;
  *percent = static_cast<int>(value);
  return true;
}

void describe_refused_percent(const char *option, const char *text, char *why, std::size_t size) {
  std::snprintf(why, size, "%s must be a percent from %d to %d (10%% or 10), not '%s'", option,
                min_percent, max_percent, text);
}

bool parse_rate(const char *text, double *bytes_per_s) {
  if (text == nullptr) return false;
  double value = 0;
  if (!read_number(text, &value)) return false;
  double unit = 1;
  const char prefix = *text;
  if (prefix == 'K' || prefix == 'k' || prefix == 'M' || prefix == 'G') {
    ++text;
    const bool binary = *text == 'i';
    if (binary) ++text;
    const int power = prefix == 'G' ? 3 : prefix == 'M' ? 2 : 1;
    for (int i = 0; i < power; ++i) unit *= binary ? 1024 : 1000;
    if (binary && *text != 'B') return false;
  }
  if (*text == 'B') {
    ++text;
    if (std::strcmp(text, "/s") == 0) text += 2;
  }
  if (*text != '\0') return false;
  const double rate = value * unit;
  if (!(rate > 0) || rate > max_rate) return false;
  *bytes_per_s = rate;
  return true;
}

void describe_refused_rate(const char *option, const char *text, char *why, std::size_t size) {
  std::snprintf(why, size,
                "%s must be a rate above 0 in bytes a second, such as 800000, 50K, 50KB/s or "
                "2MiB/s (K, M, G: powers of 1000; KiB, MiB, GiB: of 1024), not '%s'",
                option, text);
}

bool parse_hold(const char *text, int *seconds) {
  when_spec when;
  if (text == nullptr || !parse_when(text, &when) || when.time_of_day) return false;
  if (when.seconds < min_hold_s || when.seconds > max_hold_s) return false;
  *seconds = when.seconds;
  return true;
}

void describe_refused_hold(const char *option, const char *text, char *why, std::size_t size) {
  std::snprintf(why, size,
                "%s must be a duration from 5 seconds to 24 hours: whole seconds (600), minutes "
                "after a plus (+10) or hours, minutes and seconds (90s, 10m, 1h30m), not '%s'",
                option, text);
}

void format_rate(double bytes_per_s, char *text, std::size_t size) {
  static constexpr const char *units[] = {"B/s", "KB/s", "MB/s", "GB/s", "TB/s"};
  double value = std::max(bytes_per_s, 0.0);
  std::size_t unit = 0;
  // 999.96 KB/s would round to "1000 KB/s"; it reads better as 1.0 MB/s.
  while (value >= 999.5 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  if (unit > 0 && value < 9.95) {
    std::snprintf(text, size, "%.1f %s", value, units[unit]);
  } else {
    std::snprintf(text, size, "%.0f %s", value, units[unit]);
  }
}

void format_held(int seconds, char *text, std::size_t size) {
  seconds = std::max(seconds, 0);
  const int hours = seconds / 3600;
  const int minutes = seconds / 60 % 60;
  if (hours > 0) {
    std::snprintf(text, size, "%d:%02d:%02d", hours, minutes, seconds % 60);
  } else {
    std::snprintf(text, size, "%d:%02d", minutes, seconds % 60);
  }
}

void format_reading(condition_kind kind, double value, char *text, std::size_t size) {
  switch (kind) {
    case condition_kind::cpu:
      std::snprintf(text, size, "%.0f%%", value);
      return;
    case condition_kind::net:
    case condition_kind::disk:
      format_rate(value, text, size);
      return;
    case condition_kind::idle:
      format_held(static_cast<int>(std::min(value, 1e9)), text, size);
      return;
  }
}

void describe_condition(const condition_state &state, char *text, std::size_t size) {
  char reading[32] = "--";
  if (state.has_reading) format_reading(state.kind, state.reading, reading, sizeof reading);
  char held[32];
  char needed[32];
  format_held(state.held_s, held, sizeof held);
  format_held(state.needed_s, needed, sizeof needed);
  if (state.kind == condition_kind::idle) {
    std::snprintf(text, size, "idle %s (of %s)", reading, needed);
    return;
  }
  char bound[32];
  format_reading(state.kind, state.bound, bound, sizeof bound);
  std::snprintf(text, size, "%s %s (< %s, %s of %s)", condition_word(state.kind), reading, bound,
                held, needed);
}

std::string describe_conditions(const condition_watch &watch) {
  std::string line;
  for (condition_kind kind : condition_kinds) {
    const condition_state &state = watch.state(kind);
    if (!state.wanted) continue;
    char part[96];
    describe_condition(state, part, sizeof part);
    if (!line.empty()) line += "  ";
    line += part;
  }
  return line;
}

std::string describe_wait(const wait_conditions &conditions) {
  std::string text;
  for (condition_kind kind : condition_kinds) {
    const condition_bound &bound = conditions[kind];
    if (!bound.wanted) continue;
    char needed[32];
    format_held(bound.needed_s, needed, sizeof needed);
    char part[96];
    if (kind == condition_kind::idle) {
      std::snprintf(part, sizeof part, "idle for %s", needed);
    } else {
      char below[32];
      format_reading(kind, bound.below, below, sizeof below);
      std::snprintf(part, sizeof part, "%s below %s for %s", condition_word(kind), below, needed);
    }
    if (!text.empty()) text += conditions.any ? " or " : " and ";
    text += part;
  }
  return text;
}

}  // namespace pmk::tools
