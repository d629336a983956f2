#!/usr/bin/env bash
# pmkctl.exe's status and abort under Wine, across processes
# (tests/windows/pending_scenarios.cpp). Both reach every helper of the user in
# the session, which under Wine is everything that one wineserver runs, so
# each scenario gets a Wine prefix and server of its own: it lists and ends
# no helper of another test, and no other test meets its helpers. As in the
# Wine stage, logging stand-ins replace shutdown.exe, rundll32.exe,
# timeout.exe and powershell.exe in each prefix's system directory.
#
# scripts/test-wine.sh runs it beside its own scenarios, with its build tree
# and its prefix (WINEPREFIX) made:
#   bash scripts/test-wine-pending.sh TREE
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(cd "$1" && pwd)
: "${WINEPREFIX:?names the Wine stage prefix, made by scripts/test-wine.sh}"

source scripts/lib.sh
wine_find test-wine-pending
# Beside the tree it runs, so that two trees' runs never meet.
stage=$tree/wine-pending
bin=$stage/bin
standin=$tree/tests/windows/pmk_standin.exe

if [ ! -f "$tree/tools/pmkctl.exe" ] || [ ! -f "$tree/pmkclock.dll" ]; then
  echo "pmkctl.exe is not linked (no yyjson source tree for Windows): the pending" \
       "scenarios are skipped"
  exit 0
fi
rm -rf "$stage"
mkdir -p "$bin"
cp "$tree/tools/pmkctl.exe" "$tree/pmkclock.dll" "$tree/tests/windows/pmk_wine_pending.exe" "$bin/"

unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all WINESERVER=$wineserver WINEARCH=win64
# Listed in the stage's own prefix (WINEPREFIX, from scripts/test-wine.sh),
# which is there already; each scenario then runs in a prefix of its own.
mapfile -t scenarios < <(cd "$bin" && "$wine" pmk_wine_pending.exe list </dev/null 2>/dev/null |
                           tr -d '\r')
if [ ${#scenarios[@]} -eq 0 ]; then
  echo "test-wine-pending: the scenario program lists no scenarios" >&2
  exit 1
fi
# Every prefix's server is ended here, whatever happened, so that nothing a
# scenario started outlives the stage.
stop_every_prefix() {
  local s
  for s in "${scenarios[@]}"; do
    [ -d "$stage/$s/prefix" ] || continue
    WINEPREFIX=$stage/$s/prefix wine_stop
  done
}
trap stop_every_prefix EXIT

run_scenario() {  # run_scenario NAME, in a prefix of its own
  local name=$1 dir=$stage/$1
  local prefix=$dir/prefix
  mkdir -p "$dir/cwd"
  wine_boot_prefix "$prefix" "$dir/wineboot.log"
  export WINEPREFIX=$prefix
  wine_start_services "$dir/wineboot.log"
  wine_install_standins "$prefix" "$standin"
  # Wine runs its own builtin program in place of a file in system32 unless
  # the program is named native.
  local code=0
  (cd "$dir/cwd" &&
   WINEDLLOVERRIDES=$wine_standin_overrides \
     exec "$wine" "$bin/pmk_wine_pending.exe" "$name" </dev/null) >"$dir/out.txt" 2>&1 || code=$?
  wine_report_leftovers "$prefix" "$dir/out.txt" 30 pmk_wine_pending pmkctl cmd conhost timeout \
                        shutdown rundll32 powershell || code=1
  "$wineserver" -k >/dev/null 2>&1 || true
  return "$code"
}

started=$SECONDS
pids=()
for s in "${scenarios[@]}"; do
  run_scenario "$s" &
  pids+=($!)
done
failed_runs=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed_runs=$((failed_runs + 1))
done

passed=0
failed=0
for s in "${scenarios[@]}"; do
  wine_tally "$stage/$s/out.txt" "pending/$s"
done
echo "pending scenarios ran in $((SECONDS - started)) s, each in a prefix of its own"
echo "Wine stage, pmkctl status and abort: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$failed_runs" -eq 0 ]
