#!/usr/bin/env bash
# scripts/install-test.sh [BUILD]: installs the plain build (default build/)
# into a temporary prefix and makes and checks its Debian packages
# (tests/install/). Builds nothing but two small consumers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
"$top/tests/install/install_test.sh" "$build"
"$top/tests/install/package_test.sh" "$build"
