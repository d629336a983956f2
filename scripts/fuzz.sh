#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang and runs each one
# for PMK_FUZZ_SECONDS seconds (default 20), starting from its checked-in
# seed corpus in tests/fuzz/corpus/<target>/. Prints one line per target
# with its executions and final coverage. The targets run side by side, as
# many at a time as there are cores; a finding is reported with its
# reproducer under build/fuzz/, and the exit status is then non-zero.
#
# The inputs each run finds go to build/fuzz/corpus/<target>/, never into
# the seed corpus; a reproducer of a fixed finding belongs there by hand.
#
#   bash scripts/fuzz.sh [TARGET...]       PMK_FUZZ_SECONDS=600 for a long run
#   bash scripts/fuzz.sh --no-build TARGET  runs a target of the fuzz preset's
#                                          tree as it stands (the suite's tests)
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
if [ "${1:-}" = --no-build ]; then
  build=0
  shift
fi
seconds=${PMK_FUZZ_SECONDS:-20}
out=$PWD/build/fuzz
tree=$out/tree
all_targets=(fuzz_when fuzz_helper_cmdline fuzz_session_id fuzz_exports fuzz_win_command_line)
targets=("${@:-${all_targets[@]}}")

if [ "$build" -eq 1 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target "${targets[@]}"
fi

# One target's run; its report goes to build/fuzz/TARGET.report, and its
# status says whether it found something.
fuzz_one() {
  local target=$1 seeds corpus log status runs coverage reproducer
  seeds=$PWD/tests/fuzz/corpus/$target
  corpus=$out/corpus/$target
  log=$out/$target.log
  if [ ! -d "$seeds" ]; then
    echo "fuzz: no seed corpus for $target ($seeds)"
    return 1
  fi
  mkdir -p "$corpus"
  rm -f "$out/$target"-crash-* "$out/$target"-leak-* "$out/$target"-timeout-* \
        "$out/$target"-oom-* "$out/$target"-slow-unit-*
  status=0
  # A single input that runs for 25 s is a hang, and so a finding too.
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$tree/tests/fuzz/$target" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$out/$target-" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  coverage=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)
  # A unit merely slower than libFuzzer's report threshold is written out too,
  # but only a crash, a leak, a time-out or running out of memory is a finding.
  reproducer=$(sed -nE 's/.*Test unit written to (.*)$/\1/p' "$log" | grep -v -- '-slow-unit-' |
               tail -n 1 || true)
  if [ "$status" -ne 0 ] || [ -n "$reproducer" ]; then
    echo "$target: FINDING after ${runs:-?} executions (${coverage:-no coverage line}); log $log"
    grep -vE '^ +#[0-9]+ ' "$log" | grep -E 'ERROR|SUMMARY|^fuzz_|^  ' | head -n 20 || true
    echo "reproducer: ${reproducer:-none written}"
    echo "rerun it:   $tree/tests/fuzz/$target ${reproducer:-}"
    return 1
  fi
  echo "$target: ${runs:-?} executions in ${seconds} s, final ${coverage:-coverage unknown}," \
       "corpus $(find "$corpus" -type f | wc -l) inputs"
}

# Each target runs for the same time whatever else runs, so they run side
# by side, as many at a time as there are cores.
at_once=$(nproc)
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n || true; done
  fuzz_one "$target" >"$out/$target.report" 2>&1 &
done
wait
# A run that ended well reported its executions and nothing else.
found=0
for target in "${targets[@]}"; do
  cat "$out/$target.report"
  grep -qE "^$target: [0-9?]+ executions in " "$out/$target.report" || found=1
done
exit "$found"
