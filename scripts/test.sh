#!/usr/bin/env bash
# Builds karnovelt and libcl and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake g++ make pkg-config libssl-dev openssl libgtest-dev \
  mandoc groff-base man-db bsdextrautils bash-completion dpkg-dev lintian

jobs=$(nproc)
build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
