#!/usr/bin/env bash
# Builds what a user downloads into dist/, each package with yyjson linked in:
#
#   pmkclock-VERSION-windows-x64.zip          the DLL (stripped), pmkctl.exe,
#       the header, MSVC's and MinGW's import libraries, a CMake package
#   pmkclock-VERSION-x64.msi                  the same for Windows Installer
#       (scripts/make-msi.sh)
#   libpmkclock0_, libpmkclock-dev_, pmkctl_, pmktimer_VERSION-1_amd64.deb
#   pmkclock-VERSION-py3-none-manylinux_2_N_x86_64.whl   carries libpmkclock.so.0
#       (N: the highest glibc version it needs, scripts/manylinux.py)
#   pmkclock-VERSION-py3-none-win_amd64.whl      carries pmkclock.dll
#   pmkclock-VERSION.tar.gz                      the sdist, with no library
#   pmkclock-VERSION.tgz                         the npm package, with both libraries
#   SHA256SUMS                                   every download's, as sha256sum -c reads it
#
# Byte for byte the same from the same commit, wherever and whenever it is
# built (scripts/check-reproducible.sh compares two builds): every time in
# them is SOURCE_DATE_EPOCH, the commit's; build folders are mapped away
# from what the compilers record; archives list their members in one order.
#
# With a certificate (PMK_SIGN_PKCS12; scripts/sign.sh) the DLL and the
# programs are signed before anything packs them, and the MSI once made.
#
# VERSION is the CMake project's. yyjson's source is PMK_YYJSON_SOURCE_DIR,
# or else the Windows build's (scripts/windows-yyjson-dir.sh: the copy in
# ../shared/third_party beside the checkout, or else fetched).
#
#   bash scripts/package.sh            (scripts/test-packages.sh tests the result)
#   bash scripts/package.sh --windows  the zip and the MSI alone
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
windows_only=0
case "${1:-}" in
  "") ;;
  --windows) windows_only=1 ;;
  *) echo "usage: package.sh [--windows]" >&2; exit 2 ;;
esac
# What would otherwise reach the downloads from this shell: the zip's
# times are local ones, and copied files take the umask's modes.
export TZ=UTC
umask 022

bash scripts/install-deps.sh

yyjson=${PMK_YYJSON_SOURCE_DIR:-$(bash scripts/windows-yyjson-dir.sh)}
if [ -z "$yyjson" ] || [ ! -f "$yyjson/src/yyjson.c" ]; then
  echo "package: no yyjson source tree, so no package is made: set PMK_YYJSON_SOURCE_DIR to one" \
       "(the folder with src/yyjson.c${yyjson:+; '$yyjson' has none})" >&2
  exit 1
fi
yyjson=$(cd "$yyjson" && pwd)

started=$SECONDS
jobs=$(nproc)
work=$root/build/package
dist=$root/dist
rm -rf "$work" "$dist"
mkdir -p "$work" "$dist"
# A package.sh that stops leaves no dist/: nothing half made or half signed
# is ever there to be published.
trap 'status=$?; [ "$status" -eq 0 ] || rm -rf "$dist"' EXIT
# Every time in the downloads is the last commit's (the linkers, CPack,
# bdist_wheel and npm read SOURCE_DATE_EPOCH; the rest is set from it here).
if commit_time=$(git log -1 --format=%ct 2>/dev/null) && [ -n "$commit_time" ]; then
  SOURCE_DATE_EPOCH=$commit_time
elif [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "package: not a git checkout and no SOURCE_DATE_EPOCH: the downloads carry today's time" >&2
  SOURCE_DATE_EPOCH=$(date +%s)
fi
export SOURCE_DATE_EPOCH
# The compilers record source paths (__FILE__, debug information): mapped
# to folder-free names, so that the build's folder reaches no binary.
prefix_maps="-ffile-prefix-map=$root=. -ffile-prefix-map=$yyjson=yyjson"
sign() {  # sign FILE...: signs them in place when a certificate is given
  if [ -n "${PMK_SIGN_PKCS12:-}" ]; then
    bash scripts/sign.sh "$@"
  fi
}

echo "== package: Windows (MinGW-w64 cross build)"
win=$work/windows
# ld stamps the PE headers with SOURCE_DATE_EPOCH's time.
cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=Release -DPMK_YYJSON_SOURCE_DIR="$yyjson" -DPMK_BUILD_TOOLS=ON \
      -DCMAKE_C_FLAGS="$prefix_maps" -DCMAKE_CXX_FLAGS="$prefix_maps" >/dev/null
cmake --build "$win" -j "$jobs" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$win/CMakeCache.txt")
if [ -z "$version" ]; then
  echo "package: cannot read the project's version from $win/CMakeCache.txt" >&2
  exit 1
fi

zip_root=$work/zip
cmake --install "$win" --prefix "$zip_root" --strip >/dev/null
# Its paths would be those of a prefix on this machine.
rm -rf "$zip_root/lib/pkgconfig"
# MSVC's linker (and lld-link) take the short import format that
# llvm-dlltool writes, from the same export list the DLL is linked with.
llvm-dlltool -m i386:x86-64 -d src/pmkclock.def -D pmkclock.dll -l "$zip_root/lib/pmkclock.lib"
cp LICENSE README.md "$zip_root/"
cp "$yyjson/LICENSE" "$zip_root/LICENSE.yyjson"
# pmkctl.exe has MinGW-w64's runtime linked in (winpthreads among it).
cp "$(dpkg -L mingw-w64-common | grep -E '/doc/mingw-w64-common/copyright$')" "$zip_root/LICENSE.mingw-w64"
sign "$zip_root/bin/pmkclock.dll" "$zip_root/bin/pmkctl.exe" "$zip_root/bin/pmktimer.exe"
zip_file=$dist/pmkclock-$version-windows-x64.zip
# Members in byte order of their names, every time SOURCE_DATE_EPOCH's, no
# extra fields (-X: no Unix times or owners).
(cd "$zip_root" && find . -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} + &&
  LC_ALL=C find . -type f -o -type l | LC_ALL=C sort | sed 's|^\./||' | zip -q -X -@ "$zip_file")

echo "== package: Windows installer (wixl)"
msi_name=pmkclock-$version-x64.msi
bash scripts/make-msi.sh "$zip_root" "$version" "$work/$msi_name"
sign "$work/$msi_name"
mv "$work/$msi_name" "$dist/"

write_sums() {  # every download's SHA-256, as sha256sum -c reads them, in name order
  local names=() name LC_ALL=C
  for name in "$dist"/*; do
    [ "${name##*/}" = SHA256SUMS ] || names+=("${name##*/}")
  done
  (cd "$dist" && sha256sum -- "${names[@]}") >"$work/SHA256SUMS"
  mv "$work/SHA256SUMS" "$dist/SHA256SUMS"
}
list_dist() {
  echo "== package: dist/ (made in $((SECONDS - started)) s)"
  (cd "$dist" && for f in *; do printf '  %8d  %s\n' "$(stat -c %s "$f")" "$f"; done)
}
if [ "$windows_only" -eq 1 ]; then
  write_sums
  list_dist
  exit 0
fi

echo "== package: Debian"
lin=$work/linux
# Debian's own hardening flags, as a Debian build would use them.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# Linked with the installed RPATH (none) from the start: CMake would
# otherwise take the build folder's out at install and leave its length.
CFLAGS="$CFLAGS $CPPFLAGS $prefix_maps" CXXFLAGS="$CXXFLAGS $CPPFLAGS $prefix_maps" LDFLAGS="$LDFLAGS" \
  cmake -S . -B "$lin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
        -DPMK_YYJSON_SOURCE_DIR="$yyjson" -DPMK_DEBIAN_PACKAGE=ON \
        -DPMK_BUILD_TESTS=OFF -DPMK_BUILD_BENCHMARKS=OFF -DPMK_BUILD_TOOLS=ON >/dev/null
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS OBJCFLAGS OBJCXXFLAGS FFLAGS FCFLAGS
cmake --build "$lin" -j "$jobs" >/dev/null
(cd "$lin" && cpack -G DEB >/dev/null)
cp "$lin"/packages/*.deb "$dist/"

echo "== package: Python"
py=$work/python
mkdir -p "$py"
# A copy of the package with the version stamped in; what an earlier
# in-tree build left stays behind.
copy_package() {  # copy_package DEST
  mkdir -p "$1"
  tar -C bindings/python --exclude=build --exclude='*.egg-info' --exclude=__pycache__ -cf - . |
    tar -C "$1" -xf -
  printf '%s\n' "$version" >"$1/VERSION"
  cp LICENSE "$1/"
}
python_build() {  # python_build FOLDER ARGUMENTS...
  local folder=$1; shift
  (cd "$folder" && /usr/bin/python3 -m build --no-isolation --outdir "$dist" "$@" >"$folder.log" 2>&1) || {
    cat "$folder.log" >&2
    return 1
  }
}
copy_package "$py/sdist"
python_build "$py/sdist" --sdist
# setuptools gives the sdist's members their files' times and the gzip
# header the clock's: packed again, in name order, every member at
# SOURCE_DATE_EPOCH owned by root, and gzip without a name or time.
sdist_file=$dist/pmkclock-$version.tar.gz
rm -rf "$py/sdist-unpacked"
mkdir -p "$py/sdist-unpacked"
tar -C "$py/sdist-unpacked" -xzf "$sdist_file"
(cd "$py/sdist-unpacked" &&
  LC_ALL=C tar --sort=name --format=ustar --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
    --numeric-owner -cf - "pmkclock-$version") | gzip -9 -n >"$sdist_file.new"
mv "$sdist_file.new" "$sdist_file"

# Each wheel: the pure-Python package with one system's library in its
# folder, tagged for that system alone.
wheel_for() {  # wheel_for PLATFORM_TAG LIBRARY NAME_IN_PACKAGE
  local folder=$py/$1
  copy_package "$folder"
  cp "$2" "$folder/src/pmkclock/$3"
  cp "$yyjson/LICENSE" "$folder/LICENSE.yyjson"   # the library has yyjson in it
  printf '[bdist_wheel]\nplat_name = %s\n' "$1" >"$folder/setup.cfg"
  python_build "$folder" --wheel
}
runtime=$work/linux-runtime
cmake --install "$lin" --prefix "$runtime" --component runtime --strip >/dev/null
linux_library=$(find "$runtime" -name 'libpmkclock.so.0' | head -n 1)
# The tag that the library earns, read from the library itself: it fails
# the packaging when the library needs more than a manylinux policy allows.
linux_tag=$(/usr/bin/python3 scripts/manylinux.py "$linux_library")
wheel_for "$linux_tag" "$linux_library" libpmkclock.so.0
wheel_for win_amd64 "$zip_root/bin/pmkclock.dll" pmkclock.dll

echo "== package: Node"
# The npm package, carrying the same two libraries as the wheels. npm pack
# reads only the copy's own files: no registry is asked.
node_copy=$work/node
mkdir -p "$node_copy"
tar -C bindings/node --exclude=node_modules -cf - . | tar -C "$node_copy" -xf -
mkdir -p "$node_copy/native/linux-x64" "$node_copy/native/win32-x64"
cp "$linux_library" "$node_copy/native/linux-x64/"
cp "$zip_root/bin/pmkclock.dll" "$node_copy/native/win32-x64/"
cp LICENSE "$node_copy/"
cp "$yyjson/LICENSE" "$node_copy/LICENSE.yyjson"
(cd "$node_copy" && npm pkg set version="$version" &&
  npm pack --silent --pack-destination "$dist" >"$work/node-pack.log" 2>&1) || {
  cat "$work/node-pack.log" >&2
  exit 1
}

write_sums
list_dist
