#!/usr/bin/env bash
# scripts/stress.sh [BUILD_DIR]: the load test for a bounded time: 8 processes
# of 4 threads on one virtual key for 30 s and, at the same time on a key and
# lock of its own, 2 of 2 on a slow key (2 ms per feature report) for 5 s:
# few enough callers that each gets through the mix, not only its opening
# calls; it mostly sleeps, so it costs the first run little CPU.
# Larger runs: build/tests/stress/stress --help.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
stress=$build/tests/stress/stress
slow_out=$(mktemp)
trap 'rm -f "$slow_out"' EXIT
"$stress" --procs 2 --threads 2 --seconds 5 --report-delay-ms 2 >"$slow_out" 2>&1 &
slow=$!
fast_status=0
"$stress" --procs 8 --threads 4 --seconds 30 || fast_status=$?
slow_status=0
wait "$slow" || slow_status=$?
cat "$slow_out"
[ "$fast_status" -eq 0 ] && [ "$slow_status" -eq 0 ]
