// The Wine programs' one way of saying what they checked (and the
// real-machine check's, tests/windows/): a line per check,
// "ok" or "FAIL" with what was seen, flushed at once so that the stage's log
// shows how far a program came even when it hangs.
#ifndef PMK_WINE_CHECK_H
#define PMK_WINE_CHECK_H

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

inline int g_passed;
inline int g_failed;

inline void check(bool ok, const std::string &what, const std::string &detail = {}) {
  if (ok) {
    ++g_passed;
    std::printf("  ok   %s\n", what.c_str());
  } else {
    ++g_failed;
    std::printf("  FAIL %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  std::fflush(stdout);
}

struct named_scenario {
  const char *name;
  void (*run)();
};

// A scenario program's command line: "list" prints the names, one a line;
// SCENARIO runs that one, after `prepare(name)`, between the line "KIND/NAME"
// and the closing sum "KIND/NAME: N passed, N failed". Returns the exit
// status.
template <std::size_t count, typename prepare_fn>
int run_scenario_program(int argc, char **argv, const char *kind,
                         const named_scenario (&scenarios)[count], prepare_fn prepare) {
  if (argc == 2 && std::string_view(argv[1]) == "list") {
    for (const named_scenario &s : scenarios) std::printf("%s\n", s.name);
    return 0;
  }
  if (argc != 2) {
    std::printf("usage: %s list | SCENARIO\n", argc > 0 ? argv[0] : kind);
    return 2;
  }
  for (const named_scenario &s : scenarios) {
    if (std::string_view(argv[1]) != s.name) continue;
    // Whatever the caller exported: a scenario that wants a dry run sets one.
    SetEnvironmentVariableA("PMK_DRY_RUN", nullptr);
    if (!prepare(s.name)) return 2;
    std::printf("%s/%s\n", kind, s.name);
    std::fflush(stdout);
    s.run();
    std::printf("%s/%s: %d passed, %d failed\n", kind, s.name, g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
  }
  std::printf("no scenario named %s\n", argv[1]);
  return 2;
}

#endif  // PMK_WINE_CHECK_H
