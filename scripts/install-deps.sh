#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root, and does
# nothing when everything is already there.
#
# yyjson 0.12 is not in Debian 12; Debian unstable carries it in two small
# packages that depend on libc6 alone. They are downloaded through a private
# apt configuration under a temporary folder, so the machine's own package
# sources never gain unstable.
set -euo pipefail
source "$(dirname "$0")/apt-lib.sh"

packages=(cmake ninja-build git g++ pkgconf libgtest-dev libgmock-dev libbenchmark-dev
          g++-mingw-w64-x86-64-posix)
packages+=(libsystemd-dev dbus-daemon python3-dbusmock)   # logind through sd-bus; its tests' bus and stand-in
packages+=(systemd)   # the logind tests' peer client (its shutdown, --show and -c only); the user manager, systemctl and systemd-analyze of the pmkctl every tests
packages+=(python3-venv python3-setuptools python3-wheel python3-pytest)   # the Python package
packages+=(wine64)   # the Wine stages: the Windows backend, pmkctl's Windows layer
# The GUI stage: a virtual X server, xdpyinfo, screenshots, and fonts for
# Wine (fonts-wine is only a Recommends of libwine).
packages+=(xvfb x11-utils imagemagick fonts-wine fonts-liberation)
# pmktimer's GTK 4 window, and the Linux GUI stage: AT-SPI and its Python
# binding, xdotool for the keys of a drop-down, the desktop files' checkers.
packages+=(libgtk-4-dev at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-dbus xdotool
           desktop-file-utils appstream)
# Waiting for conditions: libXss for the idle reading (loaded at run time),
# and the live tests' loads: stress-ng, and ip for a veth pair into a
# network namespace of the test's own.
packages+=(libxss1 stress-ng iproute2)
packages+=(llvm lld zip unzip)   # the Windows zip: MSVC's import library, a host built as MSVC builds
packages+=(dpkg-dev lintian man-db)   # the Debian packages: dpkg-shlibdeps and dpkg-buildflags, their checks
packages+=(python3-build python3-pip)   # the wheels and the sdist, and installing them
# The MSI (wixl; msitools' msibuild and msiinfo; libfaketime for wixl's
# clock), signing and its throwaway certificates, and showing what differs
# between two builds.
packages+=(wixl msitools faketime osslsigncode openssl diffoscope-minimal)
packages+=(clang libclang-rt-14-dev)   # the fuzz targets: clang with libFuzzer and the sanitizers
# The npm package and its tests; a Node that the machine already has is kept.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
yyjson_packages=(libyyjson0 libyyjson-dev)
yyjson_min_version=0.12

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done

need_yyjson=0
installed=$(dpkg-query -W -f='${Version}' libyyjson-dev 2>/dev/null || true)
if [ -z "$installed" ] || dpkg --compare-versions "$installed" lt "$yyjson_min_version"; then
  need_yyjson=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_yyjson -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing ${missing[*]} ${need_yyjson:+yyjson}; run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  apt_get update -qq
  apt_get install -y -qq "${missing[@]}"
fi

if [ $need_yyjson -eq 1 ]; then
  # Reuse the mirror that this machine already uses for Debian itself.
  mirror=$(grep -rhoE 'https?://[^ ]*/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/ \
             2>/dev/null | head -n 1 | tr -d ' ' || true)
  if [ -z "$mirror" ]; then
    echo "install-deps: cannot find the Debian mirror in the apt sources" >&2
    exit 1
  fi

  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts" "$work/prefs" "$work/debs"
  cat > "$work/unstable.sources" <<SRC
Types: deb
URIs: $mirror
Suites: unstable
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  chmod -R a+rwX "$work"
  apt_private=(-o "Dir::Etc::SourceList=$work/unstable.sources"
               -o "Dir::Etc::SourceParts=$work/parts"
               -o "Dir::Etc::Preferences=/dev/null"
               -o "Dir::Etc::PreferencesParts=$work/prefs"
               -o "Dir::State::Lists=$work/lists"
               -o "Dir::Cache=$work/cache")
  apt_get "${apt_private[@]}" update -qq
  (cd "$work/debs" && apt_get "${apt_private[@]}" download "${yyjson_packages[@]}")
  apt_get install -y -qq "$work"/debs/*.deb
fi
