#!/bin/sh
# Runs a test program where libsystemd.so.0 cannot be loaded: in a mount
# namespace of its own, every file the loader would find under that name is
# covered with an empty one. The machine's own files are untouched, and the
# cover goes with the namespace. A listing of the tests runs as it is;
# without the privilege for a mount namespace a test is skipped with 77.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
if unshare --mount true 2>/dev/null; then
  namespace="unshare --mount"
elif unshare --map-root-user --mount true 2>/dev/null; then
  namespace="unshare --map-root-user --mount"
else
  echo "run-without-libsystemd: cannot make a mount namespace here; skipped" >&2
  exit 77
fi
# shellcheck disable=SC2016
exec $namespace /bin/sh -c '
  for library in $(/sbin/ldconfig -p | awk "\$1 == \"libsystemd.so.0\" { print \$NF }"); do
    mount --bind /dev/null "$(readlink -f "$library")" || exit 1
  done
  exec "$@"' sh "$@"
