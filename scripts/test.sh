#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the sources' format and runs clang-tidy over them, then builds
# karnovelt and libcl and runs the whole test suite twice: as built for users,
# then with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages cmake g++ make pkg-config libssl-dev nlohmann-json3-dev openssl libgtest-dev gdb valgrind \
  mandoc groff-base man-db bsdextrautils bash-completion dpkg-dev lintian \
  certbot pebble lego dehydrated curl uacme shellcheck \
  prometheus-node-exporter prometheus systemd util-linux python3 ansible-core openssh-server \
  openssh-client strace debootstrap systemd-container ansible-lint pylint pycodestyle \
  python3-voluptuous python3-venv git

bash scripts/lint.sh

jobs=$(job_count)
fixtures=$PWD/build/test-fixtures

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARNOVELT_FIXTURE_CACHE="$fixtures"
cmake --build build/test -j"$jobs"
ctest --test-dir build/test --output-on-failure -j"$jobs"

# The tests' preload library stands in front of the sanitizer runtime.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARNOVELT_SANITIZE=ON \
  -DKARNOVELT_FIXTURE_CACHE="$fixtures"
cmake --build build/sanitize -j"$jobs"
ctest --test-dir build/sanitize --output-on-failure -j"$jobs"

# Each fuzz target for a short, bounded time.
bash scripts/fuzz.sh 20
