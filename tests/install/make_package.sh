#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the Debian package as the README says, in a build of its own
# configured for /usr, the prefix the package installs under: the package's
# programs have their places compiled in. The package is left alone in
# BUILD_DIR/out for the tests that read it.
# Usage: make_package.sh CMAKE CPACK SOURCE_DIR BUILD_DIR CC CXX
set -euo pipefail
cmake=$1 cpack=$2 source=$3 build=$4 cc=$5 cxx=$6
log=$build.log
{
  "$cmake" -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKARNOVELT_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" &&
    "$cmake" --build "$build" -j3 &&
    rm -rf "$build/out" &&
    "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$build/out"
} >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
debs=("$build"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: cpack made ${debs[*]}" >&2
  exit 1
fi
