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

bash scripts/install-deps.sh

echo "== Links (every relative link and #anchor in the Markdown files resolves)"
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

echo "== plain build"
build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/test --output-on-failure -j "$test_jobs"

echo "== Python package"
bash scripts/test-python.sh build/test/libpmkclock.so build/test/tests/libfailing_posix_spawn.so

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DPMK_SANITIZE=address,undefined -DPMK_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$test_jobs"

echo "== ThreadSanitizer"
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPMK_SANITIZE=thread -DPMK_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$test_jobs" -R 'Threads\.'

echo "== Fuzz targets (libFuzzer, ${PMK_FUZZ_SECONDS:-5} s each)"
PMK_FUZZ_SECONDS=${PMK_FUZZ_SECONDS:-5} bash scripts/fuzz.sh

echo "== Windows DLL (MinGW-w64 cross build)"
# With a yyjson source tree (PMK_WINDOWS_YYJSON_SOURCE_DIR, the copy in
# ../shared/third_party when it is there, or else fetched:
# scripts/windows-yyjson-dir.sh) the
# DLL and pmkctl.exe are linked, and the DLL's export table, imports and
# load-time code checked. Without one, every Windows source is still
# compiled against the real Windows headers, warnings as errors, with the
# host's copy of yyjson.h, and the objects are checked for load-time code.
win_args=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release)
PMK_WINDOWS_YYJSON_SOURCE_DIR=$(bash scripts/windows-yyjson-dir.sh)
export PMK_WINDOWS_YYJSON_SOURCE_DIR
win_args+=("$(bash scripts/windows-yyjson-dir.sh --cmake-arg build/windows-yyjson-header)")
build build/windows "${win_args[@]}"
[ -f build/windows/pmkclock.dll ] ||
  echo "no yyjson source tree for Windows (PMK_WINDOWS_YYJSON_SOURCE_DIR), none fetched: Windows" \
       "sources compiled, DLL not linked; skipped: the DLL's scenarios under Wine, the Windows" \
       "soak and every package"
ctest --test-dir build/windows --output-on-failure

echo "== yyjson fetch (the build's fetch against a local repository, offline refusals, a bare clone)"
bash scripts/test-yyjson-fetch.sh

echo "== Windows developers' builds (presets, no test dependencies, clang in MinGW mode and its DLL under Wine)"
bash scripts/test-windows-builds.sh

echo "== Wine stage (the Windows backend and pmkctl's Windows layer under Wine)"
bash scripts/test-wine.sh

echo "== GUI stage (pmktimer.exe driven through its window, under Wine on Xvfb)"
bash scripts/test-gui.sh

echo "== Linux GUI stage (pmktimer's GTK 4 window driven through AT-SPI on Xvfb, against logind and notification stand-ins)"
bash scripts/test-gui-linux.sh

echo "== Soak (Linux ${PMK_SOAK_SECONDS:-30} s, Wine ${PMK_SOAK_WINE_SECONDS:-10} s)"
bash scripts/soak.sh build/test

echo "== Packages (dist/: the Windows zip, the Debian packages, the wheels; installed and removed again)"
if [ -n "$PMK_WINDOWS_YYJSON_SOURCE_DIR" ]; then
  bash scripts/test-packages.sh
else
  echo "skipped: every package links yyjson in, and there is no yyjson source tree (see above)"
fi
