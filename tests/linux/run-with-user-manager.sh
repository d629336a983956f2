#!/bin/sh
# Runs a test program in a mount and PID namespace of its own whose
# /run/systemd is an empty tmpfs holding only an empty system/ folder:
# systemd then takes the machine for one booted with systemd, so that a
# `systemd --user` that the test starts runs, yet finds no system manager.
# The tmpfs is roomy because systemd refuses a daemon-reload with less than
# 16 MB free on /run/systemd (a tmpfs takes memory only for what it holds).
# The machine's /run is untouched; the tmpfs and every process the test
# left go with the namespace. A listing of the tests runs as it is; without
# the privilege for the namespaces (root) or without systemd a test is
# skipped with 77.
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
namespaces="--mount --propagation private --pid --fork --mount-proc"
# shellcheck disable=SC2086
if ! unshare $namespaces true 2>/dev/null; then
  echo "run-with-user-manager: cannot make the namespaces here; skipped" >&2
  exit 77
fi
# shellcheck disable=SC2086
exec unshare $namespaces /bin/sh -c '
  mount -t tmpfs -o mode=0755,size=64m pmkclock-systemd /run/systemd || exit 1
  mkdir -p /run/systemd/system || exit 1
  "$@"; exit $?' sh "$@"
