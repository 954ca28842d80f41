#!/usr/bin/env bash
# scripts/fuzz.sh: builds the virtual key's libFuzzer target with clang (in
# build-fuzz, with ASan and UBSan) and runs it for a bounded time on the seeds
# in vkey/fuzz/seeds. Fails when the fuzzer finds a crash.
# FUZZ_SECONDS overrides the time (default 60).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build-fuzz"
seconds=${FUZZ_SECONDS:-60}

CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSKF_VT_FUZZ=ON -DSKF_VT_SANITIZE=ON -DSKF_VT_TESTS=OFF -DSKF_VT_BENCH=OFF >/dev/null
cmake --build "$dir" --target vkey_fuzz -j"$(nproc)"

corpus=$(mktemp -d)
artifacts="$dir/fuzz-artifacts"
mkdir -p "$artifacts"
trap 'rm -rf "$corpus"' EXIT
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/vkey/vkey_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -dict="$top/vkey/fuzz/vkey.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$corpus" "$top/vkey/fuzz/seeds"
echo "fuzzing: no crash in ${seconds}s"
