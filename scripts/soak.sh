#!/usr/bin/env bash
# The soak: hours of use squeezed into a minute, with no leak allowed.
#  - Linux: PMK_SOAK_THREADS threads (8) for PMK_SOAK_SECONDS (30) of
#    pmk_schedule, pmk_abort and pmk_status against the real backend, fake
#    power commands first on PATH, in a PID namespace of its own
#    (tests/linux/run-in-pid-namespace.sh; skipped without the privilege for one).
#  - Windows under Wine: 2 threads for PMK_SOAK_WINE_SECONDS (10) against
#    pmkclock.dll with the logging stand-ins (scripts/soak-wine.sh).
#
#   bash scripts/soak.sh BUILD_DIR      a plain build tree with pmk_soak_linux
#   bash scripts/soak.sh --linux BUILD_DIR   the Linux soak alone (the suite
#                                       runs the two as tests of their own)
set -euo pipefail
cd "$(dirname "$0")/.."

only_linux=0
if [ "${1:-}" = --linux ]; then
  only_linux=1
  shift
fi
tree=${1:-build/test}
seconds=${PMK_SOAK_SECONDS:-30}
threads=${PMK_SOAK_THREADS:-8}
program=$tree/tests/pmk_soak_linux
if [ ! -x "$program" ]; then
  echo "soak: $program is not built" >&2
  exit 1
fi

# The two soaks share nothing, so they run side by side; the Windows one's
# output follows the Linux one's.
if [ "$only_linux" -eq 0 ]; then
  wine_log=$PWD/build/soak-wine.log
  mkdir -p build
  bash scripts/soak-wine.sh >"$wine_log" 2>&1 &
  wine_soak=$!
  trap 'kill "$wine_soak" 2>/dev/null || true' EXIT
fi

echo "== soak: Linux, $threads threads for $seconds s (the Windows soak beside it)"
status=0
sh tests/linux/run-in-pid-namespace.sh "$program" "$seconds" "$threads" || status=$?
if [ "$status" -eq 77 ]; then
  echo "soak: no PID namespace here (it needs root); the Linux soak is skipped"
  status=0
fi

[ "$only_linux" -eq 0 ] || exit "$status"
wine_status=0
wait "$wine_soak" || wine_status=$?
trap - EXIT
echo "== soak: Windows under Wine"
cat "$wine_log"
[ "$status" -eq 0 ] && [ "$wine_status" -eq 0 ]
