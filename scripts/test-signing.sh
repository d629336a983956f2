#!/usr/bin/env bash
# The signing hook's tests (scripts/sign.sh), with a throwaway self-signed
# code signing certificate and a local RFC 3161 timestamp server
# (tests/packages/timestamp_server.py), both made here and gone afterwards:
#
#   - the DLL, both programs and the MSI of dist/ signed, each signature
#     checked with osslsigncode verify; the password from a file and from
#     the environment;
#   - a wrong password, a missing certificate and a timestamp server that
#     does not answer each fail with osslsigncode's or the hook's message
#     and change no file;
#   - package.sh with a certificate signs what it packs, and with a wrong
#     password leaves no dist/;
#   - the unsigned downloads carry no signature, and a signed file with its
#     signature taken off is the unsigned one: signing adds the signature
#     and nothing else;
#   - the password and the key reach no argument of osslsigncode, no output
#     and no signed file.
#
#   bash scripts/test-signing.sh DIST VERSION WORK
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ $# -ne 3 ]; then
  echo "usage: test-signing.sh DIST VERSION WORK" >&2
  exit 2
fi
dist=$(realpath "$1") version=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")

source scripts/lib.sh

# The secrets live outside the checkout, readable by this user alone, and
# are removed however the test ends.
secrets=$(mktemp -d)
chmod 700 "$secrets"
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$secrets"
}
trap cleanup EXIT
openssl rand -hex 16 >"$secrets/password"
password=$(cat "$secrets/password")
openssl rand -hex 16 >"$secrets/wrong-password"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=pmkclock throwaway test signer" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$secrets/code.key" -out "$secrets/code.pem" >/dev/null 2>&1
openssl pkcs12 -export -inkey "$secrets/code.key" -in "$secrets/code.pem" \
  -passout "file:$secrets/password" -out "$secrets/code.p12"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=pmkclock throwaway timestamps" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,timeStamping" \
  -keyout "$secrets/tsa.key" -out "$secrets/tsa.pem" >/dev/null 2>&1
echo 01 >"$secrets/tsa-serial"
cat >"$secrets/tsa.cnf" <<CNF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $secrets/tsa-serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
python3 tests/packages/timestamp_server.py "$secrets/tsa-port" "$secrets/tsa.pem" "$secrets/tsa.key" \
  "$secrets/tsa.cnf" &
server_pid=$!
for _ in $(seq 100); do [ -s "$secrets/tsa-port" ] && break; sleep 0.1; done
[ -s "$secrets/tsa-port" ] ||
  fail "the local timestamp server did not start within 10 s (the machine may be overloaded)"
timestamp_url="http://127.0.0.1:$(cat "$secrets/tsa-port")/"

# osslsigncode behind a stand-in that notes each argument list, to show
# that the password is never one of them.
mkdir -p "$work/shim"
real_osslsigncode=$(command -v osslsigncode)
cat >"$work/shim/osslsigncode" <<SHIM
#!/bin/sh
printf '%s\n' "\$*" >>"$work/osslsigncode-arguments"
exec "$real_osslsigncode" "\$@"
SHIM
chmod +x "$work/shim/osslsigncode"
export PATH="$work/shim:$PATH"
export PMK_SIGN_PKCS12=$secrets/code.p12 PMK_SIGN_TIMESTAMP_URL=$timestamp_url
export PMK_SIGN_PASSWORD_FILE=$secrets/password

verify() {  # verify FILE: osslsigncode verify against the throwaway certificates
  osslsigncode verify -CAfile "$secrets/code.pem" -TSA-CAfile "$secrets/tsa.pem" -in "$1" \
    >"$work/verify.log" 2>&1
}
has_signature() {  # has_signature FILE
  osslsigncode extract-signature -in "$1" -out "$work/extracted.sig" >/dev/null 2>&1
  local status=$?
  rm -f "$work/extracted.sig"
  return $status
}

echo "== signing: the hook on dist/'s files"
unsigned=$work/unsigned
mkdir -p "$unsigned"
unzip -q "$dist/pmkclock-$version-windows-x64.zip" bin/pmkclock.dll bin/pmkctl.exe bin/pmktimer.exe \
  -d "$unsigned"
mv "$unsigned"/bin/* "$unsigned/"
rmdir "$unsigned/bin"
cp "$dist/pmkclock-$version-x64.msi" "$unsigned/"
files=(pmkclock.dll pmkctl.exe pmktimer.exe "pmkclock-$version-x64.msi")
for file in "${files[@]}"; do
  ! has_signature "$unsigned/$file" || fail "the unsigned download's $file has a signature"
done
ok "the unsigned build's DLL, programs and MSI carry no signature"

signed=$work/signed
cp -r "$unsigned" "$signed"
bash scripts/sign.sh "${files[@]/#/$signed/}" >"$work/sign.log" 2>&1 ||
  { cat "$work/sign.log" >&2; fail "sign.sh with the password from a file"; }
for file in "${files[@]}"; do
  verify "$signed/$file" || { cat "$work/verify.log" >&2; fail "osslsigncode verify $file"; }
  grep -q '^Signature verification: ok' "$work/verify.log" || fail "$file: $(cat "$work/verify.log")"
  grep -qi 'timestamp' "$work/verify.log" || fail "$file has no timestamp: $(cat "$work/verify.log")"
done
ok "sign.sh signs the DLL, pmkctl.exe, pmktimer.exe and the MSI; osslsigncode verify passes each, with its timestamp"

for file in pmkclock.dll pmkctl.exe pmktimer.exe; do
  osslsigncode remove-signature -in "$signed/$file" -out "$work/removed-$file" >/dev/null 2>&1 ||
    fail "osslsigncode remove-signature $file"
  cmp -s "$work/removed-$file" "$unsigned/$file" ||
    fail "$file with its signature taken off is not the unsigned file"
done
ok "a signed DLL or program with its signature taken off is the unsigned one, byte for byte"

env_signed=$work/env-signed
mkdir -p "$env_signed"
cp "$unsigned/pmkclock.dll" "$env_signed/"
PMK_SIGN_PASSWORD_FILE="" PMK_SIGN_PASSWORD=$password bash scripts/sign.sh "$env_signed/pmkclock.dll" \
  >"$work/sign-env.log" 2>&1 || { cat "$work/sign-env.log" >&2; fail "sign.sh with the password from the environment"; }
verify "$env_signed/pmkclock.dll" || { cat "$work/verify.log" >&2; fail "verify after the environment's password"; }
ok "the password may come from the environment (PMK_SIGN_PASSWORD) instead of a file"

# Each fault: sign.sh fails with a message, and no file changes.
refused() {  # refused WHAT EXPECTED_TEXT [VARIABLE=VALUE...]
  local what=$1 expected=$2 status=0
  shift 2
  local attempt=$work/attempt
  rm -rf "$attempt"
  cp -r "$unsigned" "$attempt"
  env "$@" bash scripts/sign.sh "${files[@]/#/$attempt/}" >"$work/refused.log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || fail "$what: sign.sh succeeded"
  grep -qi -- "$expected" "$work/refused.log" || fail "$what: sign.sh said: $(cat "$work/refused.log")"
  for file in "${files[@]}"; do
    cmp -s "$attempt/$file" "$unsigned/$file" || fail "$what: $file changed"
  done
  echo "       $what: $(grep -v '^sign: .* is not signed' "$work/refused.log" | head -n 2 | tr '\n' ' ')"
}
refused "a wrong password" "is not signed" PMK_SIGN_PASSWORD_FILE="$secrets/wrong-password"
refused "a missing certificate" "does not exist" PMK_SIGN_PKCS12="$secrets/no-such.p12"
refused "a missing password file" "does not exist" PMK_SIGN_PASSWORD_FILE="$secrets/no-such-password"
refused "no timestamp server given" "PMK_SIGN_TIMESTAMP_URL" PMK_SIGN_TIMESTAMP_URL=
# A port that nothing listens on: bound for a moment, then closed.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
refused "a timestamp server that does not answer" "is not signed" \
  PMK_SIGN_TIMESTAMP_URL="http://127.0.0.1:$closed_port/"
ok "a wrong password, a missing certificate or password file, no timestamp server or one that does not answer: sign.sh fails with the message and changes no file"

echo "== signing: package.sh with a certificate"
copy=$work/checkout
mkdir -p "$copy"
git ls-files -z --cached --others --exclude-standard | tar --null --ignore-failed-read -T - -cf - 2>/dev/null |
  tar -C "$copy" -xf -
yyjson=${PMK_YYJSON_SOURCE_DIR:-$(bash scripts/windows-yyjson-dir.sh)}
(cd "$copy" && git init -q && git add -A &&
   git -c user.name=t -c user.email=t@t commit -qm copy &&
   PMK_YYJSON_SOURCE_DIR="$yyjson" bash scripts/package.sh --windows >"$work/signed-package.log" 2>&1) ||
  { tail -n 30 "$work/signed-package.log" >&2; fail "package.sh --windows with a certificate"; }
signed_zip=$work/signed-zip
unzip -q "$copy/dist/pmkclock-$version-windows-x64.zip" -d "$signed_zip"
for file in "$signed_zip/bin/pmkclock.dll" "$signed_zip/bin/pmkctl.exe" "$signed_zip/bin/pmktimer.exe" \
            "$copy/dist/pmkclock-$version-x64.msi"; do
  verify "$file" || { cat "$work/verify.log" >&2; fail "package.sh's signed $(basename "$file")"; }
done
(cd "$copy/dist" && sha256sum --quiet -c SHA256SUMS) || fail "the signed build's SHA256SUMS"
ok "package.sh with a certificate: the zip's DLL and programs and the MSI are signed and verify; SHA256SUMS checks"
signed_dist=$work/signed-dist
cp -r "$copy/dist" "$signed_dist"
status=0
(cd "$copy" && PMK_SIGN_PASSWORD_FILE="$secrets/wrong-password" PMK_YYJSON_SOURCE_DIR="$yyjson" \
   bash scripts/package.sh --windows >"$work/wrong-package.log" 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "package.sh succeeded with a wrong password"
[ ! -e "$copy/dist" ] || fail "package.sh with a wrong password left dist/: $(ls "$copy/dist")"
ok "package.sh with a wrong password fails and leaves no dist/"

# Where the secrets must never be.
for place in "$work/osslsigncode-arguments" "$work"/*.log; do
  ! grep -qF "$password" "$place" || fail "the password is in $(basename "$place")"
done
key_line=$(sed -n 2p "$secrets/code.key")
if grep -rqF -e "$password" -e "$key_line" "$signed" "$signed_dist" "$signed_zip"; then
  fail "the password or the key is in a signed file"
fi
if (cd "$root" && git ls-files --others --cached | grep -qiE '\.(p12|pfx|key)$'); then
  fail "the checkout holds a key or certificate file"
fi
ok "neither the password nor the key is in osslsigncode's arguments, the logs, the signed files or the checkout"
echo "signing: $passed checks passed"
