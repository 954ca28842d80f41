#!/usr/bin/env bash
# SKF_VT.dll and its tests under Wine: builds the Windows DLL, skftool.exe
# and the Windows test programs for i686 and x86_64 with mingw-w64, checks
# what the DLLs export and import, and runs the test programs under Wine (a
# throwaway prefix per run) against a Linux vkey over TCP loopback; the RSA
# and SM2 signatures made through the DLL are verified with openssl here.
#   scripts/windows-test.sh [LINUX_BUILD]   (vkey from LINUX_BUILD, default build/)
# Every missing tool is an error: nothing is skipped.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
linux_build=${1:-$top/build}
work=$top/build-windows
started=$(date +%s)
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))  # a shared machine: at most 4

for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix i686-w64-mingw32-objdump \
            x86_64-w64-mingw32-objdump i686-w64-mingw32-dlltool wine wineboot \
            wineserver openssl cmake ninja; do
  command -v "$tool" >/dev/null 2>&1 || { echo "windows-test: $tool is not installed (scripts/install-deps.sh)"; exit 1; }
done
fail() { echo "windows-test: FAILED: $*"; exit 1; }

# ---- Builds ---------------------------------------------------------------------
vkey=$linux_build/vkey/vkey
if [ ! -x "$vkey" ]; then
  cmake -S "$top" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$linux_build" -j"$jobs" --target vkey
fi
for arch in i686 x86_64; do
  cmake -S "$top" -B "$work/$arch" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKF_VT_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/$arch-w64-mingw32.cmake" >/dev/null
  cmake --build "$work/$arch" -j"$jobs" >"$work/$arch.build.log" 2>&1 ||
    { tail -40 "$work/$arch.build.log"; fail "$arch build"; }
done
echo "windows-test: built in $(( $(date +%s) - started )) s"

# ---- Exports and imports ------------------------------------------------------------
expected_names=$(grep -oE '^SKF_API SKF_[A-Za-z0-9_]+' "$top/include/skf.h" | awk '{print $2}' | sort)
[ "$(echo "$expected_names" | wc -l)" -eq 83 ] || fail "skf.h does not declare 83 functions"
system_dlls="advapi32.dll bcrypt.dll hid.dll kernel32.dll msvcrt.dll setupapi.dll user32.dll ws2_32.dll"
check_imports() {  # ARCH FILE ALLOWED...
  local arch=$1 file=$2; shift 2
  local dll
  for dll in $("$arch-w64-mingw32-objdump" -p "$file" | awk '/DLL Name:/ {print tolower($3)}'); do
    case " $* " in *" $dll "*) ;; *) fail "$(basename "$file") imports $dll";; esac
  done
}
for arch in i686 x86_64; do
  bin=$work/$arch/bin
  exports=$("$arch-w64-mingw32-objdump" -p "$bin/SKF_VT.dll" |
            sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^[[:space:]]+\[' | awk '{print $NF}' | sort)
  [ "$exports" = "$expected_names" ] ||
    fail "$arch SKF_VT.dll exports differ from skf.h: $(diff <(echo "$expected_names") <(echo "$exports") | grep '^[<>]' | head -5 | tr '\n' ' ')"
  check_imports "$arch" "$bin/SKF_VT.dll" $system_dlls
  check_imports "$arch" "$bin/skftool.exe" $system_dlls skf_vt.dll
done
echo "windows-test: both DLLs export exactly the 83 names and import system DLLs only"

# ---- Wine and the virtual keys -------------------------------------------------------
run=$(mktemp -d "$work/run.XXXXXX")
export WINEPREFIX=$run/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export SKF_VT_MUTEX_NAMESPACE="skfwin$$_"
unset SKF_VT_VKEY_DIR SKF_VT_VKEY_TCP SKF_VT_LOG_DIR SKF_VT_WIN_OUT
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1 || fail "wineboot"

start_key() {  # NAME [vkey options]: sets key_port and key_pid (KEY_ADDR: another address)
  local name=$1; shift
  "$vkey" --tcp "${KEY_ADDR:-127.0.0.1:0}" --port-file "$run/$name.port" --state "$run/$name.state" --init \
    --serial 0123456789abcdef "$@" >"$run/$name.log" 2>&1 &
  key_pid=$!
  pids+=("$key_pid")
  for _ in $(seq 100); do
    if [ -s "$run/$name.port" ]; then key_port=$(cat "$run/$name.port"); return; fi
    sleep 0.05
  done
  fail "vkey $name did not start: $(cat "$run/$name.log")"
}
start_key k0
port=$key_port

wine_run() {  # EXE ARGS...: the program's output without CRs
  local exe=$1; shift
  wine "$exe" "$@" | tr -d '\r'
}

for arch in i686 x86_64; do
  bin=$work/$arch/bin
  echo "== $arch: frame tests (SetupAPI backend, no key)"
  wine_run "$bin/frame_test.exe" || fail "$arch frame_test.exe"

  echo "== $arch: flows against vkey on 127.0.0.1:$port"
  out=$run/out-$arch
  mkdir -p "$out"
  SKF_VT_VKEY_TCP=127.0.0.1:$port SKF_VT_WIN_OUT="Z:$out" wine_run "$bin/dll_flows_test.exe" ||
    fail "$arch dll_flows_test.exe"
  openssl pkeyutl -verify -pubin -keyform DER -inkey "$out/rsa_pub.der" -in "$out/rsa_data.bin" \
    -sigfile "$out/rsa_sig.bin" >/dev/null || fail "$arch RSA signature refused by openssl"
  sm2_verify() {
    openssl pkeyutl -verify -pubin -keyform DER -inkey "$out/sm2_pub.der" -rawin -digest sm3 \
      -pkeyopt distid:1234567812345678 -in "$1" -sigfile "$out/sm2_sig.der" >/dev/null 2>&1
  }
  sm2_verify "$out/sm2_data.bin" || fail "$arch SM2 signature refused by openssl"
  # Changed data must be refused by the same commands.
  printf 'X' | dd of="$out/rsa_data.bin" bs=1 seek=5 conv=notrunc status=none
  if openssl pkeyutl -verify -pubin -keyform DER -inkey "$out/rsa_pub.der" -in "$out/rsa_data.bin" \
       -sigfile "$out/rsa_sig.bin" >/dev/null 2>&1; then fail "$arch RSA signature verified over changed data"; fi
  printf 'X' | dd of="$out/sm2_data.bin" bs=1 seek=5 conv=notrunc status=none
  if sm2_verify "$out/sm2_data.bin"; then fail "$arch SM2 signature verified over changed data"; fi
  echo "$arch: RSA-2048 and SM2 signatures verified by openssl, changed data refused"

  # A port nobody listens on: a key's, once it stopped.
  start_key "gone-$arch"
  dead=$key_port
  kill "$key_pid"; wait "$key_pid" 2>/dev/null || true
  echo "== $arch: bad SKF_VT_VKEY_TCP and a key that stops"
  for value in "10.1.2.3:$port" "127.0.0.1:$dead" "localhost:$port"; do
    SKF_VT_VKEY_TCP=$value wine_run "$bin/dll_flows_test.exe" --expect-no-key ||
      fail "$arch SKF_VT_VKEY_TCP=$value"
  done
  start_key "stopping-$arch" --stop-after 60  # stops answering mid-command
  SKF_VT_VKEY_TCP=127.0.0.1:$key_port wine_run "$bin/dll_flows_test.exe" --expect-stop ||
    fail "$arch key stopping mid-command"

  echo "== $arch: a key arriving during a wait"
  SKF_VT_VKEY_TCP=127.0.0.1:$dead SKF_VT_WIN_OUT="Z:$out" wine_run "$bin/dll_flows_test.exe" --expect-arrival &
  waiter=$!
  for _ in $(seq 400); do [ -e "$out/waiting" ] && break; sleep 0.05; done
  [ -e "$out/waiting" ] || fail "$arch: the wait did not begin"
  KEY_ADDR=127.0.0.1:$dead start_key "arriving-$arch"
  wait "$waiter" || fail "$arch arrival not reported"
  kill "$key_pid"; wait "$key_pid" 2>/dev/null || true

  echo "== $arch: skftool.exe"
  listed=$(SKF_VT_VKEY_TCP=127.0.0.1:$port wine_run "$bin/skftool.exe" list) || fail "$arch skftool.exe list"
  grep -q "Veltrane UsbKey HID 0" <<<"$listed" || fail "$arch skftool.exe list: $listed"
  code=0
  SKF_VT_VKEY_TCP=127.0.0.1:$dead wine_run "$bin/skftool.exe" list >/dev/null 2>&1 || code=$?
  [ "$code" -eq 3 ] || fail "$arch skftool.exe list with no key exited $code, not 3"
done

# The crypto interface's CNG side against OpenSSL's answers (in this prefix).
[ -x "$top/scripts/windows-crypto-test.sh" ] || fail "scripts/windows-crypto-test.sh is missing"
"$top/scripts/windows-crypto-test.sh" "$work/crypto"
echo "windows-test: passed in $(( $(date +%s) - started )) s"
