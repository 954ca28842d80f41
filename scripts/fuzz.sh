#!/usr/bin/env bash
# scripts/fuzz.sh: builds the libFuzzer targets with clang (in build-fuzz,
# with ASan and UBSan) and runs each for a bounded time on its seeds: the
# virtual key's (vkey_fuzz, seeds in vkey/fuzz/seeds) and the library's
# against a key whose every report is fuzz input (skf_fuzz, seeds in
# fuzz/seeds), and the library's RSA private-key parse on any bytes
# (rsa_der_fuzz, seeds in fuzz/rsa_der_seeds). Fails when a fuzzer finds a
# crash.
# FUZZ_SECONDS sets the time of each run (default: 60 for vkey_fuzz, 45 for
# skf_fuzz, 15 for rsa_der_fuzz).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build-fuzz"
vkey_seconds=${FUZZ_SECONDS:-60}
skf_seconds=${FUZZ_SECONDS:-45}
rsa_seconds=${FUZZ_SECONDS:-15}

CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSKF_VT_FUZZ=ON -DSKF_VT_SANITIZE=ON -DSKF_VT_TESTS=OFF -DSKF_VT_BENCH=OFF >/dev/null
cmake --build "$dir" --target vkey_fuzz skf_fuzz rsa_der_fuzz -j"$(nproc)"

work=$(mktemp -d)
artifacts="$dir/fuzz-artifacts"
mkdir -p "$artifacts" "$work/vkey" "$work/skf" "$work/rsa"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

"$dir/vkey/vkey_fuzz" -max_total_time="$vkey_seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -dict="$top/vkey/fuzz/vkey.dict" -artifact_prefix="$artifacts/vkey-" -print_final_stats=1 \
  "$work/vkey" "$top/vkey/fuzz/seeds"
echo "fuzzing vkey: no crash in ${vkey_seconds}s"

"$dir/fuzz/skf_fuzz" -max_total_time="$skf_seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=8192 -dict="$top/fuzz/skf.dict" -artifact_prefix="$artifacts/skf-" -print_final_stats=1 \
  "$work/skf" "$top/fuzz/seeds"
echo "fuzzing the library: no crash in ${skf_seconds}s"

"$dir/fuzz/rsa_der_fuzz" -max_total_time="$rsa_seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=2048 -artifact_prefix="$artifacts/rsa-" -print_final_stats=1 \
  "$work/rsa" "$top/fuzz/rsa_der_seeds"
echo "fuzzing the RSA private-key parse: no crash in ${rsa_seconds}s"
