#!/usr/bin/env bash
# The main job: installs what is missing, builds the library, skftool and the
# virtual key, plugs in a new virtual key in a temporary folder and runs a
# real flow against it with skftool: list, info, random 16, label, info.
# Every step must succeed; the key is stopped on every exit.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SKF_VT_BUILD_DIR:-$top/build}

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target SKF_VT skftool vkey -j"$(nproc)"

skftool=$build/tools/skftool/skftool
vkey=$build/vkey/vkey
work=$(mktemp -d /tmp/skf_main_job.XXXXXX)
vkey_pid=""
cleanup() {
  if [ -n "$vkey_pid" ] && kill -0 "$vkey_pid" 2>/dev/null; then
    kill -TERM "$vkey_pid" 2>/dev/null || true
    wait "$vkey_pid" 2>/dev/null || true
  fi
  rm -f "/dev/shm/${SKF_VT_MUTEX_NAMESPACE:-}HIDKEY_H_SKF" "/dev/shm/${SKF_VT_MUTEX_NAMESPACE:-}OP_KEY"
  rm -rf "$work"
}
trap cleanup EXIT

export SKF_VT_VKEY_DIR=$work/keys
export SKF_VT_MUTEX_NAMESPACE=skf_main_job_$$_
mkdir -p "$SKF_VT_VKEY_DIR"

serial=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
echo "== plugging in a virtual key (serial $serial)"
"$vkey" --dir "$SKF_VT_VKEY_DIR" --state "$work/key0.state" --name key0 --init --serial "$serial" &
vkey_pid=$!
for _ in $(seq 1 500); do
  [ -S "$SKF_VT_VKEY_DIR/key0.sock" ] && break
  kill -0 "$vkey_pid" 2>/dev/null || { echo "main-job: vkey ended before serving" >&2; exit 1; }
  sleep 0.01
done
[ -S "$SKF_VT_VKEY_DIR/key0.sock" ] || { echo "main-job: vkey did not come up" >&2; exit 1; }

run() {
  echo "== skftool $*"
  "$skftool" "$@"
}

run list
run info
info=$("$skftool" info)
grep -q "^Serial number:    $serial\$" <<<"$info" || { echo "main-job: the serial number does not match" >&2; exit 1; }
run random 16
label="main job $(date +%H%M%S)"
run label "$label"
run info
info=$("$skftool" info)
grep -qF "Label:            $label" <<<"$info" || { echo "main-job: the new label does not show" >&2; exit 1; }

echo "== pulling the key out"
kill -TERM "$vkey_pid"
wait "$vkey_pid" || true
vkey_pid=""
if "$skftool" list 2>/dev/null; then
  echo "main-job: a key is still listed after it was pulled out" >&2
  exit 1
fi
echo "main job passed"
