// pmkctl's command line on any bytes, split at NUL bytes into argv words.
// Besides the sanitizers' checks:
// - every word that parses as WHEN parses to what an independent reading of
//   the forms says, and a word that they do not allow is refused;
// - whole seconds and durations written back as text parse to the same
//   seconds;
// - a time of day comes to a delay that the library accepts, on the local
//   clock at the time asked for, within 24 hours of the fixed test clock;
// - the whole command line either is refused, or asks for help, status
//   (with --json at most) or abort (alone), or an arming whose WHEN is the
//   one its word says.
// Whole seconds and durations outside the library's range are refused by
// the library itself, not by the parser; see WHEN in pmkctl(1).
#include <stdio_ext.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "pmk_rules.h"

namespace {

// A whole minute, in UTC: 2026-06-19 12:00:00.
constexpr std::time_t test_now = 1781870400;
// Two seconds before the next whole minute. A time of day less than the
// library's shortest delay away is taken for tomorrow, which is then up to
// 4 seconds more than 24 hours away and so refused by the library: the
// rule of pmkctl(1) ("at least 5 seconds away") meets the 24-hour bound.
constexpr std::time_t late_now = test_now + 58;
constexpr std::size_t max_words = 8;

[[noreturn]] void fail(const char *what, std::string_view word) {
  __fpurge(stderr);
  std::fprintf(stderr, "fuzz_when: %s: \"%.*s\"\n", what, static_cast<int>(word.size()),
               word.data());
  std::fflush(stderr);
  std::abort();
}

void expect(bool ok, const char *what, std::string_view word) {
  if (!ok) fail(what, word);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a run of digits, or -1 past INT_MAX.
long long digits_value(std::string_view digits) {
  long long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > INT_MAX) return -1;
  }
  return value;
}

// What the forms of WHEN say of `word`, read independently of the parser.
struct reading {
  bool ok = false;
  bool time_of_day = false;
  long long seconds = 0;
  int hour = 0;
  int minute = 0;
};

reading expected_when(std::string_view w) {
  reading r;
  // H:MM or HH:MM
  const std::size_t colon = w.find(':');
  if (colon == 1 || colon == 2) {
    const std::string_view h = w.substr(0, colon);
    const std::string_view m = w.substr(colon + 1);
    bool digits = m.size() == 2;
    for (char c : h) digits = digits && is_digit(c);
    for (char c : m) digits = digits && is_digit(c);
    if (digits && digits_value(h) <= 23 && digits_value(m) <= 59) {
      r.ok = r.time_of_day = true;
      r.hour = static_cast<int>(digits_value(h));
      r.minute = static_cast<int>(digits_value(m));
    }
    return r;
  }
  // Whole seconds: digits alone, with no leading zero but in "0"; or +N,
  // N minutes, N written the same way.
  const bool minutes = !w.empty() && w[0] == '+';
  const std::string_view number = minutes ? w.substr(1) : w;
  bool all_digits = !number.empty() && (number.size() == 1 || number[0] != '0');
  for (char c : number) all_digits = all_digits && is_digit(c);
  if (all_digits || minutes) {
    const long long value = all_digits ? digits_value(number) : -1;
    if (value >= 0 && (!minutes || value <= INT_MAX / 60)) {
      r.ok = true;
      r.seconds = minutes ? value * 60 : value;
    }
    return r;
  }
  // A duration: digits and a unit, the units in the order h, m, s, each at
  // most once.
  constexpr std::string_view units = "hms";
  long long total = 0;
  std::size_t next_unit = 0;
  std::size_t i = 0;
  if (w.empty()) return r;
  while (i < w.size()) {
    std::size_t j = i;
    while (j < w.size() && is_digit(w[j])) ++j;
    if (j == i || j == w.size()) return r;
    const std::size_t unit = units.find(w[j], next_unit);
    const long long value = digits_value(w.substr(i, j - i));
    if (unit == std::string_view::npos || value < 0) return r;
    total += value * (unit == 0 ? 3600 : unit == 1 ? 60 : 1);
    if (total > INT_MAX) return r;
    next_unit = unit + 1;
    i = j + 1;
  }
  r.ok = true;
  r.seconds = total;
  return r;
}

// `seconds` as the duration form writes it: "1h5m10s", "0s".
std::string duration_text(int seconds) {
  std::string text;
  if (seconds >= 3600) text += std::to_string(seconds / 3600) + "h";
  if (seconds % 3600 >= 60) text += std::to_string(seconds % 3600 / 60) + "m";
  if (seconds % 60 != 0 || text.empty()) text += std::to_string(seconds % 60) + "s";
  return text;
}

void check_duration_display(int seconds, std::string_view word) {
  char text[32];
  pmkctl::format_duration(seconds, text, sizeof text);
  int h = -1;
  int m = -1;
  int s = -1;
  char rest = 0;
  expect(std::sscanf(text, "%d:%2d:%2d%c", &h, &m, &s, &rest) == 3 && m < 60 && s < 60 &&
             h * 3600 + m * 60 + s == seconds,
         "h:mm:ss does not give the seconds back", word);
}

void check_when(const std::string &word) {
  pmkctl::when_spec when;
  const reading r = expected_when(word);
  const bool ok = pmkctl::parse_when(word.c_str(), &when);
  expect(ok == r.ok, r.ok ? "a form of WHEN is refused" : "what is no form of WHEN parses", word);
  if (!ok) return;
  expect(when.time_of_day == r.time_of_day, "the wrong form of WHEN", word);

  if (!when.time_of_day) {
    expect(when.seconds == r.seconds, "the seconds differ from what the text says", word);
    if (when.seconds < 0) return;
    std::vector<std::string> written = {duration_text(when.seconds), std::to_string(when.seconds)};
    if (when.seconds % 60 == 0) written.push_back("+" + std::to_string(when.seconds / 60));
    for (const std::string &again : written) {
      pmkctl::when_spec back;
      expect(pmkctl::parse_when(again.c_str(), &back) && !back.time_of_day &&
                 back.seconds == when.seconds,
             "the seconds written back parse to other seconds", again);
    }
    if (pmk::delay_in_range(when.seconds)) check_duration_display(when.seconds, word);
    return;
  }

  expect(when.hour == r.hour && when.minute == r.minute, "the time of day differs", word);
  int delay = 0;
  expect(pmkctl::seconds_until(when, test_now, &delay), "no delay for a time of day", word);
  expect(pmk::delay_in_range(delay), "a time of day comes to a delay the library refuses", word);
  const std::time_t due = test_now + delay;
  std::tm shown{};
  expect(gmtime_r(&due, &shown) != nullptr && shown.tm_hour == when.hour &&
             shown.tm_min == when.minute && shown.tm_sec == 0,
         "the delay does not come to the time of day", word);
  check_duration_display(delay, word);

  int late = 0;
  expect(pmkctl::seconds_until(when, late_now, &late) && late >= pmk::min_delay_s &&
             late <= pmk::max_delay_s + pmk::min_delay_s - 1 &&
             (late <= pmk::max_delay_s || late - pmk::max_delay_s < pmk::min_delay_s) &&
             late == (delay - 58 >= pmk::min_delay_s ? delay - 58 : delay - 58 + 86400),
         "a time of day seen two seconds before a whole minute", word);

  char text[64];
  pmkctl::format_clock_time(due, test_now, text, sizeof text);
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", when.hour, when.minute);
  std::tm today{};
  gmtime_r(&test_now, &today);
  const bool is_today = shown.tm_yday == today.tm_yday;
  expect(std::string(text) == std::string(clock) + (is_today ? "" : " tomorrow"),
         "the due time is shown wrong", text);
}

bool is_help_word(std::string_view w) { return w == "--help" || w == "-h" || w == "--version"; }

void check_command_line(std::vector<std::string> &words) {
  std::vector<char *> argv;
  static char program[] = "pmkctl";
  argv.push_back(program);
  for (std::string &w : words) argv.push_back(w.data());
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  const pmkctl::parsed_command parsed = pmkctl::parse_command_line(argc, argv.data());
  // What the parser printed for a person (help, a refusal) is dropped.
  __fpurge(stdout);
  __fpurge(stderr);
  const std::string_view all = words.empty() ? std::string_view() : words.front();
  std::size_t json = 0;
  for (const std::string &w : words) json += w == "--json" ? 1 : 0;

  switch (parsed.what) {
    case pmkctl::command::exit_now:
      expect(parsed.exit_code == pmkctl::exit_usage || parsed.exit_code == 0,
             "an exit code that is neither help's nor a refusal's", all);
      if (parsed.exit_code == 0) {
        bool asked = false;
        for (const std::string &w : words) asked = asked || is_help_word(w);
        expect(asked, "help or version with nobody asking", all);
      }
      return;
    case pmkctl::command::status:
      // "status" and --json, nothing else.
      expect(words.size() == json + 1 && std::count(words.begin(), words.end(), "status") == 1 &&
                 parsed.opt.json == (json > 0),
             "status with words it does not take", all);
      return;
    case pmkctl::command::every:
      // The words after "every" are pmkctl every's own; before it, no
      // option that arms or asks for JSON.
    {
      bool json_before = false;
      for (int i = 1; i < parsed.every_index - 1 && i < argc; ++i)
        json_before = json_before || std::string_view(argv[static_cast<std::size_t>(i)]) == "--json";
      expect(parsed.every_index >= 2 && parsed.every_index <= argc &&
                 std::string_view(argv[static_cast<std::size_t>(parsed.every_index - 1)]) == "every" &&
                 !json_before,
             "every without its word, or after an option it does not take", all);
      return;
    }
    case pmkctl::command::abort:
      expect(words.size() == 1 && words.front() == "abort", "abort with words it does not take",
             all);
      return;
    case pmkctl::command::arm: {
      const pmkctl::options &opt = parsed.opt;
      expect(opt.action != nullptr && opt.after_pid >= 0, "an arming without its action", all);
      // WHEN is the word after the action among the words that are no
      // option; the parser must have read it as parse_when does.
      const char *when_word = nullptr;
      bool after_action = false;
      for (int i = 1; i < argc; ++i) {
        if (argv[static_cast<std::size_t>(i)] == opt.action) {
          after_action = true;
        } else if (after_action && when_word == nullptr) {
          const std::string_view w = argv[static_cast<std::size_t>(i)];
          if (w == "--detach" || w == "--json" || w == "--dry-run" || w == "--any") continue;
          // The options with a value, as --OPTION VALUE or --OPTION=VALUE.
          bool valued = false;
          for (std::string_view o : {"--after", "--cpu-below", "--net-below", "--disk-below",
                                     "--idle", "--quiet-for"}) {
            if (w == o) {
              ++i;
              valued = true;
            } else if (w.size() > o.size() && w.starts_with(o) && w[o.size()] == '=') {
              valued = true;
            }
          }
          if (valued) continue;
          when_word = argv[static_cast<std::size_t>(i)];
        }
      }
      expect(when_word != nullptr, "an arming without its WHEN", all);
      pmkctl::when_spec when;
      expect(pmkctl::parse_when(when_word, &when) &&
                 when.time_of_day == opt.when.time_of_day && when.seconds == opt.when.seconds &&
                 when.hour == opt.when.hour && when.minute == opt.when.minute,
             "the arming's WHEN is not what its word says", when_word);
      int delay = 0;
      expect(pmkctl::seconds_until(opt.when, test_now, &delay), "an arming without a delay", all);
      expect(opt.when.time_of_day ? pmk::delay_in_range(delay) : delay == opt.when.seconds,
             "the arming's delay is not its WHEN's", when_word);
      return;
    }
  }
  fail("a command of no kind", all);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The test clock's zone; times of day across a change of daylight-saving
  // time are pmkctl's tests' to show.
  setenv("TZ", "UTC", 1);
  tzset();
  // The parser's messages stay in these buffers until they are dropped; the
  // sanitizers and libFuzzer write to the descriptors themselves.
  static char out[1 << 16];
  static char err[1 << 16];
  std::setvbuf(stdout, out, _IOFBF, sizeof out);
  std::setvbuf(stderr, err, _IOFBF, sizeof err);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> words;
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  for (std::size_t start = 0; start <= input.size() && words.size() < max_words;) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    words.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string &w : words) check_when(w);
  check_command_line(words);
  return 0;
}
