#!/usr/bin/env bash
# The Python package's tests: installs bindings/python into a fresh virtual
# environment of Debian's own Python, as a user would, and runs its tests
# with pytest against the given library.
#
#   scripts/test-python.sh LIBRARY FAILING_SPAWN_PRELOAD
#
# LIBRARY is the libpmkclock.so under test; FAILING_SPAWN_PRELOAD is a
# library whose posix_spawn always fails, for the failure-to-arm test.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ]; then
  echo "usage: $0 LIBRARY FAILING_SPAWN_PRELOAD" >&2
  exit 2
fi
library=$(realpath "$1")
preload=$(realpath "$2")

# Debian's own interpreter by name: a python3 found earlier on PATH may be
# another build, without Debian's setuptools and wheel, and setuptools 66
# cannot build a package without wheel.
python=/usr/bin/python3
venv=build/python-venv

# What an earlier in-tree build left would go into this one unasked.
rm -rf "$venv" bindings/python/build bindings/python/src/*.egg-info
"$python" -m venv --system-site-packages "$venv"
PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/python" -m pip install -q --no-cache-dir \
  --no-index --no-build-isolation ./bindings/python

# The tests import the installed copy (the src/ layout keeps the source off
# the path) and write nothing into the source tree.
status=0
PMKCLOCK_LIBRARY="$library" PMKCLOCK_TEST_FAILING_SPAWN="$preload" PYTHONDONTWRITEBYTECODE=1 \
  "$venv/bin/python" -m pytest -p no:cacheprovider -ra tests/packages/python || status=$?
if [ "$status" -eq 5 ]; then
  echo "test-python: pytest collected no tests" >&2
  exit 1
fi
exit "$status"
