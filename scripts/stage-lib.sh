# What the scripts of a test stage share; sourced, not run.
#
#   source scripts/stage-lib.sh
#   stage_begin FOLDER    empties build/FOLDER and sets work to it, started
#                         to now, jobs to PMK_BUILD_JOBS or the cores
#   ok TEXT...            prints a passed check and counts it in passed
#   fail TEXT...          prints a failed check and ends the stage
stage_begin() {
  started=$SECONDS
  jobs=${PMK_BUILD_JOBS:-$(nproc)}
  work=$PWD/build/$1
  rm -rf "$work"
  mkdir -p "$work"
  passed=0
}
ok() { echo "  ok   $*"; passed=$((passed + 1)); }
fail() { echo "  FAIL $*" >&2; exit 1; }
