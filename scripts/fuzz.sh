#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# fuzz.sh [SECONDS]: builds the libFuzzer targets with clang and runs each for
# SECONDS (default 20), starting from a fresh seed corpus. Any crash, leak or
# timeout fails the script; the input that caused it is kept in build/fuzzing/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages clang libclang-rt-14-dev cmake make libssl-dev nlohmann-json3-dev openssl

seconds=${1:-20}
jobs=$(job_count)
build=build/fuzzing
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKARNOVELT_FUZZ=ON -DKARNOVELT_TESTS=OFF >/dev/null
mapfile -t targets <"$build/fuzz/fuzz-targets.txt"
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz/fuzz-targets.txt" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target "${targets[@]}" keyset_seed >/dev/null
fuzz/make_corpus.sh "$build/corpus" "$build/fuzz/keyset_seed" tests/monitor/old_records >/dev/null

for target in "${targets[@]}"; do
  work=$build/work/$target
  mkdir -p "$work" "$build/findings/$target"
  echo "fuzzing $target for ${seconds}s"
  "$build/fuzz/$target" "$work" "$build/corpus/$target" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$build/findings/$target/" \
    -print_final_stats=1 2>"$build/$target.log" || {
      tail -n 40 "$build/$target.log"
      echo "fuzz target $target failed" >&2
      exit 1
    }
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|cov:' "$build/$target.log" | tail -n 3
done
