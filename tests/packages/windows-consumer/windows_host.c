/* A Windows host of the zip's DLL: the public header, an import library and
 * kernel32 are all it uses, so the one source is built both as MinGW builds
 * it (with its C runtime, against libpmkclock.dll.a) and as MSVC builds it
 * (clang for x86_64-pc-windows-msvc and lld-link, against pmkclock.lib),
 * where no C runtime is at hand: then it has an entry point of its own.
 * Run with PMK_DRY_RUN=1; exits 0 when the library behaved. */
#include <pmkclock.h>

/* The three kernel32 functions it needs, declared here: no Windows header is
 * needed for so few. */
typedef void *handle_t;
__declspec(dllimport) handle_t __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(handle_t file, const void *data, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
#define STD_OUTPUT_HANDLE ((unsigned long)-11)
#define STD_ERROR_HANDLE ((unsigned long)-12)

#ifndef HOST_KIND
#define HOST_KIND "windows host"
#endif

static int failures = 0;

static unsigned long length_of(const char *text) {
  unsigned long n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

static void write_to(unsigned long which, const char *text) {
  unsigned long written = 0;
  WriteFile(GetStdHandle(which), text, length_of(text), &written, 0);
}

static int same_text(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

static void fail(const char *what, const char *actual, const char *expected) {
  write_to(STD_ERROR_HANDLE, what);
  write_to(STD_ERROR_HANDLE, ": got ");
  write_to(STD_ERROR_HANDLE, actual != 0 ? actual : "(null)");
  write_to(STD_ERROR_HANDLE, ", expected ");
  write_to(STD_ERROR_HANDLE, expected);
  write_to(STD_ERROR_HANDLE, "\n");
  ++failures;
}

static void expect_text(const char *what, const char *actual, const char *expected) {
  if (actual == 0 || !same_text(actual, expected)) fail(what, actual, expected);
}

/* The status text, whose remaining_s may have gone down by one from the
 * delay when the machine is slow. */
static void expect_pending_lock(int delay) {
  char *status = pmk_status();
  static const char head[] = "{\"pending\":1,\"action\":\"lock\",\"remaining_s\":";
  static const char tail[] = ",\"platform\":\"windows\",\"mechanism\":\"stub\"}";
  int ok = status != 0;
  const char *p = status;
  for (const char *h = head; ok && *h != '\0'; ++h, ++p) ok = *p == *h;
  int seconds = 0;
  for (; ok && *p >= '0' && *p <= '9'; ++p) seconds = seconds * 10 + (*p - '0');
  ok = ok && (seconds == delay || seconds == delay - 1) && same_text(p, tail);
  if (!ok) fail("status after scheduling lock", status, "pending lock by stub");
  pmk_free_string(status);
}

static int run(void) {
  char *idle = pmk_status();
  expect_text("status before scheduling", idle,
              "{\"pending\":0,\"action\":\"\",\"remaining_s\":0,\"platform\":\"windows\","
              "\"mechanism\":\"none\"}");
  pmk_free_string(idle);

  if (pmk_schedule("lock", 60) != 1) fail("schedule lock 60", pmk_last_error(), "armed");
  expect_pending_lock(60);

  if (pmk_schedule("nap", 60) != 0) fail("schedule nap", "armed", "refused");
  expect_text("error of nap", pmk_last_error(), "invalid action: nap");
  expect_pending_lock(60);  /* a refused request leaves the schedule armed */

  if (pmk_abort() != 1) fail("abort", "0", "1");
  expect_text("error after abort", pmk_last_error(), "");
  char *after = pmk_status();
  expect_text("status after abort", after,
              "{\"pending\":0,\"action\":\"\",\"remaining_s\":0,\"platform\":\"windows\","
              "\"mechanism\":\"none\"}");
  pmk_free_string(after);
  pmk_free_string(0);

  write_to(STD_OUTPUT_HANDLE, failures == 0 ? HOST_KIND ": ok\n" : HOST_KIND ": FAILED\n");
  return failures == 0 ? 0 : 1;
}

#ifdef HOST_OWN_ENTRY
void __stdcall host_entry(void) { ExitProcess((unsigned int)run()); }
#else
int main(void) { return run(); }
#endif
