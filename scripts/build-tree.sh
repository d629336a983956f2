#!/usr/bin/env bash
# Configures and builds one of the trees of CMakePresets.json by its preset:
# the suite's build step (the target suite_trees) builds the trees beside
# its own with this, and so do the scripts that need one.
#
#   bash scripts/build-tree.sh PRESET      asan, tsan, fuzz, mingw, clang-mingw
#
# A Windows tree links yyjson from the source tree that
# scripts/windows-yyjson-dir.sh finds; without one it compiles every Windows
# source against the host's yyjson.h and links nothing, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?usage: build-tree.sh PRESET}
args=()
case $preset in
  mingw | clang-mingw)
    args+=("$(bash scripts/windows-yyjson-dir.sh --cmake-arg "build/$preset-yyjson-header")") ;;
esac
cmake --preset "$preset" "${args[@]}" >/dev/null
cmake --build --preset "$preset"
