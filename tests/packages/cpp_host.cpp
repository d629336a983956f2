// A host written in C++: the status text lives in a unique_ptr that gives it
// back through pmk_free_string. Run with PMK_DRY_RUN=1; exits 0 when the
// library behaved.
#include <pmkclock.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct status_deleter {
  void operator()(char *text) const noexcept { pmk_free_string(text); }
};
using status_text = std::unique_ptr<char, status_deleter>;

}  // namespace

int main() {
  if (pmk_schedule("restart", 600) != 1) {
    std::fprintf(stderr, "schedule failed: %s\n", pmk_last_error());
    return 1;
  }
  status_text status(pmk_status());
  const std::string expected =
      R"({"pending":1,"action":"restart","remaining_s":600,"platform":"linux","mechanism":"stub"})";
  if (!status || expected != status.get()) {
    std::fprintf(stderr, "status: got %s\n", status ? status.get() : "(null)");
    return 1;
  }
  pmk_abort();
  std::printf("c++ host: ok\n");
  return 0;
}
