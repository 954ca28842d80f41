#!/usr/bin/env bash
# ThreadSanitizer over the TCP virtual-key transport's tests: the listing
# watcher runs on the library's notification thread. Uses the TSan build that
# scripts/test.sh made (build-tsan, targets e2e_thread_tests and platform_tests).
# The silent-key case only waits out its 10 s time-out: it runs in the
# other builds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$top/build-tsan" --output-on-failure -j"$(nproc)" --timeout 300 \
  -R 'TcpTransportTest|VirtualKeyTcp|LoopbackStream|LocalSocketStream' -E 'SilentKey'
