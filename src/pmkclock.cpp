// The core: the one schedule record, its lock, the error text and the status
// document. It knows nothing of any platform; everything system-specific is
// behind the seam in pmk_platform.h.
#include "pmkclock.h"

#include <yyjson.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pmk_lock.h"
#include "pmk_platform.h"
#include "pmk_rules.h"
#include "pmk_thread_local.h"

namespace {

constexpr std::size_t mechanism_capacity = 64;
constexpr std::size_t action_capacity = 32;
constexpr std::size_t error_capacity = 512;

struct pmk_state {
  std::int32_t pending;
  char action[action_capacity];
  std::int32_t in_seconds;
  std::int64_t deadline_ms;
  char mechanism[mechanism_capacity];
};

// All of these take their load values statically: no constructor or
// destructor runs, so loading and unloading the library do no work. The
// lock is not recursive.
pmk_state g_st;
pmk::static_lock g_mu = PMK_STATIC_LOCK_INIT;

// The process-wide error text. Every write happens under g_mu (the backend
// writes only while the core holds it, pmk_status takes it for its own
// messages), and pmk_last_error reads without it: a writer makes g_err_seq
// odd, writes, and makes it even again, and a reader copies the text into
// its thread's g_err_copy until the count was even and unchanged around the
// copy. So a reader never sees half of one message and half of another, and
// the pointer it gets stays as it was until that thread's next call. The
// characters are atomics so that the racing copy is well defined.
std::atomic<std::uint32_t> g_err_seq;
std::atomic<char> g_err[error_capacity];
PMK_THREAD_LOCAL char g_err_copy[error_capacity];

void publish_error(const char *text) noexcept {
  const std::uint32_t seq = g_err_seq.load(std::memory_order_relaxed);
  g_err_seq.store(seq + 1, std::memory_order_relaxed);
  // Each character is released, so that a reader who sees it sees the odd
  // count too (no fences: ThreadSanitizer cannot follow them).
  std::size_t i = 0;
  for (; i + 1 < error_capacity && text[i] != '\0'; ++i)
    g_err[i].store(text[i], std::memory_order_release);
  g_err[i].store('\0', std::memory_order_release);
  g_err_seq.store(seq + 2, std::memory_order_release);
}

// The error text as one whole message, in the calling thread's own copy.
const char *read_error() noexcept {
  char *copy = *pmk::this_thread(g_err_copy);
  for (;;) {
    const std::uint32_t seq = g_err_seq.load(std::memory_order_acquire);
    if ((seq & 1u) != 0) continue;  // a write is under way
    std::size_t i = 0;
    for (; i + 1 < error_capacity; ++i) {
      copy[i] = g_err[i].load(std::memory_order_acquire);
      if (copy[i] == '\0') break;
    }
    copy[i] = '\0';
    if (g_err_seq.load(std::memory_order_relaxed) == seq) return copy;
  }
}

void reset_state() noexcept {
  g_st = pmk_state{};
  std::snprintf(g_st.mechanism, sizeof g_st.mechanism, "%s", pmk::no_mechanism);
}

void pmk_clear_error() noexcept { publish_error(""); }

void record_schedule(const char *action, int in_seconds, const char *mechanism) noexcept {
  g_st.pending = 1;
  std::snprintf(g_st.action, sizeof g_st.action, "%s", action);
  g_st.in_seconds = in_seconds;
  // The clock is read after the backend has armed the action, so that the
  // time spent arming does not shorten the reported countdown.
  g_st.deadline_ms = static_cast<std::int64_t>(pmk_now_ms()) +
                     static_cast<std::int64_t>(in_seconds) * 1000;
  std::snprintf(g_st.mechanism, sizeof g_st.mechanism, "%s",
                mechanism[0] != '\0' ? mechanism : pmk::unknown_mechanism);
}

// Whole seconds until the deadline, rounded up; 0 from the deadline on.
std::int32_t remaining_seconds(const pmk_state &st) noexcept {
  if (st.pending == 0 || st.deadline_ms <= 0) return 0;
  const std::int64_t left_ms = st.deadline_ms - static_cast<std::int64_t>(pmk_now_ms());
  if (left_ms <= 0) return 0;
  return static_cast<std::int32_t>((left_ms + 999) / 1000);
}

// pmk_status reports its own failures outside the snapshot; it sets them under
// g_mu so that every write of the error text is serialised by the one lock.
char *fail_status(const char *message) noexcept {
  pmk::lock_guard lock(g_mu);
  pmk_set_error("%s", message);
  return nullptr;
}

}  // namespace

extern "C" {

void pmk_set_error(const char *format, ...) noexcept {
  char message[error_capacity];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  publish_error(message);
}

PMK_API int PMK_CALL pmk_schedule(const char *action, int in_seconds) noexcept {
  char mechanism[mechanism_capacity] = "";
  pmk::hold_across_fork<g_mu>();
  pmk::lock_guard lock(g_mu);
  pmk_clear_error();

  if (action == nullptr) {
    pmk_set_error("action is NULL");
    return 0;
  }
  if (pmk_action_ok(action) == 0) {
    pmk_set_error("invalid action: %s", action);
    return 0;
  }
  if (!pmk::delay_in_range(in_seconds)) {
    pmk_set_error("in_seconds out of range (%d..%d): %d", pmk::min_delay_s,
                  pmk::max_delay_s, in_seconds);
    return 0;
  }

  pmk_plat_abort();
  reset_state();
  if (pmk_plat_schedule(action, in_seconds, mechanism, sizeof mechanism) != 0) {
    return 0;
  }
  record_schedule(action, in_seconds, mechanism);
  return 1;
}

PMK_API int PMK_CALL pmk_abort(void) noexcept {
  pmk::hold_across_fork<g_mu>();
  pmk::lock_guard lock(g_mu);
  pmk_clear_error();
  pmk_plat_abort();
  reset_state();
  return 1;
}

PMK_API const char *PMK_CALL pmk_last_error(void) noexcept {
  const char *text = read_error();
  return text[0] != '\0' ? text : "";
}

PMK_API void PMK_CALL pmk_free_string(char *text) noexcept { std::free(text); }

PMK_API char *PMK_CALL pmk_status(void) noexcept {
  // Both texts in the record are always terminated within their capacity, so
  // a plain copy of the record gives what bounded copies of its fields give,
  // and keeps the time under the lock to a few dozen bytes and a clock read.
  pmk_state snap;
  std::int32_t remaining_s;
  pmk::hold_across_fork<g_mu>();
  {
    pmk::lock_guard lock(g_mu);
    snap = g_st;
    remaining_s = remaining_seconds(snap);
  }
  const bool pending = snap.pending != 0;
  const char *mechanism = snap.mechanism[0] != '\0' ? snap.mechanism : pmk::no_mechanism;

  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (doc == nullptr) return fail_status("out of memory");
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_obj_add_int(doc, root, "pending", pending ? 1 : 0);
  yyjson_mut_obj_add_strcpy(doc, root, "action", pending ? snap.action : "");
  yyjson_mut_obj_add_int(doc, root, "remaining_s", remaining_s);
  if (const char *platform = pmk_plat_name()) {
    yyjson_mut_obj_add_strcpy(doc, root, "platform", platform);
  }
  yyjson_mut_obj_add_strcpy(doc, root, "mechanism", pending ? mechanism : pmk::no_mechanism);

  char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, nullptr, nullptr);
  yyjson_mut_doc_free(doc);
  if (text == nullptr) return fail_status("status serialize failed");
  return text;
}

}  // extern "C"
