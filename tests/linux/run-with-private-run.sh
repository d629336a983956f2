#!/bin/sh
# Runs a test program in a mount namespace of its own whose /run is an empty
# tmpfs (named pmkclock-run) holding only an empty systemd/system folder:
# systemd's own programs then take the system for one booted with systemd,
# yet find neither its manager's socket nor the machine's system bus there,
# only the bus that DBUS_SYSTEM_BUS_ADDRESS names. The machine's /run is
# untouched, and the tmpfs goes with the namespace. It is a PID namespace of
# its own too, so that root's `pmkctl abort` there meets no helper of any
# other test run. A listing of the tests runs as it is; without the
# privilege for the namespaces (root) a test is skipped with 77.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
namespaces="--mount --propagation private --pid --fork --mount-proc"
# shellcheck disable=SC2086
if ! unshare $namespaces true 2>/dev/null; then
  echo "run-with-private-run: cannot make the namespaces here; skipped" >&2
  exit 77
fi
# sh, the namespace's first process, reaps the orphans of the helpers.
# shellcheck disable=SC2086
exec unshare $namespaces /bin/sh -c '
  mount -t tmpfs -o mode=0755,size=4m pmkclock-run /run || exit 1
  mkdir -p /run/systemd/system || exit 1
  "$@"; exit $?' sh "$@"
