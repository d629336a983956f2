#!/usr/bin/env bash
# The GUI stage: pmktimer.exe, the window for Windows users, on pmkclock.dll
# in a real Win32 GUI (Debian's Wine) on a virtual X server (Xvfb), driven
# through its window by a Win32 program (tests/gui/win32/gui_driver.cpp). One
# Xvfb and one booted Wine prefix per run; each scenario runs in a copy of
# that prefix, with its own wineserver, so that no scenario sees another's
# window, icon or helper. The whole run is done at 96 and at 144 DPI.
# As in the Wine stage, logging stand-ins replace shutdown.exe,
# rundll32.exe, timeout.exe and powershell.exe in each prefix, so that an
# armed action really runs, and is logged. The in-german scenario runs under
# LANG=de_DE.UTF-8, which Wine takes as the display language, with the
# locale made by localedef into the stage's own folder (LOCPATH), so that
# the machine's locales are left alone.
#
# Screenshots go to build/gui-shots/ (artifacts, not checks).
#
# The live scenarios (named live-*) wait for the whole machine to go quiet
# under a load on every core (stress-ng, which this script starts and stops
# as the scenario asks): they are left out of a plain run and run alone,
# one at a time, with PMK_GUI_LIVE=1 (ctest -L live, which holds the
# machine's resource lock).
#
#   bash scripts/test-gui.sh
#   PMK_GUI_SCENARIOS="countdown adjust" PMK_GUI_DPIS=96 bash scripts/test-gui.sh
#   PMK_GUI_LIVE=1 bash scripts/test-gui.sh
#
# The suite runs each scenario at each DPI as a test of its own (label gui),
# with the display and the booted prefixes as their fixture:
#   bash scripts/test-gui.sh --setup     the displays and prefixes, left running
#   bash scripts/test-gui.sh --one DPI SCENARIO
#   bash scripts/test-gui.sh --cleanup   ends the displays and the servers
#   bash scripts/test-gui.sh --list OUT TEST_PREFIX
#                                        writes the scenarios' tests to OUT
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}


source scripts/lib.sh
wine_find test-gui
if [ "${PMK_GUI_LIVE:-}" = 1 ] && [ "$mode" = all ]; then
  reason=$(cpus_out_of_reach)
  [ -z "$reason" ] || { echo "skipped: $reason"; exit 77; }
fi

tree=$wine_tree
stage=$tree/gui-stage
bin=$stage/bin
shots=$PWD/build/gui-shots
started=$SECONDS

if [ "$mode" = --list ]; then
  # The driver's scenarios as tests, registered once it is built.
  out=$2 test_prefix=${3:-}
  mkdir -p "$stage-list"
  [ -d "$stage-list/prefix" ] || wine_boot_prefix "$stage-list/prefix" "$stage-list/boot.log"
  mapfile -t listed < <(cd "$tree/tests/windows" && env -u DISPLAY WINEPREFIX=$stage-list/prefix \
                          WINEDEBUG=-all "$wine" pmk_gui_driver.exe list </dev/null | tr -d '\r')
  WINEPREFIX=$stage-list/prefix "$wineserver" -k >/dev/null 2>&1 || true
  [ ${#listed[@]} -gt 0 ] || { echo "test-gui: the driver lists no scenarios" >&2; exit 1; }
  environment="PMK_DRY_RUN=unset:;LANGUAGE=unset:;LC_ALL=unset:;LC_MESSAGES=unset:;LANG=set:C.UTF-8"
  for dpi in 96 144; do
    for s in "${listed[@]}"; do
      # The live scenarios are the live test's (tests/CMakeLists.txt).
      case $s in live-*) continue ;; esac
      name="${test_prefix}GuiWin32.$s"
      [ "$dpi" = 96 ] || name="$name-${dpi}dpi"
      echo "add_test([==[$name]==] bash [==[$PWD/scripts/test-gui.sh]==] --one $dpi $s)"
      echo "set_tests_properties([==[$name]==] PROPERTIES LABELS gui TIMEOUT 400 FIXTURES_REQUIRED gui_display RESOURCE_GROUPS wine:1 ENVIRONMENT PMK_WINDOWS_TREE_READY=1 ENVIRONMENT_MODIFICATION [==[$environment]==])"
      # The screenshots and the away scenario have a display to themselves,
      # one run at a time.
      [ "$s" != screenshots ] && [ "$s" != away-input ] && [ "$s" != in-german ] || echo "set_tests_properties([==[$name]==] PROPERTIES RESOURCE_LOCK gui_shots_display)"
    done
  done >"$out.new"
  mv "$out.new" "$out"
  exit 0
fi

if [ "$mode" != --one ] && [ "$mode" != --cleanup ]; then
  echo "== GUI stage: build"
  wine_build_tree
fi
if [ ! -f "$tree/tools/pmktimer.exe" ]; then
  echo "pmktimer.exe is not linked (no yyjson source tree for Windows): the GUI stage is skipped"
  exit 0
fi

standin=$tree/tests/windows/pmk_standin.exe
locales=$stage/locales
dpis=(${PMK_GUI_DPIS:-96 144})
if [ "$mode" = all ] || [ "$mode" = --setup ]; then
  rm -rf "$stage" "$shots"
  mkdir -p "$bin" "$shots"
  # pmktimer.exe and pmkctl.exe beside the DLL they link, as they ship.
  cp "$tree/tools/pmktimer.exe" "$tree/tools/pmkctl.exe" "$tree/pmkclock.dll" \
     "$tree/tests/windows/pmk_gui_driver.exe" "$bin/"
  # German for the in-german scenario, without touching the machine's locales.
  mkdir -p "$locales"
  localedef -i de_DE -f UTF-8 "$locales/de_DE.UTF-8" >"$stage/localedef.log" 2>&1 || {
    echo "test-gui: localedef could not make de_DE.UTF-8:" >&2; cat "$stage/localedef.log" >&2; exit 1; }
fi

# Everything this stage starts is ended here, by its own process ids and
# its own prefixes' servers, whatever happened.
xvfb_pids=()
prefixes=()
stop_all() {
  local p
  for p in "${prefixes[@]}"; do
    WINEPREFIX=$p "$wineserver" -k >/dev/null 2>&1 || true
  done
  for p in "${prefixes[@]}"; do
    WINEPREFIX=$p "$wineserver" -w >/dev/null 2>&1 || true
  done
  for p in "${xvfb_pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
if [ "$mode" = --cleanup ]; then
  # The fixture's: the displays by the process ids the set-up wrote, the
  # base prefixes' servers.
  for dpi in "${dpis[@]}"; do prefixes+=("$stage/base-$dpi"); done
  stop_all
  for f in "$stage"/xvfb-*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    # Only an Xvfb of this stage's: its command line names the stage's log.
    if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q '^Xvfb '; then
      kill "$pid" 2>/dev/null || true
    fi
  done
  echo "screenshots in build/gui-shots/: $(find "$shots" -name '*.png' 2>/dev/null | wc -l)"
  exit 0
fi
[ "$mode" = --setup ] || [ "$mode" = --one ] || trap stop_all EXIT

start_display() {  # start_display NAME: an Xvfb of its own; sets display
  local name=$1 number=""
  # Xvfb picks a free display number itself and writes it to -displayfd;
  # the file is there before it starts, to be read while it is empty.
  : >"$stage/display-$name"
  if [ "$mode" = --setup ]; then
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
      3>"$stage/display-$name" >"$stage/xvfb-$name.log" 2>&1 </dev/null &
  else
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
      3>"$stage/display-$name" >"$stage/xvfb-$name.log" 2>&1 </dev/null &
  fi
  local pid=$!
  echo "$pid" >"$stage/xvfb-$name.pid"
  xvfb_pids+=("$pid")
  display=""
  for _ in $(seq 300); do
    number=$(tr -dc '0-9' <"$stage/display-$name")
    if [ -n "$number" ] && xdpyinfo -display ":$number" >/dev/null 2>&1; then
      display=:$number
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$display" ]; then
    echo "test-gui: Xvfb did not answer within 30 s (the machine may be overloaded)" >&2
    cat "$stage/xvfb-$name.log" >&2
    exit 1
  fi
  echo "Xvfb on $display, pid $pid"
}

if [ "$mode" = --one ]; then
  # The fixture's display; the screenshots have one to themselves, as Wine
  # captures only what no other virtual desktop covers.
  case $3 in screenshots | away-input | in-german) which=shots ;; *) which=main ;; esac
  display=:$(tr -dc '0-9' <"$stage/display-$which")
else
  echo "== GUI stage: display"
  start_display main
  main_display=$display
  [ "$mode" = --setup ] && start_display shots
  display=$main_display
fi

unset WAYLAND_DISPLAY
export DISPLAY=$display WINEDEBUG=-all WINESERVER=$wineserver WINEARCH=win64
# With a display, D-Bus would start a session bus of its own for Wine.
export DBUS_SESSION_BUS_ADDRESS=disabled:

if [ "$mode" = --one ]; then
  for dpi in "${dpis[@]}"; do prefixes+=("$stage/base-$dpi"); done
else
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
  # desktop named "shell" has a taskbar with a notification area. It is as
  # large as the screen, for the window at 144 DPI.
  "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d shell /f
  "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v shell /d 1280x1024 /f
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
fi
if [ "$mode" = --setup ]; then
  for p in "${prefixes[@]}"; do WINEPREFIX=$p "$wineserver" -k >/dev/null 2>&1 || true; done
  exit 0
fi

if [ "$mode" = --one ]; then
  scenarios=("$3")
else
  mapfile -t scenarios < <(cd "$bin" && WINEPREFIX=$base "$wine" pmk_gui_driver.exe list </dev/null |
                             tr -d '\r')
  WINEPREFIX=$base "$wineserver" -k; WINEPREFIX=$base "$wineserver" -w
  live=()
  others=()
  for s in "${scenarios[@]}"; do
    case $s in live-*) live+=("$s") ;; *) others+=("$s") ;; esac
  done
  if [ "${PMK_GUI_LIVE:-}" = 1 ]; then
    scenarios=("${live[@]}")
  else
    scenarios=("${others[@]}")
  fi
fi
if [ "$mode" != --one ] && [ -n "${PMK_GUI_SCENARIOS:-}" ]; then
  read -r -a scenarios <<<"$PMK_GUI_SCENARIOS"
fi
if [ ${#scenarios[@]} -eq 0 ]; then
  echo "test-gui: the driver lists no scenarios" >&2
  exit 1
fi


# A live scenario's load: stress-ng on every core from the moment the
# driver writes load.start in its folder until it writes load.stop; each
# step is answered with load.running or load.stopped.
load_watcher() {  # load_watcher DIR
  local dir=$1 stress=""
  trap '[ -n "$stress" ] && kill "$stress" 2>/dev/null; wait 2>/dev/null; exit 0' TERM
  while :; do
    if [ -e "$dir/load.start" ]; then
      rm -f "$dir/load.start" "$dir/load.stopped"
      stress-ng --cpu "$(nproc)" --timeout 300s --quiet &
      stress=$!
      touch "$dir/load.running"
    fi
    if [ -e "$dir/load.stop" ]; then
      rm -f "$dir/load.stop" "$dir/load.running"
      if [ -n "$stress" ]; then
        kill "$stress" 2>/dev/null || true
        wait "$stress" 2>/dev/null || true
        stress=""
      fi
      touch "$dir/load.stopped"
    fi
    sleep 0.1
  done
}

# The away scenario's input: a mouse movement over Wine's desktop (which
# GetLastInputInfo sees only as input into a Wine window) each time the
# driver writes input.request in its folder, answered with input.done.
input_watcher() {  # input_watcher DIR
  local dir=$1 x=300
  while :; do
    if [ -e "$dir/input.request" ]; then
      rm -f "$dir/input.request"
      x=$((x == 300 ? 340 : 300))
      xdotool mousemove "$x" 300 >/dev/null 2>&1 || true
      touch "$dir/input.done"
    fi
    sleep 0.05
  done
}

run_scenario() {  # run_scenario DPI NAME [SHOTS]
  local dpi=$1 name=$2 dir=$stage/$1/$2 shots_to=""
  local prefix=$dir/prefix code=0
  [ -n "${3:-}" ] && shots_to=$(wine_path "$dir/shots")
  local language=(LANG=C.UTF-8)
  case $name in
    in-german) language=(LANG=de_DE.UTF-8 LC_ALL= LOCPATH="$locales") ;;
  esac
  mkdir -p "$dir/shots"
  wine_copy_prefix "$stage/base-$dpi" "$prefix"
  local watcher=""
  case $name in
    live-*) load_watcher "$dir" & watcher=$! ;;
    away-input) input_watcher "$dir" & watcher=$! ;;
  esac
  export WINEPREFIX=$prefix
  # Wine runs its own builtin program in place of a file in system32 unless
  # the program is named native. The limit only stops a hung run.
  (cd "$dir" &&
   PMK_STANDIN_LOG=$(wine_path "$dir/standin.log") PMK_GUI_SHOTS=$shots_to PMK_GUI_DPI=$dpi \
   WINEDLLOVERRIDES=$wine_standin_overrides \
     exec env "${language[@]}" timeout 300 "$wine" "$bin/pmk_gui_driver.exe" "$name" </dev/null) \
    >"$dir/out.txt" 2>&1 ||
    code=$?
  if [ -n "$watcher" ]; then
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
  fi
  wine_report_leftovers "$prefix" "$dir/out.txt" 30 pmktimer pmk_gui_driver pmkctl cmd conhost \
                        timeout shutdown rundll32 powershell || code=1
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  # Its output and screenshots stay; the prefix is done with.
  rm -rf "$prefix"
  return "$code"
}

# A run's checks, counted, and its screenshots: the whole desktop, and the
# window alone where it showed.
report_run() {  # report_run DPI/SCENARIO
  local run=$1 bmp shot rect
  echo "-- ${run%%/*} DPI"
  wine_tally "$stage/$run/out.txt" "gui/${run#*/} at ${run%%/*} DPI"
  for bmp in "$stage/$run"/shots/*.bmp; do
    [ -e "$bmp" ] || continue
    shot=${run%%/*}-$(basename "$bmp" .bmp)
    convert "$bmp" "$shots/$shot.png"
    rect=${bmp%.bmp}.rect
    [ -f "$rect" ] && convert "$bmp" -crop "$(cat "$rect")" +repage "$shots/$shot-window.png"
  done
}

if [ "$mode" = --one ]; then
  dpi=$2 name=$3 code=0
  mkdir -p "$shots"
  rm -rf "${stage:?}/$dpi/$name"
  if [ "$name" = screenshots ] || [ "$name" = away-input ]; then
    run_scenario "$dpi" "$name" with-shots || code=$?
  else
    run_scenario "$dpi" "$name" || code=$?
  fi
  passed=0 failed=0
  report_run "$dpi/$name"
  [ "$code" -eq 0 ] && [ "$failed" -eq 0 ]
  exit
fi

echo "== GUI stage: scenarios (${#scenarios[@]} at ${dpis[*]} DPI)"
scenarios_started=$SECONDS
runs=()
shot_runs=()
# Each scenario is a Wine session of its own on the one display; at most
# this many run at a time (scripts/lib.sh).
parallel=${PMK_GUI_PARALLEL:-12}
# A live scenario reads the whole machine: nothing may run beside it.
[ "${PMK_GUI_LIVE:-}" = 1 ] && parallel=1
for dpi in "${dpis[@]}"; do
  for s in "${scenarios[@]}"; do
    prefixes+=("$stage/$dpi/$s/prefix")
    runs+=("$dpi/$s")
    # Wine captures only what no other virtual desktop covers: the
    # screenshots are taken alone on the display, after the others; so is
    # the away scenario, whose mouse is the display's.
    if [ "$s" = screenshots ] || [ "$s" = away-input ] ||
       [ "$s" = in-german ]; then
      shot_runs+=("$dpi/$s")
      continue
    fi
    wine_pool_run "$parallel" run_scenario "$dpi" "$s"
  done
done
wine_pool_wait
failed_runs=$wine_pool_failed
for run in "${shot_runs[@]}"; do
  run_scenario "${run%%/*}" "${run#*/}" with-shots || failed_runs=$((failed_runs + 1))
done

passed=0
failed=0
for run in "${runs[@]}"; do
  report_run "$run"
done
echo "screenshots in build/gui-shots/: $(find "$shots" -name '*.png' | wc -l)"
echo "scenarios ran in $((SECONDS - scenarios_started)) s; the stage took $((SECONDS - started)) s"
echo "GUI stage: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$failed_runs" -eq 0 ]
