# shellcheck shell=bash
# Shared by install_test.sh and package_test.sh (sourced): a scratch folder,
# a virtual key from an installed tree, the two consumer builds and their run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/skf_vt_install.XXXXXX")
vkey_pid=""
cleanup() {
    if [ -n "$vkey_pid" ]; then kill "$vkey_pid" 2>/dev/null || true; wait "$vkey_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# Every library call of the test uses its own mutexes and no log.
export SKF_VT_MUTEX_NAMESPACE="skfvt_install_$$_"
export SKF_VT_LOG_DIR="$scratch/no-log"
unset SKF_VT_VKEY_TCP

# The sourcing script sets name.
fail() { echo "${name:?}: FAIL: $*" >&2; exit 1; }
step() { echo "$name: $*"; }

# start_vkey VKEY: a fresh key k0 in $scratch/keys; waits for its socket.
start_vkey() {
    mkdir -p "$scratch/keys"
    rm -f "$scratch/keys/k0.state"
    "$1" --dir "$scratch/keys" --state "$scratch/keys/k0.state" --name k0 --init --serial 0123456789abcdef &
    vkey_pid=$!
    for _ in $(seq 100); do
        [ -S "$scratch/keys/k0.sock" ] && break
        kill -0 "$vkey_pid" 2>/dev/null || fail "vkey $1 exited"
        sleep 0.05
    done
    [ -S "$scratch/keys/k0.sock" ] || fail "vkey $1 made no socket"
    export SKF_VT_VKEY_DIR="$scratch/keys"
}

stop_vkey() {
    kill "$vkey_pid"; wait "$vkey_pid" || true; vkey_pid=""
}

# check_loads PROGRAM LIBDIR: the program loads libSKF_VT from LIBDIR.
check_loads() {
    local got
    got=$(ldd "$1" | awk '$1 == "libSKF_VT.so.0" { print $3 }')
    [ "$(readlink -f "$got")" = "$(readlink -f "$2/libSKF_VT.so.0")" ] ||
        fail "$1 loads libSKF_VT.so.0 from '${got:-nowhere}', not from $2"
}

# build_pkgconfig OUT RUNPATH: the consumer compiled with pkg-config's flags
# only (PKG_CONFIG_* set by the caller), with run path RUNPATH.
build_pkgconfig() {
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Werror -o "$1" "$here/consumer.c" $(pkg-config --cflags --libs skf_vt) \
        -Wl,-rpath,"$2"
}

# build_cmake OUT PREFIX: the consumer built by a CMake project with
# find_package(SKF_VT) from PREFIX.
build_cmake() {
    local dir
    dir="$scratch/cmake-$(basename "$1")"
    cmake -S "$here/consumer_cmake" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$2" \
        -DSKF_VT_WANT="$version" -DCMAKE_BUILD_TYPE=Release >"$dir.log" 2>&1 || { cat "$dir.log"; fail "cmake consumer configure"; }
    cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "cmake consumer build"; }
    cp "$dir/consumer" "$1"
    # The version file refuses another major or minor version.
    if cmake -S "$here/consumer_cmake" -B "$dir-wrong" -G Ninja -DCMAKE_PREFIX_PATH="$2" \
        -DSKF_VT_WANT=99.0 >"$dir-wrong.log" 2>&1; then
        fail "find_package(SKF_VT 99.0) accepted version $version"
    fi
    grep -q 'requested version "99.0"' "$dir-wrong.log" ||
        { cat "$dir-wrong.log"; fail "find_package(SKF_VT 99.0) failed for another reason"; }
}

# run_consumer PROGRAM: against the key served now: the key is listed, 16
# random bytes that differ between runs, SKF_Digest SM3 equal to OpenSSL's.
run_consumer() {
    local data="$scratch/data.bin" out1 out2 want
    head -c 3000 /dev/urandom >"$data"
    out1=$("$1" "$data") || fail "$1 failed"
    out2=$("$1" "$data") || fail "$1 failed (second run)"
    grep -qx 'key: Veltrane UsbKey HID 0' <<<"$out1" || fail "$1 did not list the key: $out1"
    grep -qE '^random: [0-9a-f]{32}$' <<<"$out1" || fail "$1 gave no 16 random bytes: $out1"
    [ "$(grep '^random:' <<<"$out1")" != "$(grep '^random:' <<<"$out2")" ] || fail "$1: the same random bytes twice"
    want=$(openssl dgst -sm3 -r "$data" | cut -d' ' -f1)
    grep -qx "sm3: $want" <<<"$out1" || fail "$1: SM3 differs from openssl's $want: $out1"
}

version=$(sed -n 's/^project(SKF_VT VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
