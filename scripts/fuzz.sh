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
# skf_fuzz, 10 rsa_der_fuzz, 45 api_fuzz: 120 s in all, in two lanes of about 65 s).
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

# Each fuzzer runs on one core: two lanes at once, each fuzzer's output in
# its own log (its tail shown when it fails).
fuzz() {  # NAME SECONDS WHAT PROGRAM ARGS...
  local name=$1 seconds=$2 what=$3 program=$4; shift 4
  if "$program" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="$artifacts/$name-" \
       -print_final_stats=1 "$@" >"$work/$name.log" 2>&1; then
    echo "fuzzing $what: no crash in ${seconds}s"
  else
    tail -60 "$work/$name.log"
    echo "fuzzing $what: FAILED (artifacts in $artifacts)"
    return 1
  fi
}
(
  fuzz api "$api_seconds" "the exported functions' records and arguments" "$dir/fuzz/api_fuzz" -timeout=20 \
    -max_len=2048 "$work/api" "$top/fuzz/api_seeds"
  fuzz rsa "$rsa_seconds" "the RSA private-key parse" "$dir/fuzz/rsa_der_fuzz" -timeout=10 \
    -max_len=2048 "$work/rsa" "$top/fuzz/rsa_der_seeds"
) &
lane_a=$!
(
  fuzz skf "$skf_seconds" "the library" "$dir/fuzz/skf_fuzz" -timeout=10 \
    -max_len=8192 -dict="$top/fuzz/skf.dict" "$work/skf" "$top/fuzz/seeds"
  fuzz vkey "$vkey_seconds" "vkey" "$dir/vkey/vkey_fuzz" -timeout=10 \
    -max_len=4096 -dict="$top/vkey/fuzz/vkey.dict" "$work/vkey" "$top/vkey/fuzz/seeds"
) &
lane_b=$!
status=0
wait "$lane_a" || status=1
wait "$lane_b" || status=1
exit "$status"
