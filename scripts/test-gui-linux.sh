#!/usr/bin/env bash
# The Linux GUI stage: pmktimer's GTK 4 window, driven through AT-SPI as
# assistive technology drives it, as root on Debian 12. Each scenario runs
# in a process of its own in namespaces of its own (tests/gui/gtk/
# namespaces.sh: private /run and /tmp, network and PID namespaces), with
# its own Xvfb (-displayfd), a system bus with the logind stand-in, which
# receives pmktimer's real ScheduleShutdown and CancelScheduledShutdown, and
# the logging stand-ins for systemctl and loginctl; the desktop's side runs
# as an ordinary user (nobody): a private session bus, a stand-in
# notification service and the AT-SPI bus it starts, then pmktimer
# (tests/gui/gtk/driver.py). The whole run is done at GDK_SCALE 1 and 2.
#
# The in-german and in-chinese scenarios run pmktimer under de_DE.UTF-8 and
# zh_CN.UTF-8, made with localedef into the stage's own folder (LOCPATH), so
# that the machine's locales are left alone.
#
# Screenshots and each scenario's logs go to build/gui-linux/SCALE/SCENARIO/.
#
# The live scenario (live-quiet) waits for the whole machine to go quiet
# under stress-ng on every core: it is left out of a plain run and runs
# alone with PMK_GUI_LINUX_LIVE=1; ctest -L live runs it at each scale with
# --one, alone (RUN_SERIAL). Where this process may not run on every CPU
# (taskset), no load can hold the machine's CPU, and it is skipped (77).
#
#   bash scripts/test-gui-linux.sh
#   PMK_GUI_LINUX_SCENARIOS="lock restart" PMK_GUI_LINUX_SCALES=1 bash scripts/test-gui-linux.sh
#   PMK_GUI_LINUX_LIVE=1 bash scripts/test-gui-linux.sh
#
# The suite runs each scenario at each scale as a test of its own (label
# gui-linux), against its own tree's pmktimer, and the check of a build
# without GTK 4 as one more:
#   bash scripts/test-gui-linux.sh --one SCALE SCENARIO PMKTIMER
#   bash scripts/test-gui-linux.sh --without-gtk
set -euo pipefail
cd "$(dirname "$0")/.."
mode=all
case ${1:-} in
  --one) mode=one ;;
  --without-gtk) mode=without-gtk ;;
esac

started=$SECONDS
tree=build/gui-linux/build
results=build/gui-linux
plain="lock restart refused logind-refuses warning last-minute warn-option second-instance close \
  command-line other-user other-helper no-notifications no-display repeat wait-choices in-german in-chinese"
# Each scenario waits on real countdowns and barely uses a core.
pool=${PMK_GUI_LINUX_JOBS:-8}
if [ "${PMK_GUI_LINUX_LIVE:-}" = 1 ]; then
  plain="live-quiet"
  # It reads the whole machine: nothing may run beside it.
  pool=1
fi
read -ra scenarios <<<"${PMK_GUI_LINUX_SCENARIOS:-$plain}"
read -ra scales <<<"${PMK_GUI_LINUX_SCALES:-1 2}"

# Where pkg-config finds no GTK 4, configure says that the window is left
# out, and there is no pmktimer to build.
without_gtk() {
  local no_gtk=build/gui-linux/no-gtk configured
  mkdir -p "$no_gtk/empty-pkgconfig"
  configured=$(PKG_CONFIG_LIBDIR=$PWD/$no_gtk/empty-pkgconfig cmake -S . -B "$no_gtk/build" -G Ninja \
                 -DPMK_BUILD_TESTS=OFF -DPMK_BUILD_BENCHMARKS=OFF 2>&1)
  grep -q "GTK 4 (gtk4 >= 4.8, libgtk-4-dev) not found, so pmktimer's Linux window is not built" \
    <<<"$configured" || { echo "FAIL: a configure without GTK 4 does not say so:"; echo "$configured"; exit 1; }
  if cmake --build "$no_gtk/build" --target pmktimer >/dev/null 2>&1; then
    echo "FAIL: a configure without GTK 4 still builds pmktimer"; exit 1
  fi
  echo "ok   a build without GTK 4 says so at configure and has no pmktimer"
}
if [ "$mode" = without-gtk ]; then
  without_gtk
  exit 0
fi

if [ "$mode" = one ]; then
  scales=("$2") scenarios=("$3") pmktimer=$4
  if [[ "$3" == live-* ]]; then
    source scripts/lib.sh
    reason=$(cpus_out_of_reach)
    [ -z "$reason" ] || { echo "skipped: $reason"; exit 77; }
  fi
else
  echo "== Linux GUI stage: build"
  cmake -S . -B "$tree" -G Ninja -DPMK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPMK_BUILD_TESTS=OFF -DPMK_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$tree" -j "$(nproc)" --target pmktimer pmkctl pmktimer_catalogues
  pmktimer=$PWD/$tree/tools/pmktimer
  if [ ! -x "$pmktimer" ]; then
    echo "pmktimer's GTK 4 window is not built (no GTK 4): the Linux GUI stage is skipped"
    exit 0
  fi
  without_gtk
fi

# The scenarios' languages, readable by the desktop's user: a folder of this
# run's own, as the suite runs scenarios side by side, removed at its end.
case "$mode ${scenarios[*]}" in
  one\ in-german | one\ in-chinese | all\ *)
    locales=$PWD/build/gui-linux/locales-$$
    trap 'rm -rf "$locales"' EXIT
    rm -rf "$locales"
    mkdir -p "$locales"
    for locale in de_DE zh_CN; do
      localedef -i "$locale" -f UTF-8 "$locales/$locale.UTF-8" >"$locales/$locale.log" 2>&1 || {
        echo "FAIL: localedef cannot make $locale.UTF-8:"; cat "$locales/$locale.log"; exit 1; }
    done
    chmod -R a+rX "$locales"
    export PMK_TEST_LOCPATH=$locales
    ;;
esac

# A mark in every process that the stage starts, so that what is left
# afterwards can be found.
mark="pmkclock-gui-linux-$$-$RANDOM"
export PMK_GUI_LINUX_STAGE=$mark

run_one() {  # run_one SCALE SCENARIO
  local out=$results/$1/$2
  rm -rf "$out"
  mkdir -p "$out"
  local code=0
  timeout --kill-after=10 240 sh tests/gui/gtk/namespaces.sh /usr/bin/python3 \
    tests/gui/gtk/scenario.py "$2" "$1" "$pmktimer" "$PWD/$out" >"$out/driver.out" 2>&1 ||
    code=$?
  if [ "$code" -eq 0 ] && grep -q "^PASS " "$out/driver.out"; then
    echo "PASS $2 at GDK_SCALE $1"
  else
    echo "FAIL $2 at GDK_SCALE $1 (exit $code; $out/driver.out):"
    grep -v "dbind-WARNING" "$out/driver.out" | sed 's/^/    /' | tail -n 20
    return 1
  fi
}

[ "$mode" = one ] || echo "== Linux GUI stage: ${#scenarios[@]} scenarios at GDK_SCALE ${scales[*]}"
failed=0
if [ "$mode" = one ]; then
  # One scenario, in the foreground: its status is the test's.
  run_one "${scales[0]}" "${scenarios[0]}" || failed=1
  scales=()
fi
for scale in "${scales[@]}"; do
  for scenario in "${scenarios[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$pool" ]; do
      wait -n || failed=$((failed + 1))
    done
    run_one "$scale" "$scenario" &
  done
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do
  wait -n || failed=$((failed + 1))
done

# Every scenario's namespace is gone with its first process; nothing with
# the stage's mark may be left.
left=()
for environ in /proc/[0-9]*/environ; do
  if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qx "PMK_GUI_LINUX_STAGE=$mark"; then
    pid=${environ#/proc/}
    pid=${pid%/environ}
    left+=("$pid ($(cat "/proc/$pid/comm" 2>/dev/null))")
  fi
done
if [ ${#left[@]} -gt 0 ]; then
  echo "FAIL: the stage left processes behind: ${left[*]}"
  failed=$((failed + 1))
fi

total=$(( ${#scenarios[@]} * ${#scales[@]} ))
[ "$mode" = one ] && exit "$((failed > 0))"
echo "Linux GUI stage: $((total - failed)) of $total passed in $((SECONDS - started)) s;" \
     "screenshots in $results/SCALE/SCENARIO/"
[ "$failed" -eq 0 ]
