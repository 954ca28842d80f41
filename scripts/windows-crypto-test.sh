#!/usr/bin/env bash
# The crypto interface on Windows CNG, under Wine: a POSIX program writes
# known answers with OpenSSL, a Windows program (i686 and x86_64, built with
# mingw-w64) checks them with the CNG side of the interface and the library's
# own code and generates RSA pairs through CNG, which the POSIX program then
# checks (n = p*q, CRT parts, operations undo each other). A vector file with
# one answer changed, and a pair with one digit changed, must fail.
#   scripts/windows-crypto-test.sh [WORK_FOLDER]   (default: build-windows-crypto/)
# Skips (exit 0, with a message) when mingw-w64 or Wine is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$top/build-windows-crypto}

missing=()
for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix wine g++ pkg-config; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "windows-crypto-test: SKIPPED, not installed: ${missing[*]}"
  exit 0
fi

mkdir -p "$work"
started=$(date +%s)
soft="$top/src/soft/bignum.cpp $top/src/soft/rsa.cpp $top/src/soft/sm2_point.cpp $top/src/soft/paced.cpp
      $top/src/soft/des.cpp $top/src/soft/pacing.cpp $top/src/soft/sm4.cpp $top/src/soft/sm4_aesni.cpp"
flags="-std=c++20 -O2 -Wall -Wextra -I$top/src"

# shellcheck disable=SC2086
g++ $flags "$top/tests/windows/crypto_vectors.cpp" -o "$work/crypto_vectors" $(pkg-config --libs libcrypto)
builds=()
for arch in i686 x86_64; do
  # shellcheck disable=SC2086
  "$arch-w64-mingw32-g++-posix" $flags -static -static-libgcc -static-libstdc++ \
    "$top/tests/windows/crypto_cng_check.cpp" "$top/src/platform/win32/crypto_cng.cpp" $soft \
    -o "$work/crypto_cng_check-$arch.exe" -lbcrypt &
  builds+=($!)
done
for b in "${builds[@]}"; do
  wait "$b" || { echo "windows-crypto-test: FAILED: a Windows build of the crypto check"; exit 1; }
done

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
own_prefix=""
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$(mktemp -d "$work/wineprefix.XXXXXX")
  export WINEPREFIX=$own_prefix
fi
cleanup() {
  if [ -n "$own_prefix" ]; then
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$own_prefix"
  fi
}
trap cleanup EXIT

"$work/crypto_vectors" write "$work/vectors.txt"
for arch in i686 x86_64; do
  echo "== $arch"
  wine "$work/crypto_cng_check-$arch.exe" "$(winepath -w "$work/vectors.txt")" \
    "$(winepath -w "$work/pairs-$arch.txt")" | tr -d '\r'
  "$work/crypto_vectors" check-pairs "$work/pairs-$arch.txt"
done

# One expected answer changed (the last hex digit of the first digest) must fail.
awk 'NR == 1 { c = substr($0, length($0)); $0 = substr($0, 1, length($0) - 1) (c == "0" ? "1" : "0") } { print }' \
  "$work/vectors.txt" >"$work/tampered.txt"
if cmp -s "$work/vectors.txt" "$work/tampered.txt"; then
  echo "windows-crypto-test: the tampered file equals the original"; exit 1
fi
if wine "$work/crypto_cng_check-i686.exe" "$(winepath -w "$work/tampered.txt")" \
     "$(winepath -w "$work/pairs-tampered.txt")" >"$work/tampered.out" 2>&1; then
  echo "windows-crypto-test: a tampered vector file passed"; exit 1
fi
grep -q WRONG "$work/tampered.out"
echo "tampered vector file refused"
# A pair with one digit of p changed must fail the POSIX check.
awk 'NR == 1 { $6 = (substr($6, 1, 1) == "0" ? "1" : "0") substr($6, 2) } { print }' \
  "$work/pairs-i686.txt" >"$work/pairs-tampered.txt"
if "$work/crypto_vectors" check-pairs "$work/pairs-tampered.txt" >/dev/null; then
  echo "windows-crypto-test: a tampered pair passed"; exit 1
fi
echo "tampered pair refused"
rm -f "$work"/pairs-*.txt  # the generated test keys
echo "windows-crypto-test: passed in $(( $(date +%s) - started )) s"
