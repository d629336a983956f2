#!/usr/bin/env bash
# Prints the yyjson source tree that the Windows cross build links into
# pmkclock.dll: PMK_WINDOWS_YYJSON_SOURCE_DIR when it is set, otherwise the
# copy of yyjson 0.12.0 beside the checkout (../shared/third_party), when it
# is there. Prints nothing when there is neither. The tree is only read:
# yyjson is built into the build tree, never beside its sources.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${PMK_WINDOWS_YYJSON_SOURCE_DIR:-}" ]; then
  printf '%s\n' "$PMK_WINDOWS_YYJSON_SOURCE_DIR"
elif [ -f ../shared/third_party/yyjson-0.12.0/src/yyjson.c ]; then
  (cd ../shared/third_party/yyjson-0.12.0 && pwd)
fi
