#!/usr/bin/env bash
# The MSI's tests, as an administrator deploys it: its tables read with
# msiinfo, then, in a fresh Wine prefix driven by msiexec alone, a silent
# install (files, shortcut, registry, PATH), the installed pmkctl.exe from
# a new command prompt and a dry-run lock through the installed DLL, an
# upgrade to a build of the next version, a refused downgrade, a choice of
# features with ADDLOCAL, and an uninstall after which the prefix's file
# list and registry are what they were before the first install.
#
#   bash scripts/test-msi.sh MSI VERSION WORK
#
# The next version is built here from a copy of the checkout with its
# project version raised (scripts/package.sh --windows in the copy).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ $# -ne 3 ]; then
  echo "usage: test-msi.sh MSI VERSION WORK" >&2
  exit 2
fi
msi=$(realpath "$1") version=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
# The time package.sh gave the MSI: the commit's.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH

source scripts/lib.sh

read -r upgrade_code product_code package_code < <(bash scripts/make-msi.sh --codes "$version")
table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }   # rows only
property() { table "$1" Property | awk -F '\t' -v p="$2" '$1 == p { print $2 }'; }

echo "== MSI: tables (msiinfo)"
summary=$(msiinfo suminfo "$msi")
grep -qx 'Template: x64;1033' <<<"$summary" || fail "the MSI is not for x64: $summary"
grep -qxF "Revision number (UUID): {$package_code}" <<<"$summary" ||
  fail "the package code is not the one derived from $version: $summary"
created=$(TZ=UTC date -d "@$SOURCE_DATE_EPOCH" '+%a %b %e %H:%M:%S %Y')
[ "$(TZ=UTC msiinfo suminfo "$msi" | sed -n 's/^Created: //p')" = "$created" ] ||
  fail "the summary's creation time is not SOURCE_DATE_EPOCH's ($created): $summary"
for expected in "ProductName pmkclock" "ProductVersion $version" "Manufacturer pmkclock maintainers" \
                "UpgradeCode {$upgrade_code}" "ProductCode {$product_code}" "ALLUSERS 1"; do
  name=${expected%% *}
  [ "$(property "$msi" "$name")" = "${expected#* }" ] ||
    fail "the MSI's $name is '$(property "$msi" "$name")', not '${expected#* }'"
done
ok "summary and properties: x64, per machine, version $version, the fixed UpgradeCode, codes derived from the version"
features=$(table "$msi" Feature | awk -F '\t' '{ print $1 "=" $6 }' | LC_ALL=C sort | tr '\n' ' ')
[ "$features" = "CommandLine=1 SDK=1000 Window=1 " ] ||
  fail "features and their levels: $features (the SDK must be off by default)"
# FileName is "SHORT|long" or, where the name is short already, "name".
files=$(table "$msi" File | awk -F '\t' '{ n = $3; sub(/^.*\|/, "", n); print $2 ":" n }' | LC_ALL=C sort)
expected_files="CMakePackage:pmkclockConfig.cmake
CMakePackage:pmkclockConfigVersion.cmake
CMakePackage:pmkclockTargets-release.cmake
CMakePackage:pmkclockTargets.cmake
Ctl:pmkctl.exe
Header:pmkclock.h
ImportLibraries:libpmkclock.dll.a
ImportLibraries:pmkclock.lib
Library:pmkclock.dll
Licenses:LICENSE
Licenses:LICENSE.mingw-w64
Licenses:LICENSE.yyjson
Timer:pmktimer.exe"
[ "$files" = "$expected_files" ] || fail "the MSI's files by component:"$'\n'"$files"
feature_components=$(table "$msi" FeatureComponents | LC_ALL=C sort | tr '\t\n' ': ')
for pair in Window:Timer Window:Library CommandLine:Ctl CommandLine:Library SDK:Header \
            SDK:ImportLibraries SDK:CMakePackage SDK:Library; do
  [[ " $feature_components" == *" $pair "* ]] || fail "feature ${pair%%:*} lacks ${pair#*:}: $feature_components"
done
ok "features: Window (pmktimer) and CommandLine (pmkctl) on, SDK (header, both import libraries, CMake package) off; each carries the DLL"
upgrade=$(table "$msi" Upgrade | tr '\t' '|')
grep -qxF "{$upgrade_code}||$version||1||WIX_UPGRADE_DETECTED" <<<"$upgrade" ||
  fail "no major upgrade of older versions: $upgrade"
grep -qxF "{$upgrade_code}|$version|||2||WIX_DOWNGRADE_DETECTED" <<<"$upgrade" ||
  fail "newer versions are not detected: $upgrade"
refusal="A newer version of pmkclock is already installed. Uninstall it first to install this older one."
[ "$(table "$msi" LaunchCondition)" = "NOT WIX_DOWNGRADE_DETECTED"$'\t'"$refusal" ] ||
  fail "no launch condition refuses a downgrade: $(table "$msi" LaunchCondition)"
sequence=$(table "$msi" InstallExecuteSequence | cut -f 1 | tr '\n' ' ')
for action in FindRelatedProducts RemoveExistingProducts WriteEnvironmentStrings RemoveEnvironmentStrings \
              CreateShortcuts RemoveShortcuts SetInstallLocation; do
  [[ " $sequence" == *" $action "* ]] || fail "InstallExecuteSequence has no $action"
done
[ "$(table "$msi" Environment)" = $'PmkctlPath\t=-*PATH\t[~];[BINDIR]\tCtl' ] ||
  fail "the Environment table: $(table "$msi" Environment)"
ok "major upgrade of older versions, a launch condition against newer ones, PATH appended to and taken back"

echo "== MSI: the next version"
next_version=$(awk -F . '{ printf "%d.%d.%d", $1, $2, $3 + 1 }' <<<"$version")
next=$work/next-checkout
mkdir -p "$next"
# The working tree as it is, committed or not.
git ls-files -z --cached --others --exclude-standard | tar --null --ignore-failed-read -T - -cf - 2>/dev/null |
  tar -C "$next" -xf -
sed -i -E "0,/^project\\(pmkclock VERSION [0-9.]+/s//project(pmkclock VERSION $next_version/" \
  "$next/CMakeLists.txt"
grep -q "^project(pmkclock VERSION $next_version " "$next/CMakeLists.txt" ||
  fail "could not raise the copy's version to $next_version"
next_yyjson=${PMK_YYJSON_SOURCE_DIR:-$(bash scripts/windows-yyjson-dir.sh)}
(cd "$next" && git init -q && git add -A && GIT_AUTHOR_DATE="@$SOURCE_DATE_EPOCH" \
   GIT_COMMITTER_DATE="@$SOURCE_DATE_EPOCH" git -c user.name=t -c user.email=t@t commit -qm next &&
   PMK_YYJSON_SOURCE_DIR="$next_yyjson" bash scripts/package.sh --windows >"$work/next-package.log" 2>&1) ||
  { cat "$work/next-package.log" >&2; fail "the next version ($next_version) did not package"; }
next_msi=$work/pmkclock-$next_version-x64.msi
cp "$next/dist/pmkclock-$next_version-x64.msi" "$next/build/package/zip/bin/pmkctl.exe" "$work/"
read -r _ next_product_code _ < <(bash scripts/make-msi.sh --codes "$next_version")
[ "$next_product_code" != "$product_code" ] || fail "$next_version has the product code of $version"
ok "$next_version packaged from a copy with the version raised: a product code of its own"

# A wixl that is missing, or that fails after writing part of its output:
# the tool's message, and no MSI, half made or whole, in dist/.
status=0
message=$(PMK_WIXL=wixl-that-is-not-installed bash scripts/make-msi.sh "$root/build/package/zip" \
            "$version" "$work/missing.msi" 2>&1) || status=$?
[ "$status" -ne 0 ] && [ ! -e "$work/missing.msi" ] && [[ "$message" == *"wixl-that-is-not-installed not found"* ]] ||
  fail "with no wixl, make-msi.sh gave status $status and said: $message"
cat >"$work/failing-wixl" <<'WIXL'
#!/bin/sh
# Writes part of an MSI where -o says, then fails as wixl does.
while [ $# -gt 0 ]; do [ "$1" = -o ] && printf 'partial' >"$2"; shift; done
echo "pmkclock.wxs:1: error: a failure of wixl's" >&2
exit 1
WIXL
chmod +x "$work/failing-wixl"
status=0
(cd "$next" && PMK_WIXL="$work/failing-wixl" PMK_YYJSON_SOURCE_DIR="$next_yyjson" \
   bash scripts/package.sh --windows >"$work/failing-package.log" 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "package.sh succeeded with a failing wixl"
grep -q "a failure of wixl's" "$work/failing-package.log" || fail "package.sh did not pass on wixl's message"
[ ! -e "$next/dist" ] || fail "a failing wixl left dist/ behind: $(ls "$next/dist")"
ok "a missing wixl, or one that fails, stops the packaging with its message and leaves no dist/"

# A fresh prefix, with the logging stand-ins in place of the system's
# programs: dry-run mode may start the cancel command and nothing else.
wine_find test-msi
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINESERVER=$wineserver WINEARCH=win64
# No winemenubuilder: it would copy the Start menu's shortcut into this
# machine's own menus and icons, outside the prefix.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
hang_limit=300
trap wine_stop EXIT
mkdir -p "$WINEPREFIX"
"$wineserver" -p </dev/null >/dev/null 2>&1
WINEDLLOVERRIDES="$WINEDLLOVERRIDES;mscoree,mshtml=" "$wine" wineboot --init </dev/null >"$work/wineboot.log" 2>&1
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -static -Isrc tests/fakes/standin.cpp -o "$work/standin.exe"
wine_install_standins "$WINEPREFIX" "$work/standin.exe"
standin_log=$work/standin.log
: >"$standin_log"

# What a program prints is read as a value, so its stderr (Wine's own
# notes included) goes to a log of its own and never into the value.
wine_errors=$work/wine-stderr.log
wine_run() {  # wine_run PROGRAM ARGUMENTS...: its output, with no CRs
  timeout "$hang_limit" "$wine" "$@" </dev/null 2>>"$wine_errors" | tr -d '\r'
}
msiexec() {  # msiexec LOG ARGUMENTS...: msiexec's exit status
  local log=$1 status=0
  shift
  timeout "$hang_limit" "$wine" msiexec "$@" /l\*v "$(wine_path "$log")" </dev/null >/dev/null 2>&1 ||
    status=$?
  return "$status"
}
reg_value() {  # reg_value KEY NAME: the value's data, or nothing
  local listing
  # The listing is read whole, then searched. A reg that printed no key at
  # all (as when Wine fails to start a process on a loaded machine) is run
  # once more; a value that is not there is still not there.
  listing=$(wine_run reg query "$1" /v "$2" || true)
  if [[ "$listing" != *HKEY_* ]]; then
    echo "reg query $1 /v $2 listed no key; run once more" >>"$wine_errors"
    listing=$(wine_run reg query "$1" /v "$2" || true)
  fi
  awk -v n="$2" '$1 == n { sub(/^ *[^ ]+ +[^ ]+ +/, ""); print; exit }' <<<"$listing"
}
uninstall_keys() {  # the Installed apps entries named pmkclock
  wine_run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    awk '/^HKEY/ { key = $0 } $1 == "DisplayName" && $3 == "pmkclock" { print key }'
}

# The prefix as files and registry values, one line each, to compare with.
snapshot() {  # snapshot NAME
  # windows\Installer: Windows Installer's cache of the packages it ran.
  (cd "$WINEPREFIX/drive_c" && find . -path ./windows/Installer -prune -o -print | LC_ALL=C sort) \
    >"$work/$1.files"
  timeout "$hang_limit" "$wine" regedit /E "$(wine_path "$work/$1.reg")" </dev/null >/dev/null 2>&1
  # regedit writes UTF-16 with CRLF and wraps long values over lines that
  # end in a backslash: one "[key] value" line for each value. Wine rewrites
  # a few values at every start (the time zone's, a counter of service
  # starts, the devices of the session), left out.
  iconv -f UTF-16 -t UTF-8 "$work/$1.reg" | tr -d '\r' |
    awk '/\\$/ { sub(/\\$/, ""); sub(/^ +/, ""); line = line $0; next }
         { sub(/^ +/, ""); $0 = line $0; line = "" }
         /^\[/ { key = $0; print key; next }
         NF { print key " " $0 }' |
    grep -vE '^\[HKEY_LOCAL_MACHINE\\(System\\CurrentControlSet\\Control\\TimeZoneInformation|Software\\Wine\\Wine\\Config|System\\CurrentControlSet\\Services\\Tcpip\\Parameters|System\\CurrentControlSet\\Control\\(ServiceCurrent|DeviceClasses))' |
    grep -vE '^\[[^]]*\\(DynDST|Time Zones)[^]]*\]' |
    # Windows Installer's own trees for its bookkeeping stay, empty, once
    # it has run (as on Windows), and Wine notes at the first program
    # needing a display that there is none.
    grep -vE '^\[HKEY_LOCAL_MACHINE\\Software\\(Classes\\Installer|Microsoft\\Windows\\CurrentVersion\\Installer)(\\[^]]*)?\]$' |
    grep -vE '^\[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Video\\' |
    # Wine lists the machine's network interfaces when a program first asks.
    grep -vE '^\[HKEY_LOCAL_MACHINE\\Software\\(Wow6432Node\\)?Microsoft\\Windows NT\\CurrentVersion\\NetworkCards(\\|\])' |
    # PATH apart: its entries are compared (path_entries below).
    grep -vF '[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Session Manager\Environment] "PATH"=' |
    LC_ALL=C sort >"$work/$1.values"
  echo "PATH entries: $(path_entries | tr '\n' '|')" >>"$work/$1.values"
}

check_untouched() {  # check_untouched BEFORE AFTER WHAT
  local changes
  changes=$(diff "$work/$1.files" "$work/$2.files" || true)
  [ -z "$changes" ] || fail "$3: the prefix's files differ from before the install:"$'\n'"$changes"
  changes=$(diff "$work/$1.values" "$work/$2.values" || true)
  [ -z "$changes" ] || fail "$3: the prefix's registry differs from before the install:"$'\n'"$changes"
}

installed_root="$WINEPREFIX/drive_c/Program Files/pmkclock"
shortcut_path() {  # where Wine put the Start menu's pmktimer.lnk, if anywhere
  find "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu" \
       "$WINEPREFIX/drive_c/users" -iname 'pmktimer.lnk' 2>/dev/null | head -n 1
}
installed_files() {
  (cd "$installed_root" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
}
version_from_terminal() {  # pmkctl --version, by name, from a new command prompt
  wine_run cmd /c "pmkctl --version"
}
# Wine's RemoveEnvironmentStrings takes out what the install appended to
# PATH but leaves its separator, so the next install's entry follows an
# empty one (";;"), where Wine's cmd stops looking; Windows takes both out
# and skips empty entries anyway. After the first install, then, pmkctl is
# run by its full path and PATH's entries are read.
installed_version() {
  wine_run 'C:\Program Files\pmkclock\bin\pmkctl.exe' --version
}
path_entries() {  # the system PATH's entries that are not empty, one a line
  reg_value 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' PATH | tr ';' '\n' |
    grep -v '^$' || true
}
path_entries_of_pmkctl() {  # how often PATH's entries name pmkctl's folder
  path_entries | grep -cxF 'C:\Program Files\pmkclock\bin\' || true
}

echo "== MSI: install, upgrade, downgrade, features, uninstall under Wine (msiexec)"
snapshot before
# A second snapshot of the untouched prefix: whatever differs between the
# two is Wine's own doing, and the check below would not be fair.
snapshot before-again
check_untouched before before-again "an untouched prefix, looked at twice"

msiexec "$work/install.log" /i "$(wine_path "$msi")" /qn || fail "msiexec /i /qn exited with $?"
default_files="LICENSE LICENSE.mingw-w64 LICENSE.yyjson bin/pmkclock.dll bin/pmkctl.exe bin/pmktimer.exe "
[ "$(installed_files)" = "$default_files" ] ||
  fail "a default install put in Program Files\\pmkclock: $(installed_files)"
for file in bin/pmkclock.dll bin/pmkctl.exe bin/pmktimer.exe; do
  cmp -s "$installed_root/$file" "$root/build/package/zip/$file" || fail "the installed $file is not the zip's"
done
ok "msiexec /i /qn installs the window and the command line into Program Files\\pmkclock, not the SDK"
python3 "$root/tests/packages/translations_check.py" exe "$installed_root/bin/pmktimer.exe" ||
  fail "the installed pmktimer.exe lacks a language of po/LINGUAS"
ok "the installed pmktimer.exe carries a string table for every language of po/LINGUAS"
# With ALLUSERS=1 Windows puts the shortcut in the common Start menu
# (ProgramData); Wine 8 puts it in the user's. The link is looked for in
# both and read for its target.
shortcut=$(shortcut_path)
[ -n "$shortcut" ] || fail "no pmktimer.lnk in a Start menu"
link_text=$(iconv -f UTF-16LE -t UTF-8 -c "$shortcut" | tr -d '\0'; tr -d '\0' <"$shortcut")
grep -qi 'pmkclock\\bin\\pmktimer.exe' <<<"$link_text" ||
  fail "the Start menu's pmktimer.lnk does not point at pmktimer.exe"
ok "a Start menu shortcut, ${shortcut#"$WINEPREFIX/drive_c/"}, points at Program Files\\pmkclock\\bin\\pmktimer.exe"
entry='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\{'"$product_code"'}'
for expected in "DisplayName=pmkclock" "DisplayVersion=$version" "Publisher=pmkclock maintainers" \
                "Size=$(property "$msi" ARPSIZE)" "UninstallString=MsiExec.exe /X{$product_code}" \
                'InstallLocation=C:\Program Files\pmkclock\'; do
  value=$(reg_value "$entry" "${expected%%=*}")
  [ "$value" = "${expected#*=}" ] ||
    fail "Installed apps: ${expected%%=*} is $(printf %q "$value"), not '${expected#*=}'; Wine's stderr: $(tail -n 5 "$wine_errors")"
done
[ -n "$(reg_value "$entry" EstimatedSize)" ] || fail "Installed apps: no EstimatedSize"
[ "$(uninstall_keys | wc -l)" -eq 1 ] || fail "Installed apps has $(uninstall_keys | wc -l) pmkclock entries"
ok "one Installed apps entry: pmkclock, $version, pmkclock maintainers, $(property "$msi" ARPSIZE) KB (Size; Windows works EstimatedSize out itself, Wine leaves it 0), its folder"
[ "$(reg_value 'HKLM\Software\pmkclock' InstallDir)" = 'C:\Program Files\pmkclock\' ] ||
  fail "HKLM\\Software\\pmkclock InstallDir: $(reg_value 'HKLM\Software\pmkclock' InstallDir)"
[ "$(reg_value 'HKLM\Software\pmkclock' Version)" = "$version" ] || fail "HKLM\\Software\\pmkclock Version"
system_path=$(reg_value 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' PATH)
[[ ";$system_path;" == *';C:\Program Files\pmkclock\bin\;'* ]] ||
  fail "the system PATH does not hold pmkctl's folder: $system_path"
ok "HKLM\\Software\\pmkclock holds the folder and version; the system PATH ends in C:\\Program Files\\pmkclock\\bin\\"

[ "$(version_from_terminal)" = "pmkctl $version" ] ||
  fail "pmkctl --version from a new command prompt: $(version_from_terminal) $(tail -n 5 "$wine_errors")"
document=$(PMK_DRY_RUN=1 PMK_STANDIN_LOG="$(wine_path "$standin_log")" \
             WINEDLLOVERRIDES="$WINEDLLOVERRIDES;$wine_standin_overrides" \
             timeout "$hang_limit" "$wine" cmd /c "pmkctl --detach lock 60" \
             </dev/null 2>"$work/lock.err" | tr -d '\r')
[[ "$document" =~ $(dry_run_lock_pattern windows) ]] ||
  fail "the installed pmkctl --detach lock 60 (dry run) printed: $document $(cat "$work/lock.err")"
runs=$(tr -d '\r' <"$standin_log" | awk -F '\t' '{ print $1 "\t" tolower($3) "\t" $4 }' | LC_ALL=C sort -u)
[ -n "$runs" ] || fail "the installed DLL started no shutdown.exe /a in dry-run mode"
while IFS= read -r line; do
  [[ "$line" == $'run\tc:\\windows\\system32\\shutdown.exe\t'* && "$line" == *" /a" ]] ||
    fail "in dry-run mode the installed DLL started: $line"
done <<<"$runs"
ok "from a new command prompt, pmkctl is found on PATH: --version says $version; a dry-run lock 60 through the installed DLL starts only shutdown.exe /a"

msiexec "$work/upgrade.log" /i "$(wine_path "$next_msi")" /qn || fail "the upgrade to $next_version exited with $?"
[ "$(installed_version)" = "pmkctl $next_version" ] ||
  fail "after the upgrade pmkctl --version says: $(installed_version) $(tail -n 5 "$wine_errors")"
cmp -s "$installed_root/bin/pmkctl.exe" "$work/pmkctl.exe" ||
  fail "after the upgrade pmkctl.exe is not $next_version's"
[ "$(installed_files)" = "$default_files" ] || fail "after the upgrade: $(installed_files)"
keys=$(uninstall_keys)
[ "$keys" = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{$next_product_code}" ] ||
  fail "after the upgrade the Installed apps entries are: $keys"
[ "$(reg_value "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{$next_product_code}" DisplayVersion)" = "$next_version" ] ||
  fail "after the upgrade the entry's version is not $next_version"
[ "$(path_entries_of_pmkctl)" -eq 1 ] ||
  fail "after the upgrade the system PATH holds pmkctl's folder $(path_entries_of_pmkctl) times"
ok "$next_version installed over $version: files replaced, one Installed apps entry ($next_version), pmkctl's folder once on PATH"

status=0
msiexec "$work/downgrade.log" /i "$(wine_path "$msi")" /qn || status=$?
# msiexec's 1603, a fatal error, is 67 as a Unix exit status.
[ "$status" -ne 0 ] || fail "installing $version over $next_version succeeded"
# Windows shows (or with /qn logs) the launch condition's text; Wine's log
# shows which condition stopped it: the newer product found, and the
# launch conditions failed.
grep -qxF "Property(S): WIX_DOWNGRADE_DETECTED = {$next_product_code}" "$work/downgrade.log" ||
  fail "the refused downgrade did not find $next_version"
grep -qE '^Action ended .*: LaunchConditions\. Return value [^1]' "$work/downgrade.log" ||
  fail "the downgrade was not stopped by its launch condition"
[ "$(installed_version)" = "pmkctl $next_version" ] || fail "the refused downgrade changed pmkctl"
[ "$(uninstall_keys | wc -l)" -eq 1 ] || fail "the refused downgrade added an Installed apps entry"
ok "installing $version over $next_version is refused by the launch condition (exit $status); $next_version stays"

msiexec "$work/uninstall.log" /x "$(wine_path "$next_msi")" /qn || fail "msiexec /x /qn exited with $?"
snapshot after-uninstall
check_untouched before after-uninstall "after msiexec /x"
ok "msiexec /x /qn: the prefix's files and registry are as before the first install"

msiexec "$work/features.log" /i "$(wine_path "$next_msi")" /qn ADDLOCAL=CommandLine,SDK ||
  fail "msiexec /i ADDLOCAL=CommandLine,SDK exited with $?"
sdk_files="LICENSE LICENSE.mingw-w64 LICENSE.yyjson bin/pmkclock.dll bin/pmkctl.exe include/pmkclock.h lib/cmake/pmkclock/pmkclockConfig.cmake lib/cmake/pmkclock/pmkclockConfigVersion.cmake lib/cmake/pmkclock/pmkclockTargets-release.cmake lib/cmake/pmkclock/pmkclockTargets.cmake lib/libpmkclock.dll.a lib/pmkclock.lib "
[ "$(installed_files)" = "$sdk_files" ] || fail "ADDLOCAL=CommandLine,SDK installed: $(installed_files)"
[ -z "$(shortcut_path)" ] || fail "ADDLOCAL=CommandLine,SDK made the pmktimer shortcut"
[ "$(reg_value 'HKLM\Software\Kitware\CMake\Packages\pmkclock' pmkclock-msi)" = 'C:\Program Files\pmkclock\lib\cmake\pmkclock\' ] ||
  fail "the SDK is not in CMake's package registry"
[ "$(installed_version)" = "pmkctl $next_version" ] && [ "$(path_entries_of_pmkctl)" -eq 1 ] ||
  fail "ADDLOCAL=CommandLine,SDK: pmkctl does not run, or its folder is not once on PATH"
ok "ADDLOCAL=CommandLine,SDK: pmkctl, the header, both import libraries and the CMake package (in CMake's package registry); no pmktimer, no shortcut"
msiexec "$work/features-uninstall.log" /x "$(wine_path "$next_msi")" /qn || fail "msiexec /x /qn exited with $?"
snapshot after-features
check_untouched before after-features "after msiexec /x of the SDK install"
ok "msiexec /x /qn of that install: the prefix is again as before"

wine_stop
trap - EXIT
echo "MSI: $passed checks passed"
