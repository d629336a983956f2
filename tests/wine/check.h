// The Wine programs' one way of saying what they checked: a line per check,
// "ok" or "FAIL" with what was seen, flushed at once so that the stage's log
// shows how far a program came even when it hangs.
#ifndef PMK_WINE_CHECK_H
#define PMK_WINE_CHECK_H

#include <cstdio>
#include <string>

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

#endif  // PMK_WINE_CHECK_H
