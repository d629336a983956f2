#!/usr/bin/env bash
# Builds the Windows installer from the Windows zip's layout with wixl and
# msibuild (msitools), from cmake/msi/:
#
#   bash scripts/make-msi.sh LAYOUT VERSION OUTPUT
#   bash scripts/make-msi.sh --codes VERSION     prints the UpgradeCode and
#                                                VERSION's product and package codes
#
# LAYOUT is the unpacked zip (bin/, include/, lib/, the licences), VERSION
# the CMake project's. The MSI is made beside nothing in OUTPUT's folder: it
# is built in a temporary folder and moved into place only when whole, so a
# wixl that is missing or fails leaves no MSI behind.
#
# Byte for byte the same for the same layout, version and SOURCE_DATE_EPOCH:
#   - the product and package codes are name-based UUIDs (version 5) of the
#     version under the UpgradeCode, never random;
#   - wixl stamps the summary's creation and save times with the clock and
#     takes a random package code, so it runs under libfaketime at
#     SOURCE_DATE_EPOCH and the package code is set afterwards;
#   - the cabinet's file times are the layout's, which package.sh sets to
#     SOURCE_DATE_EPOCH.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Never changes: every version of pmkclock's MSI carries it, which is how an
# install finds the older one it replaces.
upgrade_code=9A6C8BD1-A5FA-468C-83B1-4F376E81FC70
code_for() {  # code_for WHAT VERSION: VERSION's WHAT code, upper case, no braces
  python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
    "$upgrade_code" "$1 $2"
}
if [ $# -eq 2 ] && [ "$1" = --codes ]; then
  echo "$upgrade_code $(code_for ProductCode "$2") $(code_for PackageCode "$2")"
  exit 0
fi
if [ $# -ne 3 ]; then
  echo "usage: make-msi.sh LAYOUT VERSION OUTPUT | --codes VERSION" >&2
  exit 2
fi
layout=$(cd "$1" && pwd) version=$2 output=$3
: "${SOURCE_DATE_EPOCH:?make-msi: SOURCE_DATE_EPOCH is not set}"

for tool in ${PMK_WIXL:-wixl} msibuild; do
  command -v "$tool" >/dev/null || {
    echo "make-msi: $tool not found (Debian's wixl and msitools packages; scripts/install-deps.sh)" >&2
    exit 1
  }
done
faketime_library=$(dpkg -L libfaketime 2>/dev/null | grep -E '/libfaketime\.so\.1$' | head -n 1 || true)
if [ -z "$faketime_library" ]; then
  echo "make-msi: libfaketime not found (Debian's faketime package; scripts/install-deps.sh)" >&2
  exit 1
fi
# The MSI's version field holds three numbers of at most 255, 255, 65535.
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "make-msi: '$version' is not a version an MSI takes (MAJOR.MINOR.PATCH)" >&2
  exit 1
fi

product_code=$(code_for ProductCode "$version")
package_code=$(code_for PackageCode "$version")
# What the default features (the window and the command line) install, in KB.
installed_kb=$(du -k -c --apparent-size "$layout"/LICENSE* "$layout"/bin/* | tail -n 1 | cut -f 1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
msi=$work/pmkclock.msi
frozen=$(TZ=UTC date -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
# wixl takes the files' paths relative to where it runs.
(cd "$layout" && TZ=UTC FAKETIME="$frozen" FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD="$faketime_library" \
  "${PMK_WIXL:-wixl}" -a x64 -o "$msi" \
    -D Version="$version" -D UpgradeCode="$upgrade_code" -D ProductCode="$product_code" \
    -D PackageCode="$package_code" -D InstalledKB="$installed_kb" -D SourceDir=. \
    "$root/cmake/msi/pmkclock.wxs")
[ -s "$msi" ] || { echo "make-msi: wixl made no MSI" >&2; exit 1; }
# The package code, and pmkctl's folder on the system PATH: appended
# ("[~];…"), set at install ("="), taken out again at uninstall ("-"), in
# the system's environment ("*"), by Windows Installer's own
# WriteEnvironmentStrings and RemoveEnvironmentStrings.
msibuild "$msi" -s "pmkclock $version" "pmkclock maintainers" "x64;1033" "{$package_code}"
msibuild "$msi" -i cmake/msi/environment.idt
for step in "RemoveEnvironmentStrings', 3300" "WriteEnvironmentStrings', 5200"; do
  msibuild "$msi" -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('$step)"
done
# Installed apps' install location: ARPINSTALLLOCATION set to the folder
# once costing has resolved it (a type 51 action, which sets a property;
# wixl places such an action after InstallFinalize, too late, so it is
# added here).
msibuild "$msi" -q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('SetInstallLocation', 51, 'ARPINSTALLLOCATION', '[INSTALLDIR]')"
msibuild "$msi" -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('SetInstallLocation', 1001)"
mv -f "$msi" "$output"
