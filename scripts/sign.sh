#!/usr/bin/env bash
# Signs Windows files (DLLs, programs, MSIs) in place with Authenticode,
# through osslsigncode, with an RFC 3161 timestamp:
#
#   PMK_SIGN_PKCS12=certificate.p12 PMK_SIGN_PASSWORD_FILE=password.txt \
#   PMK_SIGN_TIMESTAMP_URL=http://timestamp.example/ bash scripts/sign.sh FILE...
#
# The certificate and its key come from the PKCS#12 file; its password from
# PMK_SIGN_PASSWORD_FILE, or else from PMK_SIGN_PASSWORD in the environment.
# The password is handed to osslsigncode as a file it reads (-readpass),
# never as an argument, so no process's command line shows it; nothing here
# prints it or the key. scripts/package.sh runs this when PMK_SIGN_PKCS12 is
# set, before it packs the files.
#
# Every file is signed into a temporary folder first and replaced only when
# all of them are signed: a failure (a wrong password, a missing file, a
# timestamp server that does not answer) prints osslsigncode's message and
# leaves every file as it was.
set -euo pipefail

fail() { echo "sign: $*" >&2; exit 1; }
[ $# -gt 0 ] || fail "usage: sign.sh FILE... (with PMK_SIGN_PKCS12 and PMK_SIGN_TIMESTAMP_URL set)"
command -v osslsigncode >/dev/null ||
  fail "osslsigncode not found (Debian's osslsigncode package; scripts/install-deps.sh)"
certificate=${PMK_SIGN_PKCS12:-}
[ -n "$certificate" ] || fail "PMK_SIGN_PKCS12 names no certificate"
[ -f "$certificate" ] || fail "the certificate $certificate does not exist"
timestamp_url=${PMK_SIGN_TIMESTAMP_URL:-}
# Without a timestamp a signature stops being trusted when the certificate
# expires; a release is signed with one.
[ -n "$timestamp_url" ] || fail "PMK_SIGN_TIMESTAMP_URL names no timestamp server"
if [ -n "${PMK_SIGN_PASSWORD_FILE:-}" ]; then
  [ -f "$PMK_SIGN_PASSWORD_FILE" ] || fail "the password file $PMK_SIGN_PASSWORD_FILE does not exist"
elif [ -z "${PMK_SIGN_PASSWORD+set}" ]; then
  fail "no password: set PMK_SIGN_PASSWORD_FILE (or PMK_SIGN_PASSWORD in the environment)"
fi
for file in "$@"; do
  [ -f "$file" ] || fail "$file does not exist"
done

signed=$(mktemp -d)
trap 'rm -rf "$signed"' EXIT
index=0
for file in "$@"; do
  index=$((index + 1))
  out=$signed/$index
  if [ -n "${PMK_SIGN_PASSWORD_FILE:-}" ]; then
    password_file=$PMK_SIGN_PASSWORD_FILE
    osslsigncode sign -pkcs12 "$certificate" -readpass "$password_file" -h sha256 -n pmkclock \
      -ts "$timestamp_url" -in "$file" -out "$out" >"$signed/log" 2>&1 ||
      { cat "$signed/log" >&2; fail "$(basename "$file") is not signed; no file was changed"; }
  else
    # The environment's password, through a pipe that only osslsigncode
    # reads (printf is the shell's own: no process carries it as an argument).
    osslsigncode sign -pkcs12 "$certificate" -readpass <(printf '%s' "$PMK_SIGN_PASSWORD") \
      -h sha256 -n pmkclock -ts "$timestamp_url" -in "$file" -out "$out" >"$signed/log" 2>&1 ||
      { cat "$signed/log" >&2; fail "$(basename "$file") is not signed; no file was changed"; }
  fi
  [ -s "$out" ] || fail "osslsigncode wrote no signed $(basename "$file"); no file was changed"
done
index=0
for file in "$@"; do
  index=$((index + 1))
  # The signed copy takes the original's place with the original's mode.
  chmod --reference="$file" "$signed/$index"
  mv -f "$signed/$index" "$file"
  echo "sign: signed $(basename "$file")"
done
