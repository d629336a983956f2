#!/usr/bin/env bash
# The whole test suite: installs what is missing (Debian 12, as root), checks
# the links of the Markdown files, then builds and tests a plain build, the
# Python package against its library, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer
# build of the threaded tests, a short run of each fuzz target, the Windows
# cross build, the fetch of yyjson, Windows developers' builds (presets, a
# configure without test dependencies, clang's Windows build), the Windows
# backend and pmkctl's Windows layer under Wine, pmktimer's window under Wine
# on a virtual X server, pmktimer's GTK 4 window through AT-SPI on a virtual X
# server, the soak on Linux and under Wine, and last the
# packages of dist/.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage begins with `stage NAME [WHAT]`, which ends the one before; each
# prints its wall time as it ends, and the table of all of them is printed
# when the suite ends, also when a stage fails (that stage marked FAIL).
stage_names=() stage_seconds=() stage_results=()
stage_end() {  # stage_end RESULT
  [ ${#stage_names[@]} -gt 0 ] && [ ${#stage_results[@]} -lt ${#stage_names[@]} ] || return 0
  stage_seconds+=($((SECONDS - stage_started)))
  stage_results+=("$1")
  echo "== ${stage_names[-1]}: $1 in ${stage_seconds[-1]} s"
}
stage() {  # stage NAME [WHAT...]
  stage_end ok
  stage_names+=("$1")
  stage_started=$SECONDS
  echo "== $*"
}
stage_table() {
  local code=$? i
  stage_end "$([ "$code" -eq 0 ] && echo ok || echo FAIL)"
  echo
  printf '%-58s %8s  %s\n' stage seconds result
  for i in "${!stage_names[@]}"; do
    printf '%-58s %8s  %s\n' "${stage_names[i]}" "${stage_seconds[i]}" "${stage_results[i]}"
  done
  printf '%-58s %8s  %s\n' "the whole suite" "$SECONDS" "$([ "$code" -eq 0 ] && echo ok || echo FAIL)"
  return "$code"
}
trap stage_table EXIT

stage "set-up" "(scripts/install-deps.sh)"
bash scripts/install-deps.sh

stage "Links" "(every relative link and #anchor in the Markdown files resolves)"
bash scripts/check-links.sh

jobs=$(nproc)
# Many tests wait on real countdowns and barely use a core, so run more at a
# time than there are cores.
test_jobs=$(( jobs < 4 ? 8 : jobs * 2 ))
build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DPMK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

stage "plain build"
build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The tests that read the whole machine run in stages of their own, alone.
ctest --test-dir build/test --output-on-failure -j "$test_jobs" -LE '^(live|wine)$'

stage "Conditions, live" "(pmkctl's waits against this machine's real CPU, network, disk and idle time)"
ctest --test-dir build/test --output-on-failure -L '^live$'

stage "Python package"
bash scripts/test-python.sh build/test/libpmkclock.so build/test/tests/libfailing_posix_spawn.so

stage "AddressSanitizer + UndefinedBehaviorSanitizer"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DPMK_SANITIZE=address,undefined -DPMK_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$test_jobs" -LE '^(live|wine)$'

stage "ThreadSanitizer"
# Only the program that holds the threaded tests: the only ones run here.
cmake -S . -B build/tsan -G Ninja -DPMK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPMK_SANITIZE=thread -DPMK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target core_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$test_jobs" -R 'Threads\.'

stage "Fuzz targets" "(libFuzzer, ${PMK_FUZZ_SECONDS:-5} s each)"
PMK_FUZZ_SECONDS=${PMK_FUZZ_SECONDS:-5} bash scripts/fuzz.sh

stage "Windows DLL" "(MinGW-w64 cross build)"
# With a yyjson source tree (PMK_WINDOWS_YYJSON_SOURCE_DIR, the copy in
# ../shared/third_party when it is there, or else fetched:
# scripts/windows-yyjson-dir.sh) the
# DLL and pmkctl.exe are linked, and the DLL's export table, imports and
# load-time code checked. Without one, every Windows source is still
# compiled against the real Windows headers, warnings as errors, with the
# host's copy of yyjson.h, and the objects are checked for load-time code.
# The tree holds the Wine, GUI and soak stages' programs too, and those
# stages build in it (scripts/wine-lib.sh), so nothing is built twice.
win_args=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
          -DPMK_BUILD_WINE_STAGE=ON -DPMK_BUILD_WINE_SOAK=ON)
PMK_WINDOWS_YYJSON_SOURCE_DIR=$(bash scripts/windows-yyjson-dir.sh)
export PMK_WINDOWS_YYJSON_SOURCE_DIR
win_args+=("$(bash scripts/windows-yyjson-dir.sh --cmake-arg build/windows-yyjson-header)")
build build/windows "${win_args[@]}"
[ -f build/windows/pmkclock.dll ] ||
  echo "no yyjson source tree for Windows (PMK_WINDOWS_YYJSON_SOURCE_DIR), none fetched: Windows" \
       "sources compiled, DLL not linked; skipped: the DLL's scenarios under Wine, the Windows" \
       "soak and every package"
ctest --test-dir build/windows --output-on-failure

stage "yyjson fetch" "(the build's fetch against a local repository, offline refusals, a bare clone)"
bash scripts/test-yyjson-fetch.sh

stage "Windows developers' builds" "(presets, no test dependencies, clang in MinGW mode and its DLL under Wine)"
bash scripts/test-windows-builds.sh

stage "Wine stage" "(the Windows backend and pmkctl's Windows layer under Wine)"
bash scripts/test-wine.sh

stage "Conditions under Wine" "(pmkctl.exe's waits against this machine's real CPU and network)"
ctest --test-dir build/test --output-on-failure -L '^wine$'

stage "GUI stage" "(pmktimer.exe driven through its window, under Wine on Xvfb)"
bash scripts/test-gui.sh

stage "Linux GUI stage" "(pmktimer's GTK 4 window driven through AT-SPI on Xvfb, against logind and notification stand-ins)"
bash scripts/test-gui-linux.sh

stage "Soak" "(Linux ${PMK_SOAK_SECONDS:-30} s, Wine ${PMK_SOAK_WINE_SECONDS:-10} s)"
bash scripts/soak.sh build/test

stage "Packages" "(dist/: the Windows zip, the Debian packages, the wheels; installed and removed again)"
if [ -n "$PMK_WINDOWS_YYJSON_SOURCE_DIR" ]; then
  bash scripts/test-packages.sh
else
  echo "skipped: every package links yyjson in, and there is no yyjson source tree (see above)"
fi
