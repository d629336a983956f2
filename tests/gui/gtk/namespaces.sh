#!/bin/sh
# Runs one scenario of the Linux GUI stage in namespaces of its own: a mount
# namespace whose /run, /tmp and /var/lib/xkb are empty tmpfs (so that its X display, its
# buses' sockets and logind's schedule file are its own, and /run holds an
# empty systemd/system folder, as on a machine booted with systemd; roomy,
# since a systemd user manager refuses a daemon-reload with less than 16 MB
# free there, and a tmpfs takes memory only for what it holds), a
# network namespace (so that the X server's and the buses' abstract sockets
# are its own too) and a PID namespace, whose first process reaps what the
# scenario leaves and whose end ends whatever is still running in it. The
# checkout itself stays visible, also when it lies under /tmp.
# Without the privilege for the namespaces (root) it exits 77.
namespaces="--mount --propagation private --pid --fork --mount-proc --net"
# shellcheck disable=SC2086
if ! unshare $namespaces true 2>/dev/null; then
  echo "namespaces.sh: cannot make the namespaces here; skipped" >&2
  exit 77
fi
# shellcheck disable=SC2086
exec unshare $namespaces /bin/sh -c '
  mount -t tmpfs -o mode=0755,size=64m pmkclock-run /run || exit 1
  mkdir -p /run/systemd/system || exit 1
  # A checkout under /tmp (a clone made there, as CI may) stays where it
  # is: held by a bind mount while /tmp is replaced, then put back.
  here=$(pwd -P)
  case "$here/" in
    /tmp/*) mkdir -p /run/pmkclock-checkout && mount --bind "$here" /run/pmkclock-checkout || exit 1 ;;
  esac
  mount -t tmpfs -o mode=1777,size=64m pmkclock-tmp /tmp || exit 1
  case "$here/" in
    /tmp/*) mkdir -p "$here" && mount --bind /run/pmkclock-checkout "$here" && cd "$here" || exit 1 ;;
  esac
  # Xvfb compiles its keymap into /var/lib/xkb/server-DISPLAY.xkm; every
  # scenario has display 0, so each needs that folder of its own.
  if [ -d /var/lib/xkb ]; then mount -t tmpfs -o mode=0755,size=4m pmkclock-xkb /var/lib/xkb || exit 1; fi
  "$@"; exit $?' sh "$@"
