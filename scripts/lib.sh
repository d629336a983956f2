# What the scripts share, each written once; sourced, not run.
#
#   source scripts/lib.sh
#
# Checks:
#   stage_begin FOLDER           empties build/FOLDER and sets work to it, started
#                                to now, jobs to PMK_BUILD_JOBS or the cores
#   ok TEXT...                   prints a passed check and counts it in passed
#   fail TEXT...                 prints a failed check and ends the script
#   dry_run_lock_pattern PLATFORM
#                                prints the pattern of the status document of a
#                                dry-run lock armed for 60 s on PLATFORM
#                                (linux or windows), for [[ =~ ]]
#
# Wine:
#   wine_find NAME               sets wine and wineserver, or stops NAME
#   wine_processes PREFIX PROGRAM...
#                                prints "PID COMMAND" for each process of the
#                                Wine prefix PREFIX that runs one of the
#                                PROGRAMs (names without ".exe")
#   wine_report_leftovers PREFIX OUT SECONDS PROGRAM...
#                                waits up to SECONDS until PREFIX
#                                runs none of the PROGRAMs, then appends an
#                                ok or FAIL line to OUT; 1 when some are left
#   wine_tally OUT NAME          prints a scenario program's output OUT and adds
#                                its summary's counts, and its leftovers line,
#                                to the caller's passed and failed; an output
#                                without a summary counts as one failure
#   wine_copy_prefix FROM TO     copies the Wine prefix FROM to TO, Wine's own
#                                programs and libraries as hard links
#   wine_pool_run LIMIT COMMAND...
#                                runs COMMAND in the background once fewer
#                                than LIMIT of the pool's commands run
#   wine_pool_wait               waits for all of them; wine_pool_failed
#                                counts those that failed
#   wine_build_tree              configures and builds the MinGW-w64 tree of
#                                the Wine stages, build/windows (the test
#                                suite's Windows cross build; without a
#                                yyjson source tree for Windows the host's
#                                yyjson.h goes to build/windows-yyjson-header)
#   wine_boot_prefix PREFIX LOG  makes PREFIX a booted prefix of its own, a
#                                copy of one booted once for all the stages
#   wine_start_services LOG      starts WINEPREFIX's server, persistent, and
#                                its services, their output to LOG
#   wine_install_standins PREFIX STANDIN
#                                puts STANDIN in PREFIX's system directory as
#                                shutdown.exe, rundll32.exe, timeout.exe and
#                                powershell.exe
#   wine_stop                    ends WINEPREFIX's server and waits for it
#   wine_path PATH               prints PATH as a Windows program sees it (Z:\...)
#   wine_standin_overrides       WINEDLLOVERRIDES that make Wine run the stand-ins
#                                of system32 instead of its own programs

stage_begin() {
  started=$SECONDS
  jobs=${PMK_BUILD_JOBS:-$(nproc)}
  work=$PWD/build/$1
  rm -rf "$work"
  mkdir -p "$work"
  passed=0
}
passed=0
ok() { echo "  ok   $*"; passed=$((passed + 1)); }
fail() { echo "  FAIL $*" >&2; exit 1; }

# Why no load of this process's own can hold the whole machine's CPU, or
# nothing: under taskset, say, it may run on only some of the CPUs, and the
# others stay idle whatever it starts.
cpus_out_of_reach() {
  local usable online
  usable=$(nproc)
  online=$(getconf _NPROCESSORS_ONLN)
  [ "$usable" -ge "$online" ] ||
    echo "this process may run on $usable of the machine's $online CPUs, so no load of its own can hold the whole machine's CPU"
}

dry_run_lock_pattern() {
  printf '%s' '^\{"pending":1,"action":"lock","remaining_s":(59|60),"platform":"'"$1"'","mechanism":"stub"\}$'
}

# Debian's wine64 keeps its launcher and server in Wine's own library
# folder, not on PATH.
wine_find() {
  wine=$(dpkg -L wine64 | grep -E '/wine64$' | head -n 1)
  wineserver=$(dpkg -L wine64 | grep -E '/wineserver64$' | head -n 1)
  if [ ! -x "$wine" ] || [ ! -x "$wineserver" ]; then
    echo "$1: wine64's launcher or server not found" >&2
    exit 1
  fi
}

# Seen from Linux: a process belongs to a prefix through its environment,
# and Wine shows a Windows process by its command line, whose first word
# names the program with or without quotes, its folder and ".exe".
wine_processes() {
  local prefix=$1; shift
  local environ pid command program wanted
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "WINEPREFIX=$prefix" || continue
    command=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" || true)
    program=${command%% *}
    program=${program//\"/}
    program=${program##*\\}
    program=${program,,}
    program=${program%.exe}
    for wanted in "$@"; do
      if [ "$program" = "$wanted" ]; then
        echo "$pid $command"
        break
      fi
    done
  done
}

# After a scenario, seen from Linux: wine_report_leftovers PREFIX OUTPUT
# SECONDS NAME... A console host ends a moment after the last program of its
# console, and later on a loaded machine, hence the wait of up to SECONDS
# (it ends as soon as nothing is left).
wine_report_leftovers() {
  local prefix=$1 out=$2 seconds=$3 left="" until
  shift 3
  until=$((SECONDS + seconds))
  while :; do
    left=$(wine_processes "$prefix" "$@")
    [ -z "$left" ] || [ "$SECONDS" -ge "$until" ] && break
    sleep 0.5
  done
  # A Wine process that ended with its server may have left half a line.
  [ ! -s "$out" ] || [ -z "$(tail -c 1 "$out")" ] || echo >>"$out"
  if [ -z "$left" ]; then
    echo "  ok   nothing the scenario started runs after it" >>"$out"
    return 0
  fi
  printf '  FAIL still running %s s after the scenario (the machine may be overloaded): %s\n' \
    "$seconds" "$left" >>"$out"
  return 1
}

# In place of the programs the Windows backend starts. Wine runs its own
# builtin program instead of a file in system32 unless the program is named
# native in WINEDLLOVERRIDES.
wine_standin_overrides="shutdown.exe,rundll32.exe,timeout.exe,powershell.exe=n"
# In a copied prefix those files are hard links to the original's, so each
# is replaced, never written through.
wine_install_standins() {
  local system32=$1/drive_c/windows/system32 name
  for name in shutdown.exe rundll32.exe timeout.exe; do
    cp --remove-destination "$2" "$system32/$name"
  done
  mkdir -p "$system32/WindowsPowerShell/v1.0"
  cp --remove-destination "$2" "$system32/WindowsPowerShell/v1.0/powershell.exe"
}

# A booted prefix of its own for a stage or a scenario: a copy of one that
# is booted once for every Wine stage of this checkout (build/wine-base,
# booted again when Wine is another version), without a display, Mono or
# Gecko. Several may ask at once; one boots, the others wait for it.
wine_boot_prefix() {  # wine_boot_prefix PREFIX LOG
  local base=$PWD/build/wine-base version
  version=$("$wine" --version 2>/dev/null || echo unknown)
  mkdir -p "$PWD/build"
  (
    flock 9
    if [ ! -d "$base" ] || [ "$(cat "$base.version" 2>/dev/null)" != "$version" ]; then
      rm -rf "$base" "$base.version"
      mkdir -p "$base"
      # No Mono or Gecko: nothing here needs them, and they would be looked
      # for on the network.
      env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$base" WINEARCH=win64 WINEDEBUG=-all \
          WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init </dev/null >"$2" 2>&1
      WINEPREFIX=$base "$wineserver" -w
      echo "$version" >"$base.version"
    else
      echo "a copy of $base ($version)" >"$2"
    fi
  ) 9>"$base.lock"
  rm -rf "$1"
  mkdir -p "$(dirname "$1")"
  wine_copy_prefix "$base" "$1"
}

wine_stop() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
}

wine_path() { printf 'Z:%s' "${1//\//\\}"; }

# Starts a persistent server for WINEPREFIX and the prefix's own services
# (wineboot), their output to LOG: started by the first program instead,
# they would hold its output pipe open for as long as they run.
wine_start_services() {  # wine_start_services LOG
  "$wineserver" -p </dev/null >/dev/null 2>&1
  env -u DISPLAY -u WAYLAND_DISPLAY WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot \
    </dev/null >>"$1" 2>&1
}

# The Windows programs of the Wine stages, and with a yyjson source tree
# (scripts/windows-yyjson-dir.sh) pmkclock.dll, pmkctl.exe, pmktimer.exe and
# the Windows soak: one tree for the Wine, GUI and soak stages, the preset
# mingw's (scripts/build-tree.sh). In the suite its build step has built it
# already (PMK_WINDOWS_TREE_READY=1), and the stages side by side only use it.
wine_tree=$PWD/build/windows
wine_build_tree() {
  if [ "${PMK_WINDOWS_TREE_READY:-}" = 1 ] && [ -f "$wine_tree/build.ninja" ]; then
    return 0
  fi
  bash scripts/build-tree.sh mingw
}

wine_tally() {
  local out=$1 name=$2 summary p f
  tr -d '\r' <"$out"
  summary=$(tr -d '\r' <"$out" | grep -E '^[a-z]+/[a-z0-9-]+: [0-9]+ passed, [0-9]+ failed$' || true)
  if [ -z "$summary" ]; then
    echo "  FAIL $name ended without its summary"
    failed=$((failed + 1))
  else
    read -r p f < <(sed -E 's/.*: ([0-9]+) passed, ([0-9]+) failed/\1 \2/' <<<"$summary")
    passed=$((passed + p))
    failed=$((failed + f))
  fi
  if grep -q '^  FAIL still running' "$out"; then
    failed=$((failed + 1))
  elif grep -q '^  ok   nothing the scenario started' "$out"; then
    passed=$((passed + 1))
  fi
}

# A booted prefix is some 500 MB, nearly all of it Wine's own programs and
# libraries in the system directories, which nothing writes once the prefix
# is booted: those are hard links to FROM's, and everything else (the
# registry, settings, fonts) is a copy of its own. So a stage can give
# each of thirty scenarios a prefix without thirty times the disk.
wine_copy_prefix() {
  local from=$1 to=$2 file
  cp -al "$from" "$to"
  while IFS= read -r -d '' file; do
    cp -p "$file" "$file.copy" && mv -f "$file.copy" "$file"
  done < <(find "$to" -type f ! \( \( -path '*/drive_c/windows/system32/*' \
                                       -o -path '*/drive_c/windows/syswow64/*' \) \
                                    \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.nls' \
                                       -o -iname '*.sys' -o -iname '*.drv' -o -iname '*.cpl' \
                                       -o -iname '*.acm' -o -iname '*.ocx' -o -iname '*.tlb' \
                                       -o -iname '*.ax' -o -iname '*.com' \) \) -print0)
}

# Wine's CreateProcess fails now and then with ERROR_INTERNAL_ERROR (1359)
# when dozens of Wine programs start at once, so the stages run theirs from
# a pool of bounded size.
wine_pool_pids=()
wine_pool_failed=0
declare -A wine_pool_commands=()
wine_pool_reap_one() {
  local ended="" kept=() pid status=0
  wait -n -p ended "${wine_pool_pids[@]}" || status=$?
  if [ "$status" -ne 0 ]; then
    wine_pool_failed=$((wine_pool_failed + 1))
    echo "  FAIL exited with status $status: ${wine_pool_commands[$ended]:-pid $ended}"
  fi
  for pid in "${wine_pool_pids[@]}"; do [ "$pid" = "$ended" ] || kept+=("$pid"); done
  wine_pool_pids=("${kept[@]}")
}
wine_pool_run() {
  local limit=$1
  shift
  while [ ${#wine_pool_pids[@]} -ge "$limit" ]; do wine_pool_reap_one; done
  "$@" &
  wine_pool_pids+=($!)
  wine_pool_commands[$!]="$*"
}
wine_pool_wait() {
  while [ ${#wine_pool_pids[@]} -gt 0 ]; do wine_pool_reap_one; done
}
