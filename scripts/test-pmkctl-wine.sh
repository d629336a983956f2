#!/usr/bin/env bash
# Runs pmkctl's Windows layer check (built by the Windows cross build) under
# Debian's Wine, in a Wine prefix of its own that is removed afterwards,
# and stops that prefix's wineserver so that nothing is left running.
#
#   scripts/test-pmkctl-wine.sh BUILD_DIR
set -euo pipefail
build_dir=${1:?usage: test-pmkctl-wine.sh BUILD_DIR}
check="$build_dir/tools/pmkctl_windows_layer_check.exe"
[ -f "$check" ] || { echo "test-pmkctl-wine: $check was not built" >&2; exit 1; }

# Debian's wine64 package puts the loader beside its own libraries, and only
# the wine package adds it to PATH.
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || { echo "test-pmkctl-wine: wine64 is not installed" >&2; exit 1; }

prefix=$(mktemp -d)
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  WINEPREFIX="$prefix" "$wineserver" -w 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

# No standard input: the check must not wait for a key that never comes.
# Wine's own notes on setting up the new prefix are left out of the output.
status=0
WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  "$wine" "$check" </dev/null >"$prefix/output" 2>&1 || status=$?
grep -v '^wine: ' "$prefix/output" || true
exit "$status"
