#!/usr/bin/env bash
# Installs a built pmkclock into a scratch prefix, then builds a C++ host
# through its CMake package and a C host through its pkg-config file, and runs
# both in dry-run mode.
set -euo pipefail
build=$(cd "${1:?usage: check-package.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
libdir=$(dirname "$(find "$scratch/prefix" -name 'libpmkclock.so' | head -n 1)")

cmake -S "$source_dir/tests/packages/consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null

# --define-prefix: the package was installed somewhere other than the prefix
# it was configured for, as a relocated or staged install is.
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --define-prefix --cflags --libs pmkclock)
cc -std=c11 -Wall -Wextra -Werror "$source_dir/tests/packages/c_host.c" $flags -o "$scratch/c_host"

export PMK_DRY_RUN=1 LD_LIBRARY_PATH="$libdir"
"$scratch/consumer/cpp_host"
"$scratch/c_host"
