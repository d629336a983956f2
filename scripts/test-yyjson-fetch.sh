#!/usr/bin/env bash
# The build's fetch of yyjson (cmake/PmkYyjson.cmake), without the network:
# a git repository made under build/yyjson-fetch/ from a yyjson 0.12.0 tree
# (PMK_WINDOWS_YYJSON_SOURCE_DIR, or the copy in ../shared/third_party) stands
# in for yyjson's own, named by the cache variables PMK_YYJSON_GIT_REPOSITORY
# and PMK_YYJSON_GIT_COMMIT. The Windows cross build is the build that fetches,
# as it finds no installed yyjson. Then a clone of this checkout's last commit
# with nothing beside it, as a new user has it, for the scripts' fetch.
#
# Alone:  bash scripts/test-yyjson-fetch.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD


tree=${PMK_WINDOWS_YYJSON_SOURCE_DIR:-../shared/third_party/yyjson-0.12.0}
if [ ! -f "$tree/src/yyjson.c" ]; then
  echo "yyjson fetch: skipped, no yyjson source tree to make the repository from" \
       "(PMK_WINDOWS_YYJSON_SOURCE_DIR, or ../shared/third_party/yyjson-0.12.0)"
  exit 0
fi
tree=$(cd "$tree" && pwd)

source scripts/lib.sh
stage_begin yyjson-fetch

# The stand-in for yyjson's repository, one commit of the tree's files.
origin=$work/origin.git
mkdir -p "$work/origin-files"
cp -R "$tree/." "$work/origin-files/"
git -C "$work/origin-files" init -q
git -C "$work/origin-files" add -A
git -C "$work/origin-files" -c user.name=pmkclock -c user.email=pmkclock@localhost \
  commit -q -m "yyjson 0.12.0"
git clone -q --bare "$work/origin-files" "$origin"
commit=$(git -C "$origin" rev-parse HEAD)
unreachable=https://yyjson.invalid/yyjson.git   # .invalid never resolves

configure() {  # configure DIR [cmake options...]: output in DIR.log, status returned
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DPMK_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "$@" >"$dir.log" 2>&1
}
expect_refusal() {  # expect_refusal WHAT DIR TEXT... -- cmake options...
  local what=$1 dir=$2; shift 2
  local texts=()
  while [ "$1" != -- ]; do texts+=("$1"); shift; done
  shift
  if configure "$dir" "$@"; then fail "$what: configure went on"; fi
  for text in "${texts[@]}"; do
    grep -qF -- "$text" "$dir.log" || { cat "$dir.log" >&2; fail "$what: no '$text' in the message"; }
  done
  [ ! -e "$dir/_deps/yyjson-src/src/yyjson.c" ] || fail "$what: a yyjson tree arrived anyway"
  ok "$what: configure stops and says so"
}

echo "== yyjson fetch: from a repository, at its commit"
fetched=$work/fetched
configure "$fetched" -DPMK_YYJSON_GIT_REPOSITORY="$origin" -DPMK_YYJSON_GIT_COMMIT="$commit" ||
  { cat "$fetched.log" >&2; fail "the fetching configure failed"; }
[ "$(git -C "$fetched/_deps/yyjson-src" rev-parse HEAD)" = "$commit" ] ||
  fail "the fetched tree is not at $commit"
cmp -s "$fetched/_deps/yyjson-src/src/yyjson.c" "$tree/src/yyjson.c" ||
  fail "the fetched yyjson.c is not the repository's"
cmake --build "$fetched" -j "$jobs" >"$fetched.build.log" 2>&1 ||
  { tail -n 40 "$fetched.build.log" >&2; fail "the build with the fetched yyjson failed"; }
# yyjson is built as a static library of the project's own, not by yyjson's
# CMake project, and ends up inside the DLL.
grep -q 'pmk_yyjson_static' "$fetched/build.ninja" || fail "yyjson is not the project's own target"
[ ! -e "$fetched/_deps/yyjson-build/CMakeCache.txt" ] || fail "yyjson's own CMake project was configured"
ctest --test-dir "$fetched" --output-on-failure >"$fetched.ctest.log" 2>&1 ||
  { cat "$fetched.ctest.log" >&2; fail "the DLL's checks failed"; }
ok "fetched at $commit and built into pmkclock.dll (its exports and load-time checks pass)"

# Once fetched, a configure needs the network no more.
mv "$origin" "$origin.away"
configure "$fetched" -DPMK_YYJSON_GIT_REPOSITORY="$origin" -DPMK_YYJSON_GIT_COMMIT="$commit" ||
  { cat "$fetched.log" >&2; fail "configure again, with the repository gone, failed"; }
mv "$origin.away" "$origin"
ok "configure again with the repository gone uses the tree fetched before"

echo "== yyjson fetch: what is refused"
# Each refusal is a configure of a tree of its own, so they run side by
# side; their lines follow in order.
refusals=()
refuse() {  # refuse WHAT DIR TEXT... -- cmake options..., in the background
  (expect_refusal "$@") >"$2.refusal" 2>&1 &
  refusals+=("$!:$2")
}
refuse "offline, no override" "$work/offline" \
  PMK_YYJSON_SOURCE_DIR FETCHCONTENT_SOURCE_DIR_YYJSON "$unreachable" -- \
  -DPMK_YYJSON_GIT_REPOSITORY="$unreachable"
# The pinned upstream commit is not in the stand-in repository: git, asked
# for a hash, checks out that commit or nothing.
pinned=$(sed -n 's/^set(PMK_YYJSON_PINNED_COMMIT \([0-9a-f]*\).*/\1/p' cmake/PmkYyjsonFetch.cmake)
[ ${#pinned} -eq 40 ] || fail "cannot read the pinned commit from cmake/PmkYyjsonFetch.cmake"
refuse "a commit the repository does not have" "$work/other-commit" \
  "$pinned" PMK_YYJSON_SOURCE_DIR -- -DPMK_YYJSON_GIT_REPOSITORY="$origin"
refuse "a tag in place of a commit hash" "$work/tag" \
  "must be a full commit hash" -- -DPMK_YYJSON_GIT_REPOSITORY="$origin" -DPMK_YYJSON_GIT_COMMIT=0.12.0
refuse "an abbreviated hash" "$work/short" \
  "must be a full commit hash" -- -DPMK_YYJSON_GIT_REPOSITORY="$origin" \
  -DPMK_YYJSON_GIT_COMMIT="${commit:0:12}"
refuse "fetching turned off" "$work/fetch-off" \
  "PMK_YYJSON_FETCH is OFF" PMK_YYJSON_SOURCE_DIR -- \
  -DPMK_YYJSON_GIT_REPOSITORY="$origin" -DPMK_YYJSON_GIT_COMMIT="$commit" -DPMK_YYJSON_FETCH=OFF
refused_all=1
for r in "${refusals[@]}"; do
  wait "${r%%:*}" || refused_all=0
  cat "${r#*:}.refusal"
  grep -q '^  ok ' "${r#*:}.refusal" && passed=$((passed + 1))
done
[ "$refused_all" -eq 1 ] || fail "a refusal did not hold (above)"

echo "== yyjson fetch: the overrides, offline"
for override in PMK_YYJSON_SOURCE_DIR FETCHCONTENT_SOURCE_DIR_YYJSON; do
  dir=$work/override-$override
  configure "$dir" -D"$override=$tree" -DPMK_YYJSON_GIT_REPOSITORY="$unreachable" ||
    { cat "$dir.log" >&2; fail "$override: configure failed"; }
  cmake --build "$dir" -j "$jobs" --target pmkclock >"$dir.build.log" 2>&1 ||
    { tail -n 40 "$dir.build.log" >&2; fail "$override: the DLL did not build"; }
  [ -f "$dir/pmkclock.dll" ] && [ ! -e "$dir/_deps/yyjson-src" ] ||
    fail "$override: no DLL, or a fetch was tried"
  ok "$override builds pmkclock.dll from the given tree, with no fetch"
done

echo "== yyjson fetch: a clone with nothing beside it"
clone=$work/clone/pmkclock
git clone -q "$root" "$clone"
[ ! -e "$clone/../shared" ] || fail "the clone has a ../shared beside it"
# No tree is given, so the scripts fetch: from the stand-in repository...
got=$(cd "$clone" && env -u PMK_WINDOWS_YYJSON_SOURCE_DIR PMK_YYJSON_GIT_REPOSITORY="$origin" \
        PMK_YYJSON_GIT_COMMIT="$commit" bash scripts/windows-yyjson-dir.sh)
[ "$got" = "$clone/build/yyjson/yyjson-src" ] && [ -f "$got/src/yyjson.c" ] ||
  fail "scripts/windows-yyjson-dir.sh in a clone printed '$got', not the fetched tree"
ok "a clone's scripts fetch yyjson into the clone's build/yyjson"
# ...and offline, where they print no tree and say why; package.sh then
# stops before it builds anything.
rm -rf "$clone/build"
got=$(cd "$clone" && env -u PMK_WINDOWS_YYJSON_SOURCE_DIR PMK_YYJSON_GIT_REPOSITORY="$unreachable" \
        bash scripts/windows-yyjson-dir.sh 2>"$work/clone-offline.err")
[ -z "$got" ] || fail "offline, scripts/windows-yyjson-dir.sh printed '$got'"
grep -q 'fetching one failed' "$work/clone-offline.err" && grep -q 'yyjson.invalid' "$work/clone-offline.err" ||
  { cat "$work/clone-offline.err" >&2; fail "offline, the scripts do not say why there is no yyjson"; }
# The Windows builds of test.sh and the Wine stage then compile against the
# host's yyjson.h alone.
arg=$(cd "$clone" && env -u PMK_WINDOWS_YYJSON_SOURCE_DIR PMK_YYJSON_GIT_REPOSITORY="$unreachable" \
        bash scripts/windows-yyjson-dir.sh --cmake-arg build/header 2>/dev/null)
[ "$arg" = "-DPMK_YYJSON_HEADER_DIR=$clone/build/header" ] && [ -f "$clone/build/header/yyjson.h" ] ||
  fail "offline, the Windows builds' yyjson argument is '$arg', not the header alone"
rm -rf "$clone/build"
if (cd "$clone" && env -u PMK_WINDOWS_YYJSON_SOURCE_DIR -u PMK_YYJSON_SOURCE_DIR \
      PMK_YYJSON_GIT_REPOSITORY="$unreachable" bash scripts/package.sh >"$work/clone-package.log" 2>&1); then
  fail "offline, package.sh in a clone went on"
fi
grep -q 'no package is made' "$work/clone-package.log" && [ ! -e "$clone/build/package" ] ||
  { cat "$work/clone-package.log" >&2; fail "offline, package.sh does not stop first and say why"; }
ok "offline, a clone's scripts say that yyjson could not be fetched, its Windows builds compile" \
   "against yyjson.h alone, and package.sh makes nothing"

echo "yyjson fetch: $passed passed in $((SECONDS - started)) s"
