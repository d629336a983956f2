#!/usr/bin/env bash
# The GUI stage: pmktimer.exe, the window for Windows users, on pmkclock.dll
# in a real Win32 GUI (Debian's Wine) on a virtual X server (Xvfb), driven
# through its window by a Win32 program (tests/gui/win32/gui_driver.cpp). One
# Xvfb and one booted Wine prefix per run; each scenario runs in a copy of
# that prefix, with its own wineserver, so that no scenario sees another's
# window, icon or helper. The whole run is done at 96 and at 144 DPI.
# As in the Wine stage, logging stand-ins replace shutdown.exe,
# rundll32.exe, timeout.exe and powershell.exe in each prefix, so that an
# armed action really runs, and is logged.
#
# Screenshots go to build/gui-shots/ (artifacts, not checks).
#
#   bash scripts/test-gui.sh
#   PMK_GUI_SCENARIOS="countdown adjust" PMK_GUI_DPIS=96 bash scripts/test-gui.sh
set -euo pipefail
cd "$(dirname "$0")/.."


source scripts/lib.sh
wine_find test-gui

stage=$PWD/build/gui
bin=$stage/bin
shots=$PWD/build/gui-shots
started=$SECONDS

echo "== GUI stage: build"
wine_build_tree
tree=$wine_tree
if [ ! -f "$tree/tools/pmktimer.exe" ]; then
  echo "pmktimer.exe is not linked (no yyjson source tree for Windows): the GUI stage is skipped"
  exit 0
fi

rm -rf "$stage" "$shots"
mkdir -p "$bin" "$shots"
# pmktimer.exe and pmkctl.exe beside the DLL they link, as they ship.
cp "$tree/tools/pmktimer.exe" "$tree/tools/pmkctl.exe" "$tree/pmkclock.dll" \
   "$tree/tests/windows/pmk_gui_driver.exe" "$bin/"
standin=$tree/tests/windows/pmk_standin.exe
dpis=(${PMK_GUI_DPIS:-96 144})

# Everything this stage starts is ended here, by its own process ids and
# its own prefixes' servers, whatever happened.
xvfb_pid=""
prefixes=()
stop_all() {
  local p
  for p in "${prefixes[@]}"; do
    WINEPREFIX=$p "$wineserver" -k >/dev/null 2>&1 || true
  done
  for p in "${prefixes[@]}"; do
    WINEPREFIX=$p "$wineserver" -w >/dev/null 2>&1 || true
  done
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap stop_all EXIT

echo "== GUI stage: display"
# Xvfb picks a free display number itself and writes it to -displayfd.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$stage/display" >"$stage/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 300); do
  number=$(tr -dc '0-9' <"$stage/display")
  if [ -n "$number" ] && xdpyinfo -display ":$number" >/dev/null 2>&1; then
    display=:$number
    break
  fi
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "test-gui: Xvfb did not answer within 30 s (the machine may be overloaded)" >&2
  cat "$stage/xvfb.log" >&2
  exit 1
fi
echo "Xvfb on $display, pid $xvfb_pid"

unset WAYLAND_DISPLAY
export DISPLAY=$display WINEDEBUG=-all WINESERVER=$wineserver WINEARCH=win64
# With a display, D-Bus would start a session bus of its own for Wine.
export DBUS_SESSION_BUS_ADDRESS=disabled:

echo "== GUI stage: prefix"
boot_started=$SECONDS
base=$stage/base-96
prefixes+=("$base")
# A copy of the prefix that the Wine stages boot once (scripts/lib.sh),
# made ready for a display here.
wine_boot_prefix "$base" "$stage/wineboot.log"
(
  export WINEPREFIX=$base
  # Debian's Wine does not find its own fonts: caption buttons would draw as
  # letters, and with no TrueType font at all Wine crashes in a loop.
  dpkg -L fonts-wine | grep -E '\.ttf$' | xargs cp -t "$base/drive_c/windows/Fonts/"
  # One default virtual desktop: the driver and pmktimer share it, and the
  # desktop named "shell" has a taskbar with a notification area.
  "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d shell /f
  "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shell /d 1024x768 /f
  # A crash dialog would hang the run.
  "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
  wine_install_standins "$base" "$standin"
  "$wineserver" -w
) >>"$stage/wineboot.log" 2>&1
for dpi in "${dpis[@]}"; do
  [ "$dpi" = 96 ] && continue
  prefixes+=("$stage/base-$dpi")
  wine_copy_prefix "$base" "$stage/base-$dpi"
  (
    export WINEPREFIX=$stage/base-$dpi
    "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f
    "$wineserver" -w
  ) >>"$stage/wineboot.log" 2>&1
done
echo "prefix made in $((SECONDS - boot_started)) s"

mapfile -t scenarios < <(cd "$bin" && WINEPREFIX=$base "$wine" pmk_gui_driver.exe list </dev/null |
                           tr -d '\r')
WINEPREFIX=$base "$wineserver" -k; WINEPREFIX=$base "$wineserver" -w
if [ -n "${PMK_GUI_SCENARIOS:-}" ]; then
  read -r -a scenarios <<<"$PMK_GUI_SCENARIOS"
fi
if [ ${#scenarios[@]} -eq 0 ]; then
  echo "test-gui: the driver lists no scenarios" >&2
  exit 1
fi


run_scenario() {  # run_scenario DPI NAME [SHOTS]
  local dpi=$1 name=$2 dir=$stage/$1/$2 shots_to=""
  local prefix=$dir/prefix code=0
  [ -n "${3:-}" ] && shots_to=$(wine_path "$dir/shots")
  mkdir -p "$dir/shots"
  wine_copy_prefix "$stage/base-$dpi" "$prefix"
  export WINEPREFIX=$prefix
  # Wine runs its own builtin program in place of a file in system32 unless
  # the program is named native. The limit only stops a hung run.
  (cd "$dir" &&
   PMK_STANDIN_LOG=$(wine_path "$dir/standin.log") PMK_GUI_SHOTS=$shots_to PMK_GUI_DPI=$dpi \
   WINEDLLOVERRIDES=$wine_standin_overrides \
     exec timeout 300 "$wine" "$bin/pmk_gui_driver.exe" "$name" </dev/null) >"$dir/out.txt" 2>&1 ||
    code=$?
  wine_report_leftovers "$prefix" "$dir/out.txt" 30 pmktimer pmk_gui_driver pmkctl cmd conhost \
                        timeout shutdown rundll32 powershell || code=1
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  # Its output and screenshots stay; the prefix is done with.
  rm -rf "$prefix"
  return "$code"
}

echo "== GUI stage: scenarios (${#scenarios[@]} at ${dpis[*]} DPI)"
scenarios_started=$SECONDS
runs=()
shot_runs=()
# Each scenario is a Wine session of its own on the one display; at most
# this many run at a time (scripts/lib.sh).
parallel=${PMK_GUI_PARALLEL:-12}
for dpi in "${dpis[@]}"; do
  for s in "${scenarios[@]}"; do
    prefixes+=("$stage/$dpi/$s/prefix")
    runs+=("$dpi/$s")
    # Wine captures only what no other virtual desktop covers: the
    # screenshots are taken alone on the display, after the others.
    if [ "$s" = screenshots ]; then
      shot_runs+=("$dpi")
      continue
    fi
    wine_pool_run "$parallel" run_scenario "$dpi" "$s"
  done
done
wine_pool_wait
failed_runs=$wine_pool_failed
for dpi in "${shot_runs[@]}"; do
  run_scenario "$dpi" screenshots with-shots || failed_runs=$((failed_runs + 1))
done

passed=0
failed=0
for run in "${runs[@]}"; do
  echo "-- ${run%%/*} DPI"
  wine_tally "$stage/$run/out.txt" "gui/${run#*/} at ${run%%/*} DPI"
  # Screenshots: the whole desktop, and the window alone where it showed.
  for bmp in "$stage/$run"/shots/*.bmp; do
    [ -e "$bmp" ] || continue
    shot=${run%%/*}-$(basename "$bmp" .bmp)
    convert "$bmp" "$shots/$shot.png"
    rect=${bmp%.bmp}.rect
    [ -f "$rect" ] && convert "$bmp" -crop "$(cat "$rect")" +repage "$shots/$shot-window.png"
  done
done
echo "screenshots in build/gui-shots/: $(find "$shots" -name '*.png' | wc -l)"
echo "scenarios ran in $((SECONDS - scenarios_started)) s; the stage took $((SECONDS - started)) s"
echo "GUI stage: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$failed_runs" -eq 0 ]
