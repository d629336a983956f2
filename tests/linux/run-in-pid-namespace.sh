#!/bin/sh
# Runs a test program in a PID namespace of its own, with a /proc that shows
# that namespace alone, so that the program sees, and can end, no process but
# its own: other test runs of the same user keep their helpers. A listing of
# the tests runs as it is; without the privilege for a namespace (root) a
# test is skipped with 77.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
  echo "run-in-pid-namespace: cannot make a PID namespace here; skipped" >&2
  exit 77
fi
# sh, the namespace's first process, reaps the orphans of the helpers that
# the tests kill (it does not exec the program, as it still has to exit).
exec unshare --pid --fork --mount-proc /bin/sh -c '"$@"; exit $?' sh "$@"
