# apt-get that waits for another apt or dpkg (an unattended upgrade, another
# install) to let go of its lock, for up to PMK_APT_LOCK_SECONDS (300), and
# says so when it gives up. dpkg's lock is waited for by apt itself
# (DPkg::Lock::Timeout); the lock of the package lists, which apt-get update
# takes, is not, so a run that failed on a lock is tried again until the
# bound. Sourced, not run:
#
#   source scripts/apt-lib.sh
#   apt_get install -y -qq PACKAGE...
apt_lock_seconds=${PMK_APT_LOCK_SECONDS:-300}

apt_get() {
  local give_up=$((SECONDS + apt_lock_seconds)) errors status waited=0
  errors=$(mktemp)
  while :; do
    status=0
    apt-get -o DPkg::Lock::Timeout="$((give_up - SECONDS > 0 ? give_up - SECONDS : 0))" "$@" \
      2>"$errors" || status=$?
    if [ "$status" -eq 0 ] || ! grep -qE 'Could not get lock|Unable to (acquire|lock)' "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    if [ "$SECONDS" -ge "$give_up" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      echo "apt-get $*: another apt or dpkg held its lock for more than $apt_lock_seconds s;" \
           "gave up (run this again once it is done)" >&2
      return "$status"
    fi
    [ "$waited" -eq 1 ] || echo "apt-get $*: another apt or dpkg holds its lock; waiting for it" \
                                "(at most $apt_lock_seconds s)" >&2
    waited=1
    sleep 2
  done
}
