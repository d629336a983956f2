#!/usr/bin/env bash
# The manylinux check refuses what PyPI's policy refuses: one small library
# per fault, each built here, and the check must fail on it with the reason.
#
#   tests/packages/manylinux_refusals.sh WORK_FOLDER PMKCLOCK_LIBRARY
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$1
library=$2
mkdir -p "$work"

printf 'int uses_nothing(void) { return 0; }\n' >"$work/plain.c"
# Linked in whether used or not, as a library that links libsystemd is.
cc -shared -fPIC -o "$work/libneeds-systemd.so" "$work/plain.c" -Wl,--no-as-needed -lsystemd
cat >"$work/waits.cpp" <<'CPP'
#include <condition_variable>
#include <mutex>
// GCC 12's libstdc++ binds this wait to GLIBCXX_3.4.30, past manylinux_2_34.
void waits(std::condition_variable &ready, std::mutex &mutex) {
  std::unique_lock<std::mutex> lock(mutex);
  ready.wait(lock);
}
CPP
c++ -shared -fPIC -o "$work/libwaits.so" "$work/waits.cpp"

# library  [--tag TAG]  what the refusal must say
cases=(
  "$work/libneeds-systemd.so||needs libsystemd.so.0, which is outside the manylinux policy's list"
  "$library|manylinux_2_28_x86_64|needs GLIBC_2.34 of libc.so.6 ("
  "$work/libwaits.so|manylinux_2_34_x86_64|needs GLIBCXX_3.4.30 of libstdc++.so.6 (_ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE), above GLIBCXX_3.4.29"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file tag reason <<<"$entry"
  arguments=()
  [ -z "$tag" ] || arguments=(--tag "$tag")
  status=0
  said=$(/usr/bin/python3 scripts/manylinux.py "${arguments[@]}" "$file" 2>&1) || status=$?
  if [ "$status" -ne 1 ] || ! grep -qF -- "$reason" <<<"$said"; then
    echo "manylinux_refusals: $(basename "$file") ${tag:+at $tag }exited $status, not 1 with" \
         "\"$reason\":"$'\n'"$said" >&2
    exit 1
  fi
done
echo "manylinux_refusals: a library outside the policy's list, a glibc version and a libstdc++" \
     "version above the tag's are each refused"
