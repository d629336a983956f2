#!/usr/bin/env bash
# Prints the yyjson source tree that the Windows cross build links into
# pmkclock.dll (and the packages link in): PMK_WINDOWS_YYJSON_SOURCE_DIR when
# it is set, otherwise the copy of yyjson 0.12.0 beside the checkout
# (../shared/third_party), when it is there, otherwise yyjson fetched into
# build/yyjson as the build fetches it (cmake/PmkYyjsonFetch.cmake; its
# repository and commit may be given as PMK_YYJSON_GIT_REPOSITORY and
# PMK_YYJSON_GIT_COMMIT). Prints nothing when there is none of these, and
# says why on stderr. The tree is only read: yyjson is built into the build
# tree, never beside its sources.
#
#   windows-yyjson-dir.sh --cmake-arg FOLDER
#
# prints instead the one CMake argument for a Windows build: the tree as
# PMK_YYJSON_SOURCE_DIR, or, without one, the host's yyjson.h copied into
# FOLDER as PMK_YYJSON_HEADER_DIR, so that every Windows source is still
# compiled though nothing can be linked.
set -euo pipefail
if [ "${1:-}" = --cmake-arg ]; then
  header_dir=${2:?usage: windows-yyjson-dir.sh --cmake-arg FOLDER}
  tree=$(bash "$0")
  if [ -n "$tree" ]; then
    printf '%s\n' "-DPMK_YYJSON_SOURCE_DIR=$tree"
  else
    mkdir -p "$header_dir"
    cp "$(pkg-config --variable=includedir yyjson)/yyjson.h" "$header_dir/"
    printf '%s\n' "-DPMK_YYJSON_HEADER_DIR=$(cd "$header_dir" && pwd)"
  fi
  exit 0
fi
cd "$(dirname "$0")/.."
if [ -n "${PMK_WINDOWS_YYJSON_SOURCE_DIR:-}" ]; then
  printf '%s\n' "$PMK_WINDOWS_YYJSON_SOURCE_DIR"
elif [ -f ../shared/third_party/yyjson-0.12.0/src/yyjson.c ]; then
  (cd ../shared/third_party/yyjson-0.12.0 && pwd)
elif log=$(CMAKE_GENERATOR=Ninja cmake -DPMK_YYJSON_GIT_REPOSITORY="${PMK_YYJSON_GIT_REPOSITORY:-}" \
             -DPMK_YYJSON_GIT_COMMIT="${PMK_YYJSON_GIT_COMMIT:-}" -DPMK_YYJSON_FETCH_DIR="$PWD/build/yyjson" \
             -P cmake/PmkYyjsonFetch.cmake 2>&1); then
  printf '%s\n' "$PWD/build/yyjson/yyjson-src"
else
  echo "no yyjson source tree (PMK_WINDOWS_YYJSON_SOURCE_DIR unset, none in ../shared/third_party)," \
       "and fetching one failed (offline?):" >&2
  grep -E '(fatal|error): ' <<<"$log" | sort -u >&2 || printf '%s\n' "$log" >&2
fi
