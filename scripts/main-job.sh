#!/usr/bin/env bash
# The main job: installs what is missing, builds the library, skftool and the
# virtual key, plugs in a new virtual key in a temporary folder and runs a
# real flow against it with skftool: list, info, random 16, label, device
# authentication, an application with PINs, SM4-CBC on the key, a container
# with an SM2 pair whose signature over a file OpenSSL verifies.
# Every step must succeed; the key is stopped on every exit.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SKF_VT_BUILD_DIR:-$top/build}

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target SKF_VT skftool vkey -j"$(nproc)"

skftool=$build/tools/skftool/skftool
vkey=$build/vkey/vkey
work=$(mktemp -d /tmp/skf_main_job.XXXXXX)
vkey_pid=""
cleanup() {
  if [ -n "$vkey_pid" ] && kill -0 "$vkey_pid" 2>/dev/null; then
    kill -TERM "$vkey_pid" 2>/dev/null || true
    wait "$vkey_pid" 2>/dev/null || true
  fi
  rm -f "/dev/shm/${SKF_VT_MUTEX_NAMESPACE:-}HIDKEY_H_SKF" "/dev/shm/${SKF_VT_MUTEX_NAMESPACE:-}OP_KEY"
  rm -rf "$work"
}
trap cleanup EXIT

export SKF_VT_VKEY_DIR=$work/keys
export SKF_VT_MUTEX_NAMESPACE=skf_main_job_$$_
mkdir -p "$SKF_VT_VKEY_DIR"

serial=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
echo "== plugging in a virtual key (serial $serial)"
"$vkey" --dir "$SKF_VT_VKEY_DIR" --state "$work/key0.state" --name key0 --init --serial "$serial" &
vkey_pid=$!
for _ in $(seq 1 500); do
  [ -S "$SKF_VT_VKEY_DIR/key0.sock" ] && break
  kill -0 "$vkey_pid" 2>/dev/null || { echo "main-job: vkey ended before serving" >&2; exit 1; }
  sleep 0.01
done
[ -S "$SKF_VT_VKEY_DIR/key0.sock" ] || { echo "main-job: vkey did not come up" >&2; exit 1; }

run() {
  echo "== skftool $*"
  "$skftool" "$@"
}

run list
run info
info=$("$skftool" info)
grep -q "^Serial number:    $serial\$" <<<"$info" || { echo "main-job: the serial number does not match" >&2; exit 1; }
run random 16
label="main job $(date +%H%M%S)"
run label "$label"
run info
info=$("$skftool" info)
grep -qF "Label:            $label" <<<"$info" || { echo "main-job: the new label does not show" >&2; exit 1; }

# Device authentication, an application with its PINs, and a cipher on the
# key. The PINs of this demonstration go on file descriptor 3, never on the
# command line; the key value goes on descriptor 3 as well.
admin_pin=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
user_pin=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
run devauth --default
echo "== skftool app create DEMO --pin-fd 3"
printf '%s\n%s\n' "$admin_pin" "$user_pin" | "$skftool" app create DEMO --pin-fd 3 3<&0
run app list
apps=$("$skftool" app list)
grep -qx "DEMO" <<<"$apps" || { echo "main-job: the new application is not listed" >&2; exit 1; }
echo "== skftool pin info DEMO"
"$skftool" pin info DEMO
echo "== skftool pin verify DEMO --pin-fd 3"
printf '%s\n' "$user_pin" | "$skftool" pin verify DEMO --pin-fd 3 3<&0

session_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf 'The quick brown fox jumps over the lazy dog.' >"$work/plain.txt"
echo "== skftool encrypt --alg sm4-cbc --pad --key-fd 3 --in plain.txt --out cipher.bin"
printf '%s\n' "$session_key" | "$skftool" encrypt --alg sm4-cbc --pad --key-fd 3 --in "$work/plain.txt" --out "$work/cipher.bin" 3<&0
od -An -tx1 "$work/cipher.bin"
echo "== skftool decrypt --alg sm4-cbc --pad --key-fd 3 --in cipher.bin --out back.txt"
printf '%s\n' "$session_key" | "$skftool" decrypt --alg sm4-cbc --pad --key-fd 3 --in "$work/cipher.bin" --out "$work/back.txt" 3<&0
cmp -s "$work/plain.txt" "$work/back.txt" || { echo "main-job: decryption did not give the data back" >&2; exit 1; }
echo "decrypted data equals the original"
# SM4 on the key equals SM4 computed independently by OpenSSL.
expected=$(openssl enc -sm4-cbc -K "$session_key" -iv 00000000000000000000000000000000 -in "$work/plain.txt" | od -An -tx1 | tr -d ' \n')
actual=$(od -An -tx1 "$work/cipher.bin" | tr -d ' \n')
[ "$expected" = "$actual" ] || { echo "main-job: the key's SM4 differs from OpenSSL's" >&2; exit 1; }
echo "the key's SM4-CBC equals OpenSSL's"

# A container with an SM2 signature pair made on the key; a file signed on
# the key (SM3 with the signer's Z) verifies with OpenSSL against the
# exported public key.
echo "== skftool container create DEMO SIGNER --pin-fd 3"
printf '%s\n' "$user_pin" | "$skftool" container create DEMO SIGNER --pin-fd 3 3<&0
run container list DEMO
echo "== skftool sm2 gen DEMO SIGNER --pin-fd 3 --out signer.pem"
printf '%s\n' "$user_pin" | "$skftool" sm2 gen DEMO SIGNER --pin-fd 3 --out "$work/signer.pem" 3<&0
run sm2 export DEMO SIGNER --out "$work/exported.pem"
cmp -s "$work/signer.pem" "$work/exported.pem" || { echo "main-job: the exported key differs from the generated one" >&2; exit 1; }
echo "== skftool sm2 sign DEMO SIGNER --in plain.txt --out plain.sig --pin-fd 3"
printf '%s\n' "$user_pin" | "$skftool" sm2 sign DEMO SIGNER --in "$work/plain.txt" --out "$work/plain.sig" --pin-fd 3 3<&0
openssl pkeyutl -verify -pubin -inkey "$work/exported.pem" -rawin -digest sm3 -pkeyopt distid:1234567812345678 \
  -in "$work/plain.txt" -sigfile "$work/plain.sig" >/dev/null ||
  { echo "main-job: OpenSSL does not accept the key's SM2 signature" >&2; exit 1; }
echo "OpenSSL verifies the key's SM2 signature"

echo "== pulling the key out"
kill -TERM "$vkey_pid"
wait "$vkey_pid" || true
vkey_pid=""
if "$skftool" list 2>/dev/null; then
  echo "main-job: a key is still listed after it was pulled out" >&2
  exit 1
fi
echo "main job passed"
