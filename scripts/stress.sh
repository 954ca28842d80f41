#!/usr/bin/env bash
# scripts/stress.sh [BUILD_DIR]: the load test for a bounded time: 8 processes
# of 4 threads on one virtual key for 30 s, then on a slow key (2 ms per
# feature report) for 5 s. Larger runs: build/tests/stress/stress --help.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
stress=$build/tests/stress/stress
"$stress" --procs 8 --threads 4 --seconds 30
"$stress" --procs 8 --threads 4 --seconds 5 --report-delay-ms 2
