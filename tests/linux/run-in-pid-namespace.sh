#!/bin/sh
# Runs a test program in a PID namespace of its own, with a /proc that shows
# that namespace alone, so that the program sees, and can end, no process but
# its own: other test runs of the same user keep their helpers.
#
#   run-in-pid-namespace.sh [--private-run | --user-manager] PROGRAM ARGS...
#
# --private-run: /run is an empty tmpfs (named pmkclock-run) holding only an
#   empty systemd/system folder. systemd's own programs then take the system
#   for one booted with systemd, yet find neither its manager's socket nor
#   the machine's system bus there, only the bus that DBUS_SYSTEM_BUS_ADDRESS
#   names.
# --user-manager: /run/systemd is an empty tmpfs holding only an empty
#   system/ folder, so that a `systemd --user` that the test starts runs, yet
#   finds no system manager. It is roomy because systemd refuses a
#   daemon-reload with less than 16 MB free on /run/systemd (a tmpfs takes
#   memory only for what it holds).
#
# The machine's /run is untouched; the tmpfs and every process the test left
# go with the namespaces. A listing of the tests runs as it is; without the
# privilege for the namespaces (root) a test is skipped with 77.
mount_point="" name="" size=""
case ${1:-} in
  --private-run) shift; mount_point=/run name=pmkclock-run size=4m ;;
  --user-manager) shift; mount_point=/run/systemd name=pmkclock-systemd size=64m ;;
esac
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
namespaces="--mount --propagation private --pid --fork --mount-proc"
# shellcheck disable=SC2086
if ! unshare $namespaces true 2>/dev/null; then
  echo "run-in-pid-namespace: cannot make the namespaces here; skipped" >&2
  exit 77
fi
# sh, the namespace's first process, reaps the orphans of the helpers that
# the tests kill (it does not exec the program, as it still has to exit).
# shellcheck disable=SC2086,SC2016
exec unshare $namespaces /bin/sh -c '
  mount_point=$1 name=$2 size=$3
  shift 3
  if [ -n "$mount_point" ]; then
    mount -t tmpfs -o "mode=0755,size=$size" "$name" "$mount_point" || exit 1
    mkdir -p /run/systemd/system || exit 1
  fi
  "$@"; exit $?' sh "$mount_point" "$name" "$size" "$@"
