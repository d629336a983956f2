#!/usr/bin/env bash
# The Wine stage: the Windows backend in front of a real Win32 (Debian's
# Wine), with real waits. Builds with MinGW-w64 the logging stand-in and the
# scenario programs (tests/windows/), makes a throwaway Wine prefix under
# build/wine/, puts the stand-ins in its system directory in place of
# shutdown.exe, rundll32.exe, timeout.exe and powershell.exe, plants copies
# that must never run beside the program and in its current directory (and
# a logging powrprof.dll that must never load), and
# runs every scenario side by side, together with the check of pmkctl's
# Windows layer (tests/windows/pmkctl_windows_layer_check.cpp).
#
# With a yyjson source tree (PMK_WINDOWS_YYJSON_SOURCE_DIR, or the copy in
# ../shared/third_party: scripts/windows-yyjson-dir.sh) pmkclock.dll is
# linked too and the same scenarios run against it through
# LoadLibraryA/GetProcAddress.
#
# Alone:  bash scripts/test-wine.sh
set -euo pipefail
cd "$(dirname "$0")/.."


source scripts/wine-lib.sh
wine_find test-wine

stage=$PWD/build/wine
run=$stage/run            # the scenario programs and the copies planted beside them
cwd=$run/cwd              # their current directory, with copies planted there too
prefix=$stage/prefix
started=$SECONDS

echo "== Wine stage: build"
wine_build_tree
tree=$wine_tree

rm -rf "$run" "$prefix"
mkdir -p "$cwd"
cp "$tree/tests/windows/pmk_wine_seam.exe" "$tree/tests/windows/pmk_wine_dll.exe" \
   "$tree/tools/pmkctl_windows_layer_check.exe" "$run/"
targets=(seam)
if [ -f "$tree/pmkclock.dll" ]; then
  # pmkctl.exe beside the DLL it links, as it ships.
  cp "$tree/pmkclock.dll" "$tree/tools/pmkctl.exe" "$tree/tests/windows/pmk_wine_error_text.exe" \
     "$tree/tests/windows/pmk_real_machine_check.exe" "$run/"
  targets+=(dll)
else
  echo "no yyjson source tree for Windows (PMK_WINDOWS_YYJSON_SOURCE_DIR): the scenarios" \
       "against pmkclock.dll are skipped"
fi
standin=$tree/tests/windows/pmk_standin.exe
for name in shutdown.exe rundll32.exe timeout.exe powershell.exe cmd.exe; do
  cp "$standin" "$run/$name"
  cp "$standin" "$cwd/$name"
done
# A logging powrprof.dll beside the programs and pmkclock.dll, and in their
# current directory: the loader would take it first for an import.
cp "$tree/tests/windows/planted/powrprof.dll" "$run/"
cp "$tree/tests/windows/planted/powrprof.dll" "$cwd/"

# No X server: Wine then runs without a display. The server runs from the
# start to the end of the stage, persistent, and is always ended here, so
# that nothing the stage started outlives it.
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX=$prefix WINEDEBUG=-all WINESERVER=$wineserver WINEARCH=win64
stop_wine() { "$wineserver" -k >/dev/null 2>&1 || true; "$wineserver" -w >/dev/null 2>&1 || true; }
trap stop_wine EXIT

echo "== Wine stage: prefix"
boot_started=$SECONDS
wine_boot_prefix "$prefix" "$stage/wineboot.log"
wine_start_services "$stage/wineboot.log"
echo "prefix made in $((SECONDS - boot_started)) s"

wine_install_standins "$prefix" "$standin"
# Wine runs its own builtin program in place of a file in system32 unless
# the program is named native. powrprof is native first, as on Windows, so
# that a planted copy would be loaded if anything looked for one outside
# the system directory.
export WINEDLLOVERRIDES="shutdown.exe,rundll32.exe,timeout.exe,powershell.exe=n;powrprof=n,b"

# pmkctl.exe's status and abort across processes, beside the scenarios, each
# in a prefix of its own (scripts/test-wine-pending.sh).
# Under a UTF-8 locale, so that pmkctl reads the helpers' lines there too.
LANG=C.UTF-8 LC_ALL=C.UTF-8 bash scripts/test-wine-pending.sh "$tree" >"$stage/pending.txt" 2>&1 &
pending_run=$!

echo "== Wine stage: scenarios"
scenarios_started=$SECONDS
mkdir -p "$stage/out"
rm -f "$stage/out/"*
outputs=()
# At most this many scenario programs at a time (scripts/wine-lib.sh).
parallel=${PMK_WINE_PARALLEL:-16}
run_program() {  # run_program OUTPUT PROGRAM [ARGUMENT...], in the scenarios' directory
  local out=$1
  shift
  cd "$cwd" && exec "$wine" "$run/$1" "${@:2}" </dev/null >"$out" 2>&1
}
start_run() {  # start_run OUTPUT PROGRAM [ARGUMENT]
  local out=$stage/out/$1
  shift
  outputs+=("$out")
  wine_pool_run "$parallel" run_program "$out" "$@"
}
for target in "${targets[@]}"; do
  mapfile -t scenarios < <(cd "$cwd" && "$wine" "$run/pmk_wine_$target.exe" list </dev/null |
                           tr -d '\r')
  if [ ${#scenarios[@]} -eq 0 ]; then
    echo "test-wine: pmk_wine_$target.exe lists no scenarios" >&2
    exit 1
  fi
  for s in "${scenarios[@]}"; do
    start_run "$target-$s.txt" "pmk_wine_$target.exe" "$s"
  done
done
start_run pmkctl-windows-layer.txt pmkctl_windows_layer_check.exe
[ -f "$run/pmk_wine_error_text.exe" ] && start_run dll-error-text.txt pmk_wine_error_text.exe
wine_pool_wait

# The scenarios that change the prefix's registry, one at a time once the
# others are over; each change is undone as soon as its run has ended. The
# command prompt policy is set with `reg add`, as an administrator would.
policy_key='Software\Policies\Microsoft\Windows\System'
for target in "${targets[@]}"; do
  mapfile -t alone < <(cd "$cwd" && "$wine" "$run/pmk_wine_$target.exe" list-alone </dev/null |
                       tr -d '\r')
  for s in "${alone[@]}"; do
    [ "$s" = cmd-disabled ] || { echo "test-wine: no set-up for $s" >&2; exit 1; }
    for setting in HKCU:1 HKLM:2; do
      root=${setting%%:*}
      "$wine" reg add "$root\\$policy_key" /v DisableCMD /t REG_DWORD /d "${setting##*:}" /f \
        </dev/null >/dev/null 2>&1
      start_run "$target-$s-$root.txt" "pmk_wine_$target.exe" "$s"
      wine_pool_wait
      "$wine" reg delete "$root\\$policy_key" /v DisableCMD /f </dev/null >/dev/null 2>&1
    done
  done
done

# The real-machine check of CI's Windows job, with the stand-ins; alone, as
# pmkctl status there lists what every scenario has pending.
if [ -f "$run/pmk_real_machine_check.exe" ]; then
  start_run dll-real-machine-check.txt pmk_real_machine_check.exe --standins
  wine_pool_wait
fi

passed=0
failed=0
# From Linux: nothing a scenario started may still run once they are all
# over (Wine's own services of the prefix aside). A console host ends a
# moment after the last program of its console, and later on a loaded
# machine, so up to 30 seconds are given for that (the look ends as soon as
# nothing is left); a helper that hangs or was left suspended stays.
find_leftovers() {
  mapfile -t leftovers < <(wine_processes "$prefix" pmk_wine_seam pmk_wine_dll \
                             pmkctl_windows_layer_check pmk_real_machine_check pmkctl cmd conhost timeout shutdown \
                             rundll32 powershell)
}
settle_started=$SECONDS
for _ in $(seq 60); do
  find_leftovers
  [ ${#leftovers[@]} -eq 0 ] && break
  sleep 0.5
done
[ $((SECONDS - settle_started)) -eq 0 ] ||
  echo "  (waited $((SECONDS - settle_started)) s for processes of the scenarios to end)"
if [ ${#leftovers[@]} -eq 0 ]; then
  echo "  ok   nothing the scenarios started runs after them"
  passed=$((passed + 1))
else
  printf '  FAIL still running 30 s after the scenarios (the machine may be overloaded): %s\n' \
    "${leftovers[@]}"
  failed=$((failed + 1))
fi
for out in "${outputs[@]}"; do
  wine_tally "$out" "$(basename "$out" .txt)"
done
pending_failed=0
wait "$pending_run" || pending_failed=1
cat "$stage/pending.txt"
echo "scenarios ran in $((SECONDS - scenarios_started)) s; the stage took $((SECONDS - started)) s"
echo "Wine stage: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$wine_pool_failed" -eq 0 ] && [ "$pending_failed" -eq 0 ]
