#!/usr/bin/env bash
# The Windows soak under Wine: PMK_SOAK_WINE_THREADS threads (2) for
# PMK_SOAK_WINE_SECONDS (10) of pmk_schedule, pmk_abort and pmk_status
# against the linked pmkclock.dll (tests/soak/soak_wine.cpp), in a Wine
# prefix of its own under build/soak-wine/, with the Wine stage's logging
# stand-in in place of shutdown.exe, rundll32.exe, timeout.exe and
# powershell.exe. The DLL needs a yyjson source tree, as the Windows cross
# build takes it (scripts/windows-yyjson-dir.sh); without one the soak is
# skipped with a message.
#
# Alone:  bash scripts/soak-wine.sh
set -euo pipefail
cd "$(dirname "$0")/.."


seconds=${PMK_SOAK_WINE_SECONDS:-10}
threads=${PMK_SOAK_WINE_THREADS:-2}
yyjson=$(bash scripts/windows-yyjson-dir.sh)
if [ -z "$yyjson" ]; then
  echo "soak-wine: no yyjson source tree (PMK_WINDOWS_YYJSON_SOURCE_DIR): pmkclock.dll cannot" \
       "be linked, the Windows soak is skipped"
  exit 0
fi

source scripts/lib.sh
wine_find soak-wine

stage=$PWD/build/soak-wine
run=$stage/run
prefix=$stage/prefix

# The Wine stages' tree, which holds the soak's programs too.
wine_build_tree
tree=$wine_tree

rm -rf "$run"
mkdir -p "$run"
cp "$tree/tests/soak/pmk_soak_wine.exe" "$tree/pmkclock.dll" "$run/"

# No display; a server of this prefix alone, from the start to the end, and
# always ended here, so that nothing the soak started outlives it.
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX=$prefix WINEDEBUG=-all WINESERVER=$wineserver WINEARCH=win64
trap wine_stop EXIT
wine_boot_prefix "$prefix" "$stage/wineboot.log"
wine_start_services "$stage/wineboot.log"

wine_install_standins "$prefix" "$tree/tests/soak/pmk_soak_standin.exe"
export WINEDLLOVERRIDES=$wine_standin_overrides

echo "== soak: Windows under Wine, $threads threads for $seconds s"
status=0
(cd "$run" && "$wine" "$run/pmk_soak_wine.exe" 'C:\soak-standins.log' "$seconds" "$threads" \
   </dev/null) | tr -d '\r' || status=$?

# From Linux: nothing the soak started may still run (Wine's own services of
# the prefix aside); a busy machine may take a while to end them.
leftovers=()
for _ in $(seq 1 120); do
  mapfile -t leftovers < <(wine_processes "$prefix" pmk_soak_wine cmd conhost timeout shutdown \
                             rundll32 powershell)
  [ ${#leftovers[@]} -eq 0 ] && break
  sleep 0.25
done
if [ ${#leftovers[@]} -ne 0 ]; then
  printf '  FAIL still running 30 s after the soak (the machine may be overloaded): %s\n' "${leftovers[@]}"
  status=1
else
  echo "  ok   nothing the soak started runs after it (seen from Linux)"
fi
exit "$status"
