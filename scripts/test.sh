#!/usr/bin/env bash
# The whole test suite: installs what is missing (Debian 12, as root), then
# runs the CMake workflow preset "suite" (CMakePresets.json): it configures
# the suite's tree (build/test), builds it and, beside it, every other tree
# the suite tests (the sanitizers', the fuzz targets', the MinGW-w64 one),
# then runs every test of all of them through one ctest, side by side, each
# stage a label (docs/testing.md has the table), and last the tests labelled
# live alone. It ends with the table of stages, their seconds and results,
# also when one fails (marked FAIL, the exit status non-zero).
set -euo pipefail
cd "$(dirname "$0")/.."

began=$SECONDS
setup=ok
bash scripts/install-deps.sh || setup=FAIL
setup_seconds=$((SECONDS - began))
[ "$setup" = ok ] || { echo "== set-up (scripts/install-deps.sh) failed" >&2; exit 1; }

# The Windows trees link the yyjson they find once for all of them.
PMK_WINDOWS_YYJSON_SOURCE_DIR=$(bash scripts/windows-yyjson-dir.sh)
export PMK_WINDOWS_YYJSON_SOURCE_DIR
[ -n "$PMK_WINDOWS_YYJSON_SOURCE_DIR" ] ||
  echo "no yyjson source tree for Windows (PMK_WINDOWS_YYJSON_SOURCE_DIR), none fetched: Windows" \
       "sources compiled, DLL not linked; skipped: the DLL's scenarios under Wine, the Windows" \
       "soak and every package"

# Many tests wait on real countdowns and barely use a core, so ctest runs
# more at a time than there are cores; but every stage runs at once, builds
# among them, and a bounded wait must not meet a machine run into the ground.
jobs=$(nproc)
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(( jobs < 4 ? 8 : jobs + jobs / 2 ))}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}

exec python3 scripts/stage-table.py build/test --before "set-up=$setup_seconds:$setup" -- \
  cmake --workflow --preset suite
