#!/usr/bin/env bash
# scripts/build.sh DIR [cmake options...]: configure and build into DIR. The
# build type is RelWithDebInfo unless the options give one
# (-DCMAKE_BUILD_TYPE=Release).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
