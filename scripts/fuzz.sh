#!/usr/bin/env bash
# scripts/fuzz.sh: runs each libFuzzer target for a bounded time on its seeds
# (kept in the repository), in the clang ASan+UBSan build that
# scripts/test.sh makes with -DSKF_VT_FUZZ=ON (build-asan; configured and
# built here when missing):
#   vkey_fuzz      the virtual key's command handling (vkey/fuzz/seeds)
#   skf_fuzz       the library against a key whose every report is fuzz input
#                  (fuzz/seeds)
#   rsa_der_fuzz   the library's RSA private-key parse on any bytes
#                  (fuzz/rsa_der_seeds)
#   api_fuzz       the exported functions' record readers (RSA and ECC blobs,
#                  cipher blobs, envelopes, cipher parameters), certificate
#                  import and argument checks against a real vkey
#                  (fuzz/api_seeds)
# Fails when a fuzzer finds a crash, a sanitizer report or a broken check.
# FUZZ_SECONDS sets the time of each run (default: 30 vkey_fuzz, 35
# skf_fuzz, 10 rsa_der_fuzz, 45 api_fuzz: 120 s in all).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build-asan"
vkey_seconds=${FUZZ_SECONDS:-30}
skf_seconds=${FUZZ_SECONDS:-35}
rsa_seconds=${FUZZ_SECONDS:-10}
api_seconds=${FUZZ_SECONDS:-45}

CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSKF_VT_FUZZ=ON -DSKF_VT_SANITIZE=ON -DSKF_VT_BENCH=OFF >/dev/null
cmake --build "$dir" --target vkey_fuzz skf_fuzz rsa_der_fuzz api_fuzz -j"$(nproc)"

work=$(mktemp -d)
artifacts="$dir/fuzz-artifacts"
mkdir -p "$artifacts" "$work/vkey" "$work/skf" "$work/rsa" "$work/api"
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

"$dir/fuzz/api_fuzz" -max_total_time="$api_seconds" -timeout=20 -rss_limit_mb=2048 \
  -max_len=2048 -artifact_prefix="$artifacts/api-" -print_final_stats=1 \
  "$work/api" "$top/fuzz/api_seeds"
echo "fuzzing the exported functions' records and arguments: no crash in ${api_seconds}s"
