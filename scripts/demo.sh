#!/usr/bin/env bash
# The main job: installs what is missing (Debian 12, as root), builds the
# library and pmkctl, and runs a short countdown in dry-run mode, which arms
# nothing and so is safe on any machine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPMK_BUILD_TESTS=OFF \
      -DPMK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
PMK_DRY_RUN=1 build/release/tools/pmkctl restart 5
