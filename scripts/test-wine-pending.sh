#!/usr/bin/env bash
# pmkctl.exe's status and abort under Wine, across processes
# (tests/windows/pending_scenarios.cpp). Both reach every helper of the user in
# the session, which under Wine is everything that one wineserver runs, so
# each scenario gets a Wine prefix and server of its own: it lists and ends
# no helper of another test, and no other test meets its helpers. As in the
# Wine stage, logging stand-ins replace shutdown.exe, rundll32.exe,
# timeout.exe and powershell.exe in each prefix's system directory.
#
#   bash scripts/test-wine-pending.sh TREE --list OUT [TEST_PREFIX]
#        writes a test for each scenario to OUT (once the program is built)
#   bash scripts/test-wine-pending.sh TREE SCENARIO
#        runs one scenario, under TREE/wine-pending/SCENARIO
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(cd "$1" && pwd)
mode=${2:?"usage: test-wine-pending.sh TREE --list OUT [TEST_PREFIX] | TREE SCENARIO"}

source scripts/lib.sh
wine_find test-wine-pending
# Beside the tree it runs, so that two trees' runs never meet.
stage=$tree/wine-pending
program=$tree/tests/windows/pmk_wine_pending.exe
standin=$tree/tests/windows/pmk_standin.exe
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all WINESERVER=$wineserver WINEARCH=win64

if [ "$mode" = --list ]; then
  out=$3 test_prefix=${4:-}
  list_prefix=$stage-list/prefix
  mkdir -p "$stage-list"
  [ -d "$list_prefix" ] || wine_boot_prefix "$list_prefix" "$stage-list/boot.log"
  mapfile -t scenarios < <(WINEPREFIX=$list_prefix "$wine" "$program" list </dev/null 2>/dev/null |
                             tr -d '\r')
  WINEPREFIX=$list_prefix "$wineserver" -k >/dev/null 2>&1 || true
  [ ${#scenarios[@]} -gt 0 ] || { echo "test-wine-pending: $program lists no scenarios" >&2; exit 1; }
  environment="PMK_DRY_RUN=unset:;LANGUAGE=unset:;LC_ALL=set:C.UTF-8;LC_MESSAGES=unset:;LANG=set:C.UTF-8"
  for s in "${scenarios[@]}"; do
    name="${test_prefix}WinePending.$s"
    echo "add_test([==[$name]==] bash [==[$PWD/scripts/test-wine-pending.sh]==] [==[$tree]==] [==[$s]==])"
    echo "set_tests_properties([==[$name]==] PROPERTIES LABELS wine TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_GROUPS wine:1 ENVIRONMENT_MODIFICATION [==[$environment]==])"
  done >"$out.new"
  mv "$out.new" "$out"
  exit 0
fi

if [ ! -f "$tree/tools/pmkctl.exe" ] || [ ! -f "$tree/pmkclock.dll" ]; then
  echo "pmkctl.exe is not linked (no yyjson source tree for Windows): the pending" \
       "scenarios are skipped"
  exit 77
fi
scenario=$mode
dir=$stage/$scenario
prefix=$dir/prefix
rm -rf "$dir"
mkdir -p "$dir/bin" "$dir/cwd"
cp "$tree/tools/pmkctl.exe" "$tree/pmkclock.dll" "$program" "$dir/bin/"
# The prefix's server is ended here, whatever happened, so that nothing the
# scenario started outlives it.
trap 'WINEPREFIX=$prefix wine_stop' EXIT

wine_boot_prefix "$prefix" "$dir/wineboot.log"
export WINEPREFIX=$prefix
wine_start_services "$dir/wineboot.log"
wine_install_standins "$prefix" "$standin"
# Wine runs its own builtin program in place of a file in system32 unless
# the program is named native.
code=0
(cd "$dir/cwd" &&
 WINEDLLOVERRIDES=$wine_standin_overrides \
   exec "$wine" "$dir/bin/pmk_wine_pending.exe" "$scenario" </dev/null) >"$dir/out.txt" 2>&1 || code=$?
wine_report_leftovers "$prefix" "$dir/out.txt" 30 pmk_wine_pending pmkctl cmd conhost timeout \
                      shutdown rundll32 powershell || code=1
passed=0
failed=0
wine_tally "$dir/out.txt" "pending/$scenario"
echo "pending/$scenario: $passed passed, $failed failed, in a prefix of its own"
[ "$failed" -eq 0 ] && [ "$code" -eq 0 ]
