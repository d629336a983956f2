// What the Linux and the Windows soak share: the random calls their threads
// make against the library (pmk_schedule of a random action and delay,
// pmk_abort, pmk_status), the counts of them, and how a check is printed.
//
//   soak::counts n;
//   soak::operations ops(seed);
//   while (...) ops.any(n);        // one random call, counted in n
//   soak::check(n.refused == 0, "no valid schedule failed", n.first_refusal());
//   return soak::failed_checks == 0 ? 0 : 1;
#ifndef PMK_SOAK_OPERATIONS_H
#define PMK_SOAK_OPERATIONS_H

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "pmkclock.h"

namespace soak {

inline constexpr const char *actions[] = {"shutdown", "restart", "sleep", "hibernate", "lock"};

inline int failed_checks;

inline void check(bool ok, const std::string &what, const std::string &detail = {}) {
  std::printf("  %s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(),
              ok || detail.empty() ? "" : ": ", ok ? "" : detail.c_str());
  std::fflush(stdout);
  if (!ok) ++failed_checks;
}

class counts {
 public:
  std::atomic<long> schedules{0};
  std::atomic<long> refused{0};
  std::atomic<long> aborts{0};
  std::atomic<long> statuses{0};
  std::atomic<long> bad_status{0};

  long operations() const { return schedules + refused + aborts + statuses; }

  // The number of refusals and the first one's message, for the report.
  std::string first_refusal() {
    const std::lock_guard<std::mutex> lock(lock_);
    return std::to_string(refused.load()) + (first_refusal_.empty() ? "" : ", the first ") +
           first_refusal_;
  }

  void note_refusal(const char *action, int seconds) {
    ++refused;
    const std::lock_guard<std::mutex> lock(lock_);
    if (first_refusal_.empty())
      first_refusal_ = std::string(action) + " " + std::to_string(seconds) + ": " + pmk_last_error();
  }

 private:
  std::mutex lock_;
  std::string first_refusal_;
};

inline void schedule(counts &n, const char *action, int seconds) {
  if (pmk_schedule(action, seconds) == 1) {
    ++n.schedules;
  } else {
    n.note_refusal(action, seconds);
  }
}

inline void abort(counts &n) {
  pmk_abort();
  ++n.aborts;
}

inline void status(counts &n) {
  char *text = pmk_status();
  if (text == nullptr || std::strncmp(text, "{\"pending\":", 11) != 0) ++n.bad_status;
  pmk_free_string(text);
  ++n.statuses;
}

// One thread's random calls: half of them a schedule of a random action
// and delay, a fifth an abort, the rest a status.
class operations {
 public:
  explicit operations(unsigned seed) : random_(seed) {}

  void any(counts &n) {
    const int what = operation_(random_);
    if (what < 5) {
      const char *action = actions[action_(random_)];
      schedule(n, action, delay_(random_));
    } else if (what < 7) {
      abort(n);
    } else {
      status(n);
    }
  }

  // A random valid delay, and one of `count` choices, from the same
  // sequence.
  int delay() { return delay_(random_); }
  int choice(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

 private:
  std::mt19937 random_;
  std::uniform_int_distribution<int> operation_{0, 9};
  std::uniform_int_distribution<int> action_{0, 4};
  std::uniform_int_distribution<int> delay_{5, 86400};
};

}  // namespace soak

#endif
