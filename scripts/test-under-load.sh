#!/usr/bin/env bash
# The Wine, GUI and soak stages (their test presets) under load, to show that none of their
# checks passes or fails by luck (not part of scripts/test.sh or CI):
#   cpu    a CPU load on every core (stress-ng --cpu 0) while they run;
#   copy   a second copy of the same stages running at once, in a clone of
#          this checkout's commit under build/, removed afterwards.
# Each load is run PMK_LOAD_RUNS times in a row (3), first on every core
# and then on two, under `taskset -c 0,1` (PMK_LOAD_CORES: the stages and
# their load both), and every run must pass. Prints each run's time and a
# table at the end.
#
#   bash scripts/test-under-load.sh                 every load, on all cores and on two
#   bash scripts/test-under-load.sh cpu copy-2      some: cpu, copy, cpu-2, copy-2
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
command -v stress-ng >/dev/null || { echo "test-under-load: stress-ng is not installed" >&2; exit 1; }

runs=${PMK_LOAD_RUNS:-3}
loads=("${@:-cpu copy cpu-2 copy-2}")
read -r -a loads <<<"${loads[*]}"
log_dir=$PWD/build/under-load
copy=$PWD/build/under-load-copy
rm -rf "$log_dir"
mkdir -p "$log_dir"

# The copy finds yyjson where this checkout does, whatever lies beside it.
PMK_WINDOWS_YYJSON_SOURCE_DIR=$(bash scripts/windows-yyjson-dir.sh)
export PMK_WINDOWS_YYJSON_SOURCE_DIR

# What this script started is ended by its own process ids, whatever
# happened; the clone is removed.
load_pids=()
end_loads() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
trap 'end_loads; rm -rf "$copy"' EXIT

# The stages are the suite's, by their test presets (CMakePresets.json),
# never the live one, which must have the machine to itself.
stages() {  # stages FOLDER LOG [taskset ARGS...]: the three stages in FOLDER
  local folder=$1 log=$2
  shift 2
  (cd "$folder" &&
   "$@" ctest --preset wine &&
   "$@" ctest --preset gui &&
   "$@" ctest --preset soak) >"$log" 2>&1
}

results=()
for load in "${loads[@]}"; do
  pin=()
  [[ $load == *-2 ]] && pin=(taskset -c "${PMK_LOAD_CORES:-0,1}")
  case ${load%-2} in
    cpu | copy) ;;
    *) echo "test-under-load: no load named $load (cpu, copy, cpu-2, copy-2)" >&2; exit 2 ;;
  esac
  if [ "${load%-2}" = copy ]; then
    rm -rf "$copy"
    git clone -q --no-hardlinks "$PWD" "$copy"
    git -C "$copy" checkout -q "$(git rev-parse HEAD)"
  fi
  for run in $(seq "$runs"); do
    name=$load-$run
    # Each folder's own suite tree and the Windows tree its stages use.
    folders=("$PWD")
    [ "${load%-2}" = copy ] && folders+=("$copy")
    for folder in "${folders[@]}"; do
      (cd "$folder" && cmake --preset linux >/dev/null && cmake --build --preset linux >/dev/null &&
       bash scripts/build-tree.sh mingw >/dev/null)
    done
    echo "== under load: $name"
    began=$SECONDS
    if [ "${load%-2}" = cpu ]; then
      "${pin[@]}" stress-ng --cpu 0 --quiet &
      load_pids+=($!)
    else
      stages "$copy" "$log_dir/$name-copy.log" "${pin[@]}" &
      load_pids+=($!)
    fi
    status=0
    stages "$PWD" "$log_dir/$name.log" "${pin[@]}" || status=$?
    copy_status=0
    if [ "${load%-2}" = copy ]; then
      wait "${load_pids[0]}" || copy_status=$?
      load_pids=()
    else
      end_loads
    fi
    seconds=$((SECONDS - began))
    result=ok
    [ "$status" -eq 0 ] || result=FAIL
    [ "$copy_status" -eq 0 ] || result="$result (the copy: FAIL)"
    echo "== under load: $name: $result in $seconds s (log $log_dir/$name.log)"
    results+=("$(printf '%-10s %8s  %s' "$name" "$seconds" "$result")")
    if [ "$result" != ok ]; then
      grep -h 'FAIL' "$log_dir/$name"*.log | head -n 20 || true
    fi
  done
  rm -rf "$copy"
done

echo
printf '%-10s %8s  %s\n' run seconds result
printf '%s\n' "${results[@]}"
! printf '%s\n' "${results[@]}" | grep -q FAIL
