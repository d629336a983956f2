#!/usr/bin/env bash
# Builds every download a second time and compares it with a first build,
# byte for byte: from a fresh clone of the same commit in another folder
# (the working tree's uncommitted changes and new files copied in, so that
# it is the same source), with yyjson's source in another folder too, a
# while after the first build, under another time zone and locale.
#
#   bash scripts/check-reproducible.sh FIRST_DIST WORK
#   bash scripts/check-reproducible.sh --self-test WORK
#
# FIRST_DIST is scripts/package.sh's dist/ of this checkout. On a
# difference it names the first file that differs and shows what differs
# in it (diffoscope, or else the first differing byte and, in an archive,
# the first differing member), and fails. Before the build it compares two
# small made-up dist/ folders with a known difference (--self-test alone),
# so that a comparison that cannot fail cannot pass for one that passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ $# -ne 2 ]; then
  echo "usage: check-reproducible.sh FIRST_DIST WORK | --self-test WORK" >&2
  exit 2
fi

# Downloads that one of the tools cannot make the same twice, each with its
# reason, as "NAME-PATTERN|REASON". Each is named in the output below and
# compared no further; the docs (docs/release.md) list the same ones.
known_exceptions=()

exception_for() {  # exception_for NAME: the reason NAME is a known exception, if it is one
  local entry
  for entry in "${known_exceptions[@]}"; do
    # shellcheck disable=SC2053  # the pattern is meant to match as a glob
    if [[ "$1" == ${entry%%|*} ]]; then
      echo "${entry#*|}"
      return 0
    fi
  done
  return 1
}

# What differs in FILE between the two builds, as briefly as it can be told.
show_difference() {  # show_difference FIRST SECOND NAME
  local a=$1/$3 b=$2/$3
  if [ -z "${PMK_NO_DIFFOSCOPE:-}" ] && command -v diffoscope >/dev/null; then
    timeout 600 diffoscope --no-progress "$a" "$b" 2>&1 | head -n 80 || true
    return
  fi
  cmp "$a" "$b" | head -n 1 || true
  python3 - "$a" "$b" <<'PY' || true
import hashlib, sys, tarfile, zipfile
def members(path):
    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as z:
            return [(i.filename, hashlib.sha256(z.read(i)).hexdigest(), i.date_time) for i in z.infolist()]
    if tarfile.is_tarfile(path):
        with tarfile.open(path) as t:
            return [(m.name, hashlib.sha256(t.extractfile(m).read()).hexdigest() if m.isfile() else '',
                     m.mtime) for m in t.getmembers()]
    return None
a, b = members(sys.argv[1]), members(sys.argv[2])
if a is not None and b is not None:
    for x, y in zip(a, b):
        if x != y:
            print(f"first differing member: {x} / {y}")
            break
    else:
        print(f"members: {len(a)} / {len(b)}")
PY
}

# Compares the dist/ folders FIRST and SECOND; prints what differs and
# returns 1 when anything does.
compare_dists() {  # compare_dists FIRST SECOND
  local first=$1 second=$2 names name reason compared=0
  local differing=()
  names=$( (cd "$first" && ls; cd "$second" && ls) | LC_ALL=C sort -u)
  while IFS= read -r name; do
    if reason=$(exception_for "$name"); then
      echo "  known exception: $name is not compared: $reason"
      continue
    fi
    if [ ! -f "$first/$name" ] || [ ! -f "$second/$name" ]; then
      echo "  FAIL $name is in one build's dist/ only" >&2
      differing+=("$name")
      continue
    fi
    compared=$((compared + 1))
    cmp -s "$first/$name" "$second/$name" || differing+=("$name")
  done <<<"$names"
  [ ${#known_exceptions[@]} -gt 0 ] || echo "  no known exceptions: every download is compared"

  if [ ${#differing[@]} -gt 0 ]; then
    echo "  FAIL not the same in the two builds: ${differing[*]}" >&2
    echo "  the first, ${differing[0]}:" >&2
    show_difference "$first" "$second" "${differing[0]}" >&2
    return 1
  fi
  # SHA256SUMS is among the files compared; it is also read back.
  (cd "$second" && sha256sum --quiet -c SHA256SUMS) || { echo "  FAIL SHA256SUMS does not check" >&2; return 1; }
  echo "  ok   all $compared files of dist/ are byte for byte the same in both builds, SHA256SUMS among them"
}

# Two made-up dist/ folders whose zip differs in one member's time only:
# the comparison must fail and name the zip and the member, with diffoscope
# and without; a known exception must be named and not compared.
self_test() {  # self_test WORK
  local work=$1 side output status
  rm -rf "$work"
  mkdir -p "$work"
  for side in a b; do
    mkdir -p "$work/$side/dist" "$work/$side/files"
    printf 'same\n' >"$work/$side/files/member.txt"
    printf 'same\n' >"$work/$side/dist/same.txt"
  done
  touch -d @1000000000 "$work/a/files/member.txt"
  touch -d @1000000600 "$work/b/files/member.txt"
  for side in a b; do
    (cd "$work/$side/files" && TZ=UTC zip -q -X "$work/$side/dist/download.zip" member.txt)
    (cd "$work/$side/dist" && sha256sum download.zip same.txt >SHA256SUMS)
  done
  for tool in diffoscope fallback; do
    status=0
    output=$(if [ "$tool" = fallback ]; then export PMK_NO_DIFFOSCOPE=1; fi
             compare_dists "$work/a/dist" "$work/b/dist" 2>&1) || status=$?
    if [ "$status" -eq 0 ] || [[ "$output" != *"the first, SHA256SUMS:"* && "$output" != *"the first, download.zip:"* ]] ||
       [[ "$output" != *"download.zip"* ]]; then
      printf 'check-reproducible: the self-test (%s) did not report the known difference:\n%s\n' \
        "$tool" "$output" >&2
      return 1
    fi
  done
  # The zip alone: the member's name must be shown.
  rm "$work/a/dist/SHA256SUMS" "$work/b/dist/SHA256SUMS"
  for tool in diffoscope fallback; do
    status=0
    output=$(if [ "$tool" = fallback ]; then export PMK_NO_DIFFOSCOPE=1; fi
             compare_dists "$work/a/dist" "$work/b/dist" 2>&1) || status=$?
    if [ "$status" -eq 0 ] || [[ "$output" != *"the first, download.zip:"* ]] ||
       [[ "$output" != *"member.txt"* ]]; then
      printf 'check-reproducible: the self-test (%s) did not show the differing member:\n%s\n' \
        "$tool" "$output" >&2
      return 1
    fi
  done
  for side in a b; do (cd "$work/$side/dist" && sha256sum same.txt >SHA256SUMS); done
  known_exceptions=("download.zip|a made-up reason")
  output=$(compare_dists "$work/a/dist" "$work/b/dist" 2>&1) ||
    { printf 'check-reproducible: the self-test with a known exception failed:\n%s\n' "$output" >&2; return 1; }
  [[ "$output" == *"known exception: download.zip is not compared: a made-up reason"* ]] ||
    { printf 'check-reproducible: the self-test'"'"'s known exception was not named:\n%s\n' "$output" >&2; return 1; }
  known_exceptions=()
  echo "  ok   self-test: a difference in one zip member's time is found and shown (with diffoscope and without); a known exception is named"
}

if [ "$1" = --self-test ]; then
  self_test "$(realpath -m "$2")"
  exit 0
fi
first=$(realpath "$1") work=$2
self_test "$(realpath -m "$work")-self-test"
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
clone=$work/a-second-checkout-in-another-folder/pmkclock
git clone -q --no-checkout "$root" "$clone"
git -C "$clone" checkout -q --detach "$(git rev-parse HEAD)"
# What the working tree has beyond the commit.
git diff --binary HEAD >"$work/uncommitted.diff"
if [ -s "$work/uncommitted.diff" ]; then
  git -C "$clone" apply --binary "$work/uncommitted.diff"
fi
git ls-files -z --others --exclude-standard | tar --null -T - -cf - | tar -C "$clone" -xf -

yyjson=${PMK_YYJSON_SOURCE_DIR:-$(bash scripts/windows-yyjson-dir.sh)}
if [ -z "$yyjson" ] || [ ! -f "$yyjson/src/yyjson.c" ]; then
  echo "check-reproducible: no yyjson source tree (PMK_YYJSON_SOURCE_DIR)" >&2
  exit 1
fi
second_yyjson=$work/yyjson-elsewhere
cp -r "$yyjson" "$second_yyjson"

echo "== reproducible: the second build, in $clone"
(cd "$clone" && TZ=Pacific/Kiritimati LANG=C.UTF-8 LC_ALL=C.UTF-8 \
   PMK_YYJSON_SOURCE_DIR="$second_yyjson" bash scripts/package.sh >"$work/second-package.log" 2>&1) ||
  { tail -n 40 "$work/second-package.log" >&2; echo "check-reproducible: the second build failed" >&2; exit 1; }
second=$clone/dist

compare_dists "$first" "$second"

