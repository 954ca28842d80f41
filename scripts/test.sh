#!/usr/bin/env bash
# The test command: installs what is missing, builds the plain (Release, GCC)
# and the sanitizer configuration (warnings are errors here), and runs every test in
# both.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)

CC=gcc CXX=g++ "$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release -DSKF_VT_WERROR=ON
# Every end-to-end test keeps its log and skftool's output in e2e_log,
# which is then searched for the tests' secrets.
e2e_log=$(mktemp -d)
SKF_VT_E2E_LOG_DIR="$e2e_log" ctest --test-dir "$top/build" --output-on-failure -j"$jobs" --timeout 300
"$top/scripts/secrets.sh" "$e2e_log" "$top/build" && rm -rf "$e2e_log"
"$top/scripts/install-test.sh" "$top/build"
"$top/scripts/main-job.sh"
"$top/scripts/stress.sh" "$top/build"

CC=clang CXX=clang++ "$top/scripts/build.sh" "$top/build-asan" -DSKF_VT_SANITIZE=ON -DSKF_VT_FUZZ=ON -DSKF_VT_BENCH=OFF -DSKF_VT_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build-asan" --output-on-failure -j"$jobs" --timeout 600

# ThreadSanitizer over every test that starts threads: the device-event
# tests (the library's own thread), the watchers, the virtual-key backend,
# vkey's concurrent connections and the load test's short run (threads in
# many processes on one key); only the targets they need.
CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSKF_VT_SANITIZE_THREAD=ON -DSKF_VT_BENCH=OFF -DSKF_VT_WERROR=ON >/dev/null
cmake --build "$top/build-tsan" -j"$jobs" --target e2e_thread_tests platform_tests vkey_tests stress
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$top/build-tsan" --output-on-failure -j"$jobs" --timeout 300 \
  -R 'DeviceEventsTest|HidrawWatcher|HidrawEventsTest|SkftoolWatchTest|VirtualKeyBackend|VirtualKeyFailures|KeyTest\.ManyConnections|StressShortRun'
"$top/scripts/tcp-tsan.sh"

# The Windows DLLs and their tests under Wine (the CNG crypto check included).
"$top/scripts/windows-test.sh" "$top/build"

if [ -x "$top/scripts/fuzz.sh" ]; then
  "$top/scripts/fuzz.sh"
fi
echo "all tests passed"
