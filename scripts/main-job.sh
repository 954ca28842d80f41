#!/usr/bin/env bash
# The main job: builds the library, skftool and the virtual key (an existing
# build folder keeps its configuration; a new one is configured
# RelWithDebInfo), plugs a new virtual key in a temporary folder and runs the
# real flow on it with skftool, checking the results with OpenSSL. Each step
# prints one numbered line; a failed step prints "main-job: step N failed: ..."
# and the job exits 1. PINs and key values reach skftool on descriptor 3,
# never on its command line. The key is stopped and the folder removed on
# every exit.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SKF_VT_BUILD_DIR:-$top/build}
jobs=${SKF_VT_BUILD_JOBS:-4}

"$top/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target SKF_VT skftool vkey -j"$jobs" >/dev/null

skftool=$build/tools/skftool/skftool
vkey=$build/vkey/vkey
work=$(mktemp -d "${TMPDIR:-/tmp}/skf_main_job.XXXXXX")
namespace=skf_main_job_$$_
vkey_pid=""
cleanup() {
  if [ -n "$vkey_pid" ] && kill -0 "$vkey_pid" 2>/dev/null; then
    kill -TERM "$vkey_pid" 2>/dev/null || true
    wait "$vkey_pid" 2>/dev/null || true
  fi
  rm -f /dev/shm/"$namespace"*
  rm -rf "$work"
}
trap cleanup EXIT

export SKF_VT_VKEY_DIR=$work/keys
export SKF_VT_MUTEX_NAMESPACE=$namespace
mkdir -p "$SKF_VT_VKEY_DIR"

step=0
what=""
# begin TEXT: the next step, described for its failure message.
begin() {
  step=$((step + 1))
  what=$1
}
# ok TEXT: the step's line, once it has passed.
ok() { printf '%2d. %s\n' "$step" "$1"; }
fail() {
  echo "main-job: step $step failed: $what: $*" >&2
  exit 1
}
# tool WORDS...: skftool, its output in $out; a failure ends the job with the
# tool's last message.
tool() {
  if ! out=$("$skftool" "$@" 2>"$work/tool.err"); then
    fail "skftool $1 $2: $(tail -n 1 "$work/tool.err")"
  fi
}
# json EXPRESSION: a value of the JSON object in $out (d is its data).
json() {
  python3 -c 'import json, sys; o = json.loads(sys.stdin.read()); d = o["data"]; print(eval(sys.argv[1]))' "$1" <<<"$out"
}
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }
random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

# PINs and keys are made here, held in shell variables only, and handed to
# skftool through descriptor 3 (printf is a shell builtin: no process shows them).
admin_pin=$(random_hex 6)
user_pin=$(random_hex 6)
session_key=$(random_hex 16)
mac_key=$(random_hex 16)
serial=$(random_hex 8)

begin "plugging in a new virtual key"
"$vkey" --dir "$SKF_VT_VKEY_DIR" --state "$work/key0.state" --name key0 --init --serial "$serial" \
  2>"$work/vkey.err" &
vkey_pid=$!
for _ in $(seq 1 500); do
  [ -S "$SKF_VT_VKEY_DIR/key0.sock" ] && break
  kill -0 "$vkey_pid" 2>/dev/null || fail "vkey ended: $(tail -n 1 "$work/vkey.err")"
  sleep 0.01
done
[ -S "$SKF_VT_VKEY_DIR/key0.sock" ] || fail "vkey did not come up"
tool dev list
grep -q "^Veltrane UsbKey HID 0	serial $serial" <<<"$out" || fail "the new key is not listed: $out"
ok "A new, empty virtual key is plugged in and listed as \"Veltrane UsbKey HID 0\"."

begin "reading the key's serial number"
tool dev info --json
[ "$(json 'd["serial"]')" = "$serial" ] || fail "the key reports serial $(json 'd["serial"]'), not $serial"
ok "The key's serial number is $serial, as it was made (skftool dev info --json)."

begin "authenticating the device"
tool dev auth --default
ok "Device authentication with the default authentication key passed."

begin "creating an application with its PINs"
tool app create DEMO --pin-fd 3 3< <(printf '%s\n%s\n' "$admin_pin" "$user_pin")
tool app list --json
[ "$(json '",".join(d["applications"])')" = "DEMO" ] || fail "the key lists: $out"
ok "Application DEMO is created with an administrator and a user PIN (given on descriptor 3)."

begin "logging the user in"
tool pin verify DEMO --pin-fd 3 3< <(printf '%s\n' "$user_pin")
tool pin info DEMO --json
ok "The user is logged in to DEMO; the user PIN has $(json 'd["tries_left"]') tries left."

begin "writing a file and reading it back"
head -c 3000 /dev/urandom >"$work/data.bin"
tool file create DEMO notes 3000
tool file write DEMO notes --in "$work/data.bin" --login --pin-fd 3 3< <(printf '%s\n' "$user_pin")
tool file read DEMO notes --out "$work/back.bin"
cmp -s "$work/data.bin" "$work/back.bin" || fail "the file read back differs from what was written"
ok "A 3000-byte file is written to the key and reads back the same."

begin "creating a container"
tool container create DEMO SIGNER --pin-fd 3 3< <(printf '%s\n' "$user_pin")
tool container create DEMO PEER --pin-fd 3 3< <(printf '%s\n' "$user_pin")
tool container list DEMO --json
[ "$(json '",".join(sorted(d["containers"]))')" = "PEER,SIGNER" ] || fail "the key lists: $out"
ok "Containers SIGNER and PEER are created in DEMO."

begin "generating an SM2 key pair"
tool sm2 gen DEMO SIGNER --out "$work/sm2-gen.pem" --pin-fd 3 3< <(printf '%s\n' "$user_pin")
ok "An SM2 signature key pair is generated on the key in SIGNER (its private key never leaves it)."

begin "exporting the SM2 public key"
tool sm2 export DEMO SIGNER --out "$work/sm2.pem"
cmp -s "$work/sm2-gen.pem" "$work/sm2.pem" || fail "the exported key differs from the generated one"
openssl pkey -pubin -in "$work/sm2.pem" -noout 2>"$work/openssl.err" || fail "OpenSSL cannot read it"
ok "The SM2 public key is exported as PEM, and OpenSSL reads it."

begin "signing a file with SM2 on the key"
printf 'The quick brown fox jumps over the lazy dog.\n' >"$work/message.txt"
tool sm2 sign DEMO SIGNER --in "$work/message.txt" --out "$work/message.sm2sig" --pin-fd 3 \
  3< <(printf '%s\n' "$user_pin")
ok "The key signs message.txt with SM2 (SM3 with the signer's identity)."

begin "verifying the SM2 signature with openssl"
sm2_verify() {
  openssl pkeyutl -verify -pubin -inkey "$work/sm2.pem" -rawin -digest sm3 -pkeyopt distid:1234567812345678 \
    -in "$1" -sigfile "$work/message.sm2sig" >/dev/null 2>&1
}
sm2_verify "$work/message.txt" || fail "openssl does not accept the key's SM2 signature"
printf 'The quick brown fox jumps over the lazy cat.\n' >"$work/changed.txt"
! sm2_verify "$work/changed.txt" || fail "openssl accepts the signature over changed data"
ok "openssl verifies the SM2 signature, and refuses it over changed data."

begin "RSA-2048: generating, signing with SHA-256, verifying with openssl"
tool container create DEMO RSABOX --pin-fd 3 3< <(printf '%s\n' "$user_pin")
tool rsa gen DEMO RSABOX --bits 2048 --pem --out "$work/rsa.pem" --pin-fd 3 3< <(printf '%s\n' "$user_pin")
tool rsa sign DEMO RSABOX --digest sha256 --in "$work/message.txt" --out "$work/message.rsasig" --pin-fd 3 \
  3< <(printf '%s\n' "$user_pin")
openssl dgst -sha256 -verify "$work/rsa.pem" -signature "$work/message.rsasig" "$work/message.txt" \
  >/dev/null 2>&1 || fail "openssl does not accept the key's RSA signature"
! openssl dgst -sha256 -verify "$work/rsa.pem" -signature "$work/message.rsasig" "$work/changed.txt" \
  >/dev/null 2>&1 || fail "openssl accepts the RSA signature over changed data"
ok "An RSA-2048 pair made on the key signs message.txt (SHA-256); openssl verifies it and refuses changed data."

begin "SM4-CBC on the key against OpenSSL"
iv=$(random_hex 16)
tool cipher encrypt --alg sm4-cbc --pad --iv "$iv" --key-fd 3 --in "$work/message.txt" --out "$work/message.sm4" \
  3< <(printf '%s\n' "$session_key")
openssl enc -sm4-cbc -K "$session_key" -iv "$iv" -in "$work/message.txt" -out "$work/message.openssl-sm4"
cmp -s "$work/message.sm4" "$work/message.openssl-sm4" || fail "the key's SM4-CBC differs from OpenSSL's"
tool cipher decrypt --alg sm4-cbc --pad --iv "$iv" --key-fd 3 --in "$work/message.sm4" --out "$work/message.back" \
  3< <(printf '%s\n' "$session_key")
cmp -s "$work/message.txt" "$work/message.back" || fail "decryption on the key did not give the message back"
ok "SM4-CBC on the key gives the same bytes as OpenSSL's, and decrypts back to the message."

begin "a MAC on the key"
head -c 4096 /dev/urandom >"$work/mac.bin"
tool mac compute --alg sm1 --key-fd 3 --in "$work/mac.bin" --json 3< <(printf '%s\n' "$mac_key")
mac=$(json 'd["mac"]')
tool cipher encrypt --alg sm1-cbc --key-fd 3 --in "$work/mac.bin" --out "$work/mac.cbc" \
  3< <(printf '%s\n' "$mac_key")
[ "$mac" = "$(tail -c 16 "$work/mac.cbc" | od -An -v -tx1 | tr -d ' \n')" ] ||
  fail "the MAC is not the last block of SM1-CBC on the key"
# The virtual key's SM1 is a stand-in: AES-128 (a real key computes SM1).
peer=$(openssl enc -aes-128-cbc -nopad -K "$mac_key" -iv 00000000000000000000000000000000 -in "$work/mac.bin" |
  tail -c 16 | od -An -v -tx1 | tr -d ' \n')
[ "$mac" = "$peer" ] || fail "the MAC differs from OpenSSL's CBC-MAC with the stand-in cipher"
ok "The key's SM1 CBC-MAC of 4 KiB is its SM1-CBC's last block and OpenSSL's (AES-128 stands in for SM1 here)."

begin "an SM2 key agreement between two containers"
tool sm2 gen DEMO PEER --out "$work/peer.pem" --pin-fd 3 3< <(printf '%s\n' "$user_pin")
tool sm2 agree DEMO SIGNER --responder-container PEER --json --pin-fd 3 \
  3< <(printf '%s\n%s\n' "$user_pin" "$user_pin")
[ "$(json 'd["block_decrypts"]')" = True ] || fail "the two sides' keys differ: $out"
ok "SIGNER and PEER agree on an SM4 key: a block encrypted under one side's key decrypts under the other's."

begin "unplugging the key"
kill -TERM "$vkey_pid"
wait "$vkey_pid" 2>/dev/null || true
vkey_pid=""
if out=$("$skftool" dev list --json 2>/dev/null); then
  fail "a key is still listed: $out"
fi
[ "$(json 'len(d["keys"])')" = 0 ] || fail "a key is still listed: $out"
ok "The key is unplugged and no longer listed ($(json 'o["error"]["name"]'))."

echo "main job passed"
