#!/usr/bin/env bash
# The Wine stage: the Windows backend in front of a real Win32 (Debian's
# Wine), with real waits, each scenario a test of its own (label wine;
# tests/windows/CMakeLists.txt registers them, tests/windows/wine-run.sh runs
# them): every command line of the five actions, helpers firing, ending and
# outliving their host, PowerShell's answers, the command prompt policy,
# dry-run mode, pmkctl.exe's Windows layer and its status and abort across
# processes, the error text from many threads and the real-machine check
# with the stand-ins. The same as
#
#   cmake --preset linux && cmake --build --preset linux &&
#   bash scripts/build-tree.sh mingw && ctest --preset wine
#
# With a yyjson source tree (scripts/windows-yyjson-dir.sh) pmkclock.dll is
# linked too and the same scenarios run against it.
#
# Alone:  bash scripts/test-wine.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null
cmake --build --preset linux
bash scripts/build-tree.sh mingw
ctest --preset wine
