#!/usr/bin/env bash
# The Windows programs' launcher under Wine: the CROSSCOMPILING_EMULATOR of
# the Wine stage's programs, so that ctest runs each scenario as a test.
#
#   wine-run.sh STAGE setup TREE      makes the stage (the fixture's set-up)
#   wine-run.sh STAGE cleanup         nothing may be left running; ends the servers
#   wine-run.sh STAGE list EXE OUT PREFIX
#                                     writes the scenarios' tests to OUT (at build time)
#   wine-run.sh STAGE [--quiet | --policy ROOT:VALUE] EXE ARGUMENT...
#                                     runs EXE's copy in the stage under Wine
#
# A stage (build/windows/wine-stage) holds the programs, copied into run/
# beside stand-ins that must never run (and in run/cwd, their current
# directory), and two booted prefixes with the logging stand-ins in their
# system directories: prefix/ for the scenarios side by side, and quiet/
# for those that must have a prefix to themselves (the command prompt
# policy, set with `reg add` and deleted again; the real-machine check).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
cd "$source_dir"
source scripts/lib.sh
wine_find wine-run
stage=$1
shift
run=$stage/run
cwd=$run/cwd

unset DISPLAY WAYLAND_DISPLAY
# Whatever the caller exported: a scenario that wants a dry run sets one.
unset PMK_DRY_RUN
export WINEDEBUG=-all WINESERVER=$wineserver WINEARCH=win64
# Wine runs its own builtin program in place of a file in system32 unless
# the program is named native. powrprof is native first, as on Windows, so
# that a planted copy would be loaded if anything looked for one outside
# the system directory.
overrides="$wine_standin_overrides;powrprof=n,b"
programs=(pmk_wine_seam pmk_wine_dll pmkctl_windows_layer_check pmk_real_machine_check pmk_wine_every
          pmkctl cmd conhost timeout shutdown rundll32 powershell)

case ${1:-} in
  setup)
    tree=$2
    rm -rf "$stage"
    mkdir -p "$cwd"
    cp "$tree/tests/windows/pmk_wine_seam.exe" "$tree/tests/windows/pmk_wine_dll.exe" \
       "$tree/tools/pmkctl_windows_layer_check.exe" "$run/"
    if [ -f "$tree/pmkclock.dll" ]; then
      # pmkctl.exe beside the DLL it links, as it ships.
      cp "$tree/pmkclock.dll" "$tree/tools/pmkctl.exe" "$tree/tests/windows/pmk_wine_error_text.exe" \
         "$tree/tests/windows/pmk_real_machine_check.exe" "$tree/tests/windows/pmk_wine_every.exe" \
         "$run/"
    fi
    standin=$tree/tests/windows/pmk_standin.exe
    for name in shutdown.exe rundll32.exe timeout.exe powershell.exe cmd.exe; do
      cp "$standin" "$run/$name"
      cp "$standin" "$cwd/$name"
    done
    # A logging powrprof.dll beside the programs and pmkclock.dll, and in
    # their current directory: the loader would take it first for an import.
    cp "$tree/tests/windows/planted/powrprof.dll" "$run/"
    cp "$tree/tests/windows/planted/powrprof.dll" "$cwd/"
    for prefix in prefix quiet; do
      wine_boot_prefix "$stage/$prefix" "$stage/$prefix.log"
      WINEPREFIX=$stage/$prefix wine_start_services "$stage/$prefix.log"
      wine_install_standins "$stage/$prefix" "$standin"
    done
    echo "stage made in $stage"
    ;;
  cleanup)
    # Once every scenario is over, nothing they started may still run
    # (Wine's own services aside). A console host ends a moment after the
    # last program of its console, and later on a loaded machine, so up to
    # 30 s are given for that; a helper that hangs or was left suspended stays.
    status=0
    for prefix in prefix quiet; do
      left=()
      for _ in $(seq 60); do
        mapfile -t left < <(wine_processes "$stage/$prefix" "${programs[@]}")
        [ ${#left[@]} -eq 0 ] && break
        sleep 0.5
      done
      if [ ${#left[@]} -eq 0 ]; then
        echo "  ok   nothing the scenarios started runs after them ($prefix)"
      else
        printf '  FAIL still running 30 s after the scenarios (the machine may be overloaded): %s\n' \
          "${left[@]}"
        status=1
      fi
      WINEPREFIX=$stage/$prefix "$wineserver" -k >/dev/null 2>&1 || true
      WINEPREFIX=$stage/$prefix "$wineserver" -w >/dev/null 2>&1 || true
    done
    exit "$status"
    ;;
  list)
    # The scenarios, as each program lists them, become tests of their own;
    # the launcher is their emulator. Listed in a prefix of its own.
    exe=$2 out=$3 test_prefix=${4:-}
    kind=$(basename "$exe" .exe)
    kind=${kind#pmk_wine_}
    area="${test_prefix}Wine${kind^}"
    list_prefix=$stage-list/$kind
    mkdir -p "$stage-list"
    [ -d "$list_prefix" ] || wine_boot_prefix "$list_prefix" "$stage-list/boot.log"
    # A program without scenarios of the kind (list-alone) says so and
    # exits with failure: none, then.
    listed() {
      local names status=0
      names=$(WINEPREFIX=$list_prefix "$wine" "$exe" "$1" </dev/null 2>/dev/null | tr -d '\r') ||
        status=$?
      if [ "$status" -ne 0 ]; then
        [ "$1" = list-alone ] && return 0
        echo "wine-run: $exe list exited with $status" >&2
        exit 1
      fi
      printf '%s\n' "$names"
    }
    environment="PMK_DRY_RUN=unset:;LANGUAGE=unset:;LC_ALL=unset:;LC_MESSAGES=unset:;LANG=set:C.UTF-8"
    properties="LABELS wine TIMEOUT 300 FIXTURES_REQUIRED wine_stage ENVIRONMENT_MODIFICATION [==[$environment]==]"
    {
      echo "# Written by tests/windows/wine-run.sh list after $exe was built."
      for which in list list-alone; do
        while IFS= read -r scenario; do
          [ -n "$scenario" ] || continue
          if [ "$which" = list ]; then
            echo "add_test([==[$area.$scenario]==] bash [==[$0]==] [==[$stage]==] [==[$exe]==] [==[$scenario]==])"
            # Wine's CreateProcess fails now and then when dozens start at once.
            echo "set_tests_properties([==[$area.$scenario]==] PROPERTIES $properties RESOURCE_GROUPS wine:1)"
          else
            for setting in HKCU:1 HKLM:2; do
              name="$area.$scenario-${setting%%:*}"
              echo "add_test([==[$name]==] bash [==[$0]==] [==[$stage]==] --policy $setting [==[$exe]==] [==[$scenario]==])"
              echo "set_tests_properties([==[$name]==] PROPERTIES $properties RESOURCE_LOCK wine_quiet_prefix)"
            done
          fi
        done < <(listed "$which")
      done
    } >"$out.new"
    WINEPREFIX=$list_prefix "$wineserver" -k >/dev/null 2>&1 || true
    grep -q add_test "$out.new" || { echo "wine-run: $exe lists no scenarios" >&2; exit 1; }
    mv "$out.new" "$out"
    ;;
  *)
    prefix=$stage/prefix
    policy=""
    if [ "$1" = --policy ]; then
      policy=$2
      prefix=$stage/quiet
      shift 2
    elif [ "$1" = --quiet ]; then
      prefix=$stage/quiet
      shift
    fi
    exe=$(basename "$1")
    shift
    export WINEPREFIX=$prefix WINEDLLOVERRIDES=$overrides
    key='Software\Policies\Microsoft\Windows\System'
    if [ -n "$policy" ]; then
      root=${policy%%:*}
      # Set as an administrator would; deleted again however the run ends.
      trap '"$wine" reg delete "$root\\$key" /v DisableCMD /f </dev/null >/dev/null 2>&1 || true' EXIT
      "$wine" reg add "$root\\$key" /v DisableCMD /t REG_DWORD /d "${policy##*:}" /f \
        </dev/null >/dev/null 2>&1
    fi
    cd "$cwd"
    status=0
    "$wine" "$run/$exe" "$@" </dev/null 2>&1 | tr -d '\r' || status=$?
    exit "$status"
    ;;
esac
