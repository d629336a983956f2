/* A host written in C: the public header and the shared library are all it
 * needs. Run with PMK_DRY_RUN=1; exits 0 when the library behaved. */
#include <pmkclock.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect_text(const char *what, const char *actual, const char *expected) {
  if (actual == NULL || strcmp(actual, expected) != 0) {
    fprintf(stderr, "%s: got %s, expected %s\n", what, actual ? actual : "(null)", expected);
    ++failures;
  }
}

static void expect_status(const char *expected) {
  char *status = pmk_status();
  expect_text("status", status, expected);
  pmk_free_string(status);
}

int main(void) {
  expect_status("{\"pending\":0,\"action\":\"\",\"remaining_s\":0,\"platform\":\"linux\","
                "\"mechanism\":\"none\"}");

  if (pmk_schedule("hibernate", 42) != 1) {
    fprintf(stderr, "schedule failed: %s\n", pmk_last_error());
    ++failures;
  }
  expect_status("{\"pending\":1,\"action\":\"hibernate\",\"remaining_s\":42,\"platform\":\"linux\","
                "\"mechanism\":\"stub\"}");

  if (pmk_schedule("nap", 42) != 0) ++failures;
  expect_text("error", pmk_last_error(), "invalid action: nap");

  if (pmk_abort() != 1) ++failures;
  expect_text("error after abort", pmk_last_error(), "");
  pmk_free_string(NULL);

  printf("c host: %s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
