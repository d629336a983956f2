#!/usr/bin/env bash
# Installs the Debian packages with apt-get, uses them as a user would,
# removes them and checks that none of their files is left, then purges them.
# It leaves the machine as it found it, also when a step fails: whatever it
# installed is purged on the way out. Needs root; scripts/test-packages.sh
# calls it with the version and the three packages.
#
#   scripts/test-deb-install.sh VERSION LIBRARY.deb DEV.deb TOOL.deb
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
version=${1:?usage: test-deb-install.sh VERSION DEB...}
shift
debs=("$@")
packages=()
for deb in "${debs[@]}"; do packages+=("$(dpkg-deb -f "$deb" Package)"); done

source scripts/lib.sh
installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }

for p in "${packages[@]}"; do
  installed "$p" && fail "$p is installed already; this test would replace it, so it stops"
done

source scripts/apt-lib.sh
apt=(apt_get -y -q)
# What apt would install besides the three: purged too on the way out.
# It never upgrades what is there: that could not be undone.
simulated=$("${apt[@]}" -s install --no-install-recommends "${debs[@]}")
upgrades=$(awk '$1 == "Inst" && $3 ~ /^\[/ { print $2 }' <<<"$simulated")
[ -z "$upgrades" ] || fail "installing the packages would upgrade $upgrades; this test stops"
added=$(awk '$1 == "Inst" { print $2 }' <<<"$simulated")
to_purge=()
while IFS= read -r p; do [ -n "$p" ] && to_purge+=("$p"); done <<<"$added"

scratch=$(mktemp -d)
# Purges what of it dpkg still knows: apt while it is installed; dpkg once it
# is only remembered (apt cannot find a package of a local file then).
purge_ours() {
  local installed_ones=() remembered=() p
  for p in "${to_purge[@]}"; do
    if installed "$p"; then
      installed_ones+=("$p")
    elif dpkg-query -W "$p" >/dev/null 2>&1; then
      remembered+=("$p")
    fi
  done
  [ ${#installed_ones[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive "${apt[@]}" purge "${installed_ones[@]}" >/dev/null 2>&1 || return 1
  [ ${#remembered[@]} -eq 0 ] || dpkg --purge "${remembered[@]}" >/dev/null 2>&1 || return 1
}
cleanup() {
  purge_ours || echo "test-deb-install: could not purge all of ${to_purge[*]}" >&2
  rm -rf "$scratch"
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
window_opened=$SECONDS
"${apt[@]}" install --no-install-recommends "${debs[@]}" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "apt-get install ./dist/*.deb"; }
echo "  ok   apt-get install of ${packages[*]}"
for p in "${packages[@]}"; do dpkg -L "$p"; done | LC_ALL=C sort -u >"$scratch/files"

got=$(pkg-config --modversion pmkclock)
[ "$got" = "$version" ] || fail "pkg-config --modversion pmkclock says '$got', not $version"
echo "  ok   pkg-config --modversion pmkclock: $got"

# The README's C host, as it stands there, and the stricter tests/packages/c_host.c,
# each built with the pkg-config line and run with the system's library.
awk '/^### From C$/ { section = 1 } section && /^```c$/ { code = 1; next }
     code && /^```$/ { exit } code { print }' README.md >"$scratch/readme_host.c"
grep -q pmk_schedule "$scratch/readme_host.c" || fail "no C host found in README.md"
for host in "$scratch/readme_host.c" tests/packages/c_host.c; do
  name=$(basename "$host" .c)
  # shellcheck disable=SC2046  # the flags are words
  cc -std=c11 -Wall -Wextra -Werror "$host" $(pkg-config --cflags --libs pmkclock) -o "$scratch/$name"
  loaded=$(env -u LD_LIBRARY_PATH ldd "$scratch/$name" | awk '$1 == "libpmkclock.so.0" { print $3 }')
  [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f /usr/lib/x86_64-linux-gnu/libpmkclock.so.0)" ] ||
    fail "$name loads '$loaded', not the installed libpmkclock.so.0"
  output=$(env -u LD_LIBRARY_PATH PMK_DRY_RUN=1 "$scratch/$name") || fail "$name: $output"
  grep -q '"mechanism":"stub"' <<<"$output" || grep -qx 'c host: ok' <<<"$output" ||
    fail "$name printed: $output"
done
echo "  ok   the README's C host and tests/packages/c_host.c build with pkg-config --cflags --libs pmkclock and run"

cmake -S tests/packages/consumer -B "$scratch/consumer" -G Ninja >/dev/null &&
  cmake --build "$scratch/consumer" >/dev/null || fail "a CMake project cannot use find_package(pmkclock)"
env -u LD_LIBRARY_PATH PMK_DRY_RUN=1 "$scratch/consumer/cpp_host" >/dev/null ||
  fail "the C++ host built through find_package(pmkclock) fails"
echo "  ok   find_package(pmkclock) finds the installed CMake package"

[ "$(command -v pmkctl)" = /usr/bin/pmkctl ] || fail "pmkctl on PATH is $(command -v pmkctl)"
document=$(cd / && env -u LD_LIBRARY_PATH PMK_DRY_RUN=1 pmkctl --detach lock 60 2>"$scratch/pmkctl.err") ||
  fail "pmkctl --detach lock 60: $(cat "$scratch/pmkctl.err")"
[[ "$document" =~ $(dry_run_lock_pattern linux) ]] ||
  fail "pmkctl --detach lock 60 printed: $document"
echo "  ok   pmkctl --detach lock 60 arms in dry run"

page=$(man -w pmkctl) || fail "man -w pmkctl finds no page"
[ "$page" = /usr/share/man/man1/pmkctl.1.gz ] || fail "man -w pmkctl finds $page"
rendered=$(man -l "$page" 2>/dev/null)
grep -q 'WHEN' <<<"$rendered" || fail "the manual page does not render"
echo "  ok   man -w pmkctl finds $page"

# pmktimer, the GTK 4 window, when its package is among them: its help, its
# refusal without a display (nothing armed: it stops before the library is
# asked), its desktop files where the desktop looks for them, its page.
if [[ " ${packages[*]} " == *" pmktimer "* ]]; then
  [ "$(command -v pmktimer)" = /usr/bin/pmktimer ] || fail "pmktimer on PATH is $(command -v pmktimer)"
  env -u LD_LIBRARY_PATH pmktimer --help | grep -q 'ACTION WHEN' || fail "pmktimer --help"
  code=0
  err=$(env -u LD_LIBRARY_PATH -u DISPLAY -u WAYLAND_DISPLAY pmktimer restart 10m 2>&1 >/dev/null) ||
    code=$?
  if [ "$code" -ne 1 ] || [[ "$err" != "pmktimer: cannot open a display"* ]]; then
    fail "pmktimer without a display exits $code: $err"
  fi
  desktop-file-validate /usr/share/applications/org.kelvoria.pmktimer.desktop ||
    fail "the installed desktop entry does not validate"
  appstreamcli validate --no-net /usr/share/metainfo/org.kelvoria.pmktimer.metainfo.xml >/dev/null ||
    fail "the installed AppStream metainfo does not validate"
  [ -f /usr/share/icons/hicolor/scalable/apps/org.kelvoria.pmktimer.svg ] ||
    fail "no pmktimer icon in the hicolor theme"
  [ "$(man -w pmktimer)" = /usr/share/man/man1/pmktimer.1.gz ] || fail "man -w pmktimer"
  echo "  ok   pmktimer: --help, no display refused with exit 1, desktop entry, metainfo, icon, page"
  # Its translations where they were installed: the desktop entry's, and the
  # window's own catalogue, which the installed pmktimer finds (LANGUAGE
  # chooses it in any locale but C; C.UTF-8 is always there).
  grep -qx 'Name\[de\]=.*' /usr/share/applications/org.kelvoria.pmktimer.desktop ||
    fail "the installed desktop entry has no Name[de]"
  said=$(env -u LD_LIBRARY_PATH LC_ALL=C.UTF-8 LANGUAGE=de pmktimer --no-such-option 2>&1 | head -n 1) ||
    true  # it refuses the option (exit 2): only what it says counts here
  [ "$said" = "pmktimer: unbekannte Option --no-such-option" ] ||
    fail "the installed pmktimer does not speak German from its installed catalogue: $said"
  echo "  ok   pmktimer: the installed desktop entry has Name[de]; the installed catalogues are found"
fi

"${apt[@]}" remove "${packages[@]}" >"$scratch/remove.log" 2>&1 ||
  { cat "$scratch/remove.log" >&2; fail "apt-get remove"; }
echo "  (the packages were installed for $((SECONDS - window_opened)) s)"
left=()
while IFS= read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    # A folder of the system's stays; one of ours must go.
    case "$path" in *pmkclock*|*pmkctl*|*pmktimer*) left+=("$path") ;; esac
  else
    left+=("$path")
  fi
done <"$scratch/files"
[ ${#left[@]} -eq 0 ] || fail "apt-get remove left: ${left[*]}"
echo "  ok   apt-get remove leaves none of the packages' files"
purge_ours || fail "purging ${to_purge[*]}"
for p in "${to_purge[@]}"; do
  dpkg-query -W "$p" >/dev/null 2>&1 && fail "dpkg still knows $p after purge"
done
echo "  ok   purged: dpkg knows none of the packages"
