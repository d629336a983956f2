#!/usr/bin/env bash
# Windows developers' builds, as far as a Debian machine can show them:
#
#   presets      CMakePresets.json parses and offers the Windows presets;
#                their toolchain takes vcpkg's when VCPKG_ROOT names one
#   no test deps a plain configure without GTest and Google Benchmark says
#                that tests and benchmarks are off and builds the library;
#                asked for, tests require GTest
#   MSVC         the compile lines that a configure for MSVC (clang-cl)
#                generates: the static C runtime everywhere, /W4 /WX
#   clang        the whole Windows tree (the DLL, pmkctl.exe, the Wine stage's
#                and the soak's programs, the portable tests) built by a
#                second compiler, clang in MinGW mode with lld
#                (cmake/clang-mingw-w64-x86_64.cmake), warnings as errors; the
#                DLL's checks and the tests, run under Wine; and a short Wine
#                run of the scenarios against that DLL, in a prefix of its own
#
# Alone:  bash scripts/test-windows-builds.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD


source scripts/lib.sh
stage_begin windows-builds

echo "== Windows builds: presets"
presets=$(cmake --list-presets=all 2>&1) || { echo "$presets" >&2; fail "cmake --list-presets=all failed"; }
configure_presets=$(sed -n '/configure presets:/,/build presets:/p' <<<"$presets")
build_presets=$(sed -n '/build presets:/,$p' <<<"$presets")
for name in windows windows-ninja; do
  grep -q "\"$name\"" <<<"$configure_presets" || { echo "$presets" >&2; fail "no configure preset $name"; }
  grep -q "\"$name\"" <<<"$build_presets" || { echo "$presets" >&2; fail "no build preset $name"; }
done
ok "CMakePresets.json parses, with the configure and build presets windows and windows-ninja"
# The presets' toolchain, on this machine's compiler: with VCPKG_ROOT it
# includes that vcpkg's toolchain (here a stand-in that only says so), and
# without it nothing.
mkdir -p "$work/vcpkg/scripts/buildsystems"
echo 'message(STATUS "stand-in vcpkg toolchain included")' \
  >"$work/vcpkg/scripts/buildsystems/vcpkg.cmake"
for vcpkg_root in "$work/vcpkg" ""; do
  dir=$work/toolchain-vcpkg-root-$([ -n "$vcpkg_root" ] && echo set || echo unset)
  VCPKG_ROOT=$vcpkg_root cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/vcpkg-when-present.cmake \
    -DPMK_BUILD_TESTS=OFF -DPMK_BUILD_BENCHMARKS=OFF >"$dir.log" 2>&1 ||
    { cat "$dir.log" >&2; fail "configure with the presets' toolchain failed"; }
  included=$(grep -c 'stand-in vcpkg toolchain included' "$dir.log" || true)
  if [ -n "$vcpkg_root" ] && [ "$included" -eq 0 ]; then
    fail "with VCPKG_ROOT set, vcpkg's toolchain was not included"
  elif [ -z "$vcpkg_root" ] && [ "$included" -ne 0 ]; then
    fail "without VCPKG_ROOT, a vcpkg toolchain was included"
  fi
done
ok "the presets' toolchain takes vcpkg's exactly when VCPKG_ROOT is set"

echo "== Windows builds: a configure without the tests' dependencies"
nodeps=$work/no-test-deps
no_deps=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
cmake -S . -B "$nodeps" -G Ninja -DPMK_WERROR=ON "${no_deps[@]}" >"$nodeps.log" 2>&1 ||
  { cat "$nodeps.log" >&2; fail "a configure without GTest and Google Benchmark failed"; }
grep -q 'GTest not found, so the tests are off' "$nodeps.log" &&
  grep -q 'benchmark not found, so the benchmarks are off' "$nodeps.log" ||
  { cat "$nodeps.log" >&2; fail "configure does not say that tests and benchmarks are off"; }
cmake --build "$nodeps" -j "$jobs" >"$nodeps.build.log" 2>&1 ||
  { tail -n 40 "$nodeps.build.log" >&2; fail "the library did not build without the tests' dependencies"; }
[ -f "$nodeps/libpmkclock.so" ] || fail "no libpmkclock.so"
[ ! -e "$nodeps/tests" ] && [ ! -e "$nodeps/bench" ] || fail "tests or benchmarks were configured anyway"
ok "without GTest and Google Benchmark, configure says they are off and the library builds"
if cmake -S . -B "$work/tests-asked" -G Ninja -DPMK_BUILD_TESTS=ON "${no_deps[@]}" \
     >"$work/tests-asked.log" 2>&1; then
  fail "PMK_BUILD_TESTS=ON without GTest configured"
fi
grep -q 'GTest' "$work/tests-asked.log" || { cat "$work/tests-asked.log" >&2; fail "no word of GTest"; }
ok "PMK_BUILD_TESTS=ON without GTest stops configure"

echo "== Windows builds: MSVC's compile lines"
# clang-cl stands in for cl: CMake takes it for MSVC (MSVC is true), so the
# MSVC branch of the build is what generates. Nothing is compiled, as there
# are no MSVC headers or libraries here; the lines themselves are checked.
# clang takes cl's options when it is called clang-cl.
mkdir -p "$work/bin"
ln -s "$(command -v clang)" "$work/bin/clang-cl"
clang_cl=$work/bin/clang-cl
msvc_args=(-G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=AMD64
           -DCMAKE_C_COMPILER="$clang_cl" -DCMAKE_CXX_COMPILER="$clang_cl"
           -DCMAKE_C_COMPILER_TARGET=x86_64-pc-windows-msvc -DCMAKE_CXX_COMPILER_TARGET=x86_64-pc-windows-msvc
           -DCMAKE_C_COMPILER_WORKS=ON -DCMAKE_CXX_COMPILER_WORKS=ON -DCMAKE_LINKER=lld-link
           -DCMAKE_RC_COMPILER=llvm-rc -DCMAKE_MT=llvm-mt -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
           -DPMK_WERROR=ON -Wno-dev
           "$(bash scripts/windows-yyjson-dir.sh --cmake-arg "$work/yyjson-header")")
for config in Release:-MT Debug:-MTd; do
  dir=$work/msvc-${config%%:*}
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="${config%%:*}" "${msvc_args[@]}" >"$dir.log" 2>&1 ||
    { cat "$dir.log" >&2; fail "MSVC: configure failed"; }
  why=$(python3 - "$dir/compile_commands.json" "${config#*:}" "$root/src/" <<'PY'
import json, shlex, sys
commands, runtime, own = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
for c in commands:
    if c["file"].endswith(".rc"):
        continue  # resources: rc takes no C runtime or warning options
    words = shlex.split(c["command"])
    runtimes = [w for w in words if w.lstrip("-/") in ("MT", "MTd", "MD", "MDd")]
    if runtimes != [runtime]:
        print(f"{c['file']}: C runtime {runtimes}, not {runtime}")
    if c["file"].startswith(own) and not {"/W4", "/WX"} <= set(words):
        print(f"{c['file']}: no /W4 /WX")
if not any(c["file"].startswith(own) for c in commands):
    print("no source of src/ is compiled")
PY
)
  [ -z "$why" ] || { echo "$why" >&2; fail "MSVC (${config%%:*}): the compile lines are not as they must be"; }
done
ok "as MSVC builds, every source takes the static C runtime (-MT, Debug -MTd), and the library's take /W4 /WX"

echo "== Windows builds: clang in MinGW mode"
source scripts/lib.sh
wine_find test-windows-builds
# One prefix for the tests and the DLL's scenarios, made while clang builds.
stage=$work/clang-wine
run=$stage/run
cwd=$run/cwd
prefix=$stage/prefix
mkdir -p "$cwd" "$stage/out"
wine_boot_prefix "$prefix" "$stage/wineboot.log" &
boot=$!
trap 'kill "$boot" 2>/dev/null || true' EXIT
clang_started=$SECONDS
clang_tree=$work/clang
toolchain=cmake/clang-mingw-w64-x86_64.cmake
clang_args=(-S . -B "$clang_tree" -G Ninja -DPMK_WERROR=ON -DCMAKE_BUILD_TYPE=Release
            -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPMK_BUILD_WINE_STAGE=ON -DPMK_BUILD_WINE_SOAK=ON)
clang_args+=("$(bash scripts/windows-yyjson-dir.sh --cmake-arg "$work/yyjson-header")")
# The portable tests too, as Windows programs run under Wine, against a
# GTest built by the same compiler from the sources Debian ships with
# libgtest-dev.
gtest_source=/usr/src/googletest
if [ -f "$gtest_source/CMakeLists.txt" ]; then
  gtest=$work/gtest
  { cmake -S "$gtest_source" -B "$gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_TOOLCHAIN_FILE="$root/$toolchain" -DCMAKE_INSTALL_PREFIX="$gtest" &&
    cmake --build "$gtest-build" -j "$jobs" && cmake --install "$gtest-build"; } >"$gtest.log" 2>&1 ||
    { tail -n 40 "$gtest.log" >&2; fail "clang: GTest did not build"; }
  clang_args+=(-DPMK_BUILD_TESTS=ON -DGTest_DIR="$gtest/lib/cmake/GTest"
               -DCMAKE_CROSSCOMPILING_EMULATOR="$wine"
               -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST)
else
  echo "  skipped: the portable tests as Windows programs, as there is no $gtest_source (libgtest-dev)"
fi
cmake "${clang_args[@]}" >"$clang_tree.log" 2>&1 || { cat "$clang_tree.log" >&2; fail "clang: configure failed"; }
grep -q 'set(CMAKE_CXX_COMPILER_ID "Clang")' "$clang_tree"/CMakeFiles/*/CMakeCXXCompiler.cmake ||
  fail "clang: the build's compiler is not clang"
cmake --build "$clang_tree" -j "$jobs" >"$clang_tree.build.log" 2>&1 ||
  { grep -E 'error:|warning:' "$clang_tree.build.log" | head -n 40 >&2; fail "clang: the Windows tree did not build"; }
built_in=$((SECONDS - clang_started))

# The prefix's own services are started first, with no output to hold: a
# program's pipe stays open as long as anything Wine started from it runs.
wine_started=$SECONDS
wait "$boot" || { cat "$stage/wineboot.log" >&2; fail "the Wine prefix could not be made"; }
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX=$prefix WINEDEBUG=-all WINESERVER=$wineserver WINEARCH=win64
trap wine_stop EXIT
wine_start_services "$stage/wineboot.log"

# Its Wine stage is the mingw tree's (label wine); clang's DLL meets Wine below.
# As many Wine programs at a time as the suite gives this test (tests/resources.json).
ctest --test-dir "$clang_tree" --output-on-failure -j "${PMK_WINE_PARALLEL:-8}" -LE '^(wine|gui)$' >"$clang_tree.ctest.log" 2>&1 ||
  { cat "$clang_tree.ctest.log" >&2; fail "clang: the Windows build's tests failed"; }
ran=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$clang_tree.ctest.log")
if [ ! -f "$clang_tree/pmkclock.dll" ]; then
  ok "clang built every Windows source with warnings as errors (no yyjson source tree: nothing linked)"
  echo "  skipped: the Windows tests and the Wine run of clang's DLL, as nothing could be linked" \
       "without a yyjson source tree"
  echo "Windows builds: $passed passed in $((SECONDS - started)) s"
  exit 0
fi
ok "clang built the Windows tree with warnings as errors in $built_in s; its ${ran:-?} tests pass" \
   "(the DLL's exports, imports and load-time code, and the portable tests under Wine)"

cp "$clang_tree/pmkclock.dll" "$clang_tree/tests/windows/pmk_wine_dll.exe" \
   "$clang_tree/tests/windows/pmk_wine_error_text.exe" "$run/"
wine_install_standins "$prefix" "$clang_tree/tests/windows/pmk_standin.exe"
export WINEDLLOVERRIDES="$wine_standin_overrides;powrprof=n,b"
# A countdown, a helper that fires, disarming, dry-run mode, and the error
# text from many threads: each way the DLL reaches Windows once.
runs=(restart lock abort dry-run error-text)
pids=()
for name in "${runs[@]}"; do
  command=("$run/pmk_wine_dll.exe" "$name")
  [ "$name" = error-text ] && command=("$run/pmk_wine_error_text.exe")
  (cd "$cwd" && exec "$wine" "${command[@]}" </dev/null >"$stage/out/$name.txt" 2>&1) &
  pids+=($!)
done
failed_runs=()
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed_runs+=("${runs[$i]}")
done
for name in "${runs[@]}"; do
  summary=$(tr -d '\r' <"$stage/out/$name.txt" | grep -E '^dll/[a-z-]+: [0-9]+ passed, 0 failed$' || true)
  if [ -z "$summary" ]; then
    tr -d '\r' <"$stage/out/$name.txt" >&2
    fail "clang's DLL under Wine: $name did not pass"
  fi
done
[ ${#failed_runs[@]} -eq 0 ] || fail "clang's DLL under Wine: ${failed_runs[*]} exited with failure"
ok "clang's DLL under Wine: ${runs[*]} pass ($((SECONDS - wine_started)) s with the prefix)"

echo "Windows builds: $passed passed in $((SECONDS - started)) s"
